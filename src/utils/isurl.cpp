#include "utils/isurl.h"

namespace isurl {

bool is_url(const std::string& text)
{
    return text.rfind("http://", 0) == 0 || text.rfind("https://", 0) == 0;
}

} // namespace isurl
