#include "utils/matchfuncs.h"

namespace matchfuncs {

bool match_string_inlist(const std::string&, const std::vector<std::string>&)
{
    return false;
}

bool wildcard_match(const std::string& mystr, const std::string& wildcard, bool)
{
    return mystr == wildcard;
}

} // namespace matchfuncs
