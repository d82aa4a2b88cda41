#include "utils/urlextract.h"

#include "utils/trace.h"

namespace urlextract {

ExtractResult extract_data(const std::string&, const std::string&, const StringList&)
{
    throw sornex::Error("not implemented");
}

ExtractResult extract_data_process_se_urls(const std::string& url, const std::string& regex,
                                           const StringList& proxies_list)
{
    return extract_data(url, regex, proxies_list);
}

} // namespace urlextract
