#pragma once
// The page fetcher and extractor: fetches one page and takes from it the findings (matches of the
// user's pattern) and its absolute, lower-case links; plus the search-result link filter.

#include <string>
#include <utility>
#include <vector>

namespace urlextract {

using StringList = std::vector<std::string>;
// first: findings, second: links; each in order of first occurrence.
using ExtractResult = std::pair<StringList, StringList>;

// Throws sornex::Error (one-line description) when the page cannot be fetched or decoded, or when
// the pattern is rejected.
ExtractResult extract_data(const std::string& url, const std::string& regex, const StringList& proxies_list);

// extract_data followed by the search-result link filter (engine pages dropped, redirect links
// unwrapped).
ExtractResult extract_data_process_se_urls(const std::string& url, const std::string& regex,
                                           const StringList& proxies_list);

} // namespace urlextract
