#pragma once
// The search-result link filter: on a search engine's result page the links into the engine are
// dropped, and Google's redirect links (which wrap the target in a field named url) are replaced by
// their target wherever they occur. Both kinds of task apply it to every page (crawl/windowrules,
// crawl/webrules); fuzz targets and benchmarks drive the pieces directly.

#include <string>
#include <string_view>
#include <vector>

#include "utils/extract/urlextract.h"

namespace crawl {

// How the kept links come out: lower-cased (the window's rules, whose links are lower case anyway)
// or as they were (a web task's: paths are case-sensitive; the tests still see them lower-cased,
// and a redirect's target comes out as the link wrote it, for the caller to make absolute).
enum class LinkCase
{
    Lower,
    Kept,
};

// The filter on a page's links (url: the page address as requested). A redirect link that cannot
// be unwrapped is dropped and its trace written to the error stream.
std::vector<std::string> filter_search_links(const std::string& url, const std::vector<std::string>& links,
                                             LinkCase links_case = LinkCase::Lower);
// The target that a redirect link wraps in its "url" query field, decoded. Throws sornex::Error
// when the link has no non-empty field of that name.
std::string unwrap_redirect_link(std::string_view link);

// A page fetched by the window's extractor, then its links filtered: what a window task's worker
// makes of every queue entry. Throws as Extractor::extract_data does.
sornex::extract::ExtractResult extract_data_process_se_urls(sornex::extract::Extractor& extractor,
                                                            const std::string& url, const std::string& regex,
                                                            const std::vector<std::string>& proxies_list);
// The same with an extractor made for the one call.
sornex::extract::ExtractResult extract_data_process_se_urls(const std::string& url, const std::string& regex,
                                                            const std::vector<std::string>& proxies_list);

} // namespace crawl
