#pragma once
// The page fetcher and extractor of the window's rules: fetches one page and takes from it the
// findings (matches of the user's pattern) and its absolute, lower-case links. The search-result
// link filter that follows it is crawl policy (crawl/searchlinks).
//
// The window's rules (crawl/windowrules) call it for every queue entry, up to 20 at a time. A
// worker that wants to keep its connection cache and compiled pattern between pages uses one
// Extractor of its own instead of the free function, which builds a temporary one per call. The
// network-free steps (extract_from_text and the pieces below) are separate so that benchmarks and
// fuzz targets can drive them directly.

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/extract/regexpattern.h"
#include "utils/net/pagefetch.h"

namespace sornex::extract {

using StringList = std::vector<std::string>;
// first: findings, second: links; each in order of first occurrence.
using ExtractResult = std::pair<StringList, StringList>;

// Throws sornex::Error (one-line description) when the page cannot be fetched or decoded, or when
// the pattern is rejected.
ExtractResult extract_data(const std::string& url, const std::string& regex, const StringList& proxies_list);

// The same operation with state kept between calls: one libcurl handle (its connection,
// DNS and TLS session caches) and the compiled form of the last pattern text. One Extractor
// serves one thread at a time.
class Extractor final
{
public:
    // timeout and user_agent as net::PageFetcher takes them.
    explicit Extractor(int timeout = net::PageFetcher::wait_seconds, std::string user_agent = std::string());
    ~Extractor();
    Extractor(const Extractor&) = delete;
    Extractor& operator=(const Extractor&) = delete;

    ExtractResult extract_data(const std::string& url, const std::string& regex, const StringList& proxies_list);

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// ---------------------------------------------------------------------------------------------
// Steps without network access.

// Findings and links of a page text. page_host as page_host() gives it. The text is checked for
// UTF-8 first (sornex::Error when it is not) unless the caller vouches for it with Utf8::Valid, as
// extract_data does for a body that it checked while it arrived.
ExtractResult extract_from_text(std::string_view text, const sornex::extract::RegexPattern& pattern,
                                std::string_view page_host,
                                sornex::extract::RegexPattern::Utf8 utf8 = sornex::extract::RegexPattern::Utf8::Check);
// The findings alone: every match, trimmed of spaces, carriage returns and line feeds at both
// ends, empty ones dropped, repeats dropped (exact comparison), in order of first occurrence.
StringList find_findings(std::string_view text, const sornex::extract::RegexPattern& pattern,
                         sornex::extract::RegexPattern::Utf8 utf8 = sornex::extract::RegexPattern::Utf8::Check);
// The links alone: href values made absolute and lower-cased, other links dropped, repeats dropped.
StringList find_links(std::string_view text, std::string_view page_host);
// The host of a page address as links are made absolute with it: lower case, without user
// information and port (an IPv6 address keeps its brackets); empty when there is none.
std::string page_host(std::string_view url);

// ---------------------------------------------------------------------------------------------
// Internals exposed for the tests and the benchmark.
namespace detail {
// The raw href values in page order, found by a direct scan that gives exactly the matches of
// (?<=href=").+?(?=")|(?<=href=').+?(?=') in linear time.
std::vector<std::string_view> href_values(std::string_view text);
// The same matches by running that pattern itself (slow on large pages; the reference).
std::vector<std::string_view> href_values_by_pattern(std::string_view text);
// Where a link value leads by the link rules, or empty when it is dropped.
std::string absolute_link(std::string_view value, std::string_view page_host);
} // namespace detail

} // namespace sornex::extract
