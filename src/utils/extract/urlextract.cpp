#include "utils/extract/urlextract.h"

#include <cstring>
#include <random>

#include <string.h> // memmem

#include "utils/base/trace.h"
#include "utils/extract/regexpattern.h"
#include "utils/net/pagefetch.h"
#include "utils/net/proxyentry.h"
#include "utils/text/utf8text.h"

namespace sornex::extract {
namespace {

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

std::string_view trim(std::string_view s, std::string_view chars)
{
    const std::size_t b = s.find_first_not_of(chars);
    if (b == std::string_view::npos)
        return std::string_view();
    const std::size_t e = s.find_last_not_of(chars);
    return s.substr(b, e - b + 1);
}

// Uniform choice of one list element; each thread has its own generator.
std::size_t random_index(std::size_t size)
{
    thread_local std::mt19937_64 generator{std::random_device{}()};
    return std::uniform_int_distribution<std::size_t>(0, size - 1)(generator);
}

// Where a link value leads by the link rules (lower-cased, blanks trimmed, absolute, made-up
// links with scheme http); false when it is dropped. scratch is working storage.
bool make_link(std::string_view value, std::string_view page_host, std::string& scratch, std::string& link)
{
    sornex::text::to_lower_into(scratch, value);
    const std::string_view v = trim(scratch, " \r\n\t");
    link.clear();
    if (starts_with(v, "http://") || starts_with(v, "https://")) {
        link.assign(v);
    } else if (starts_with(v, "//")) {
        const std::string_view rest = trim(v, "/");
        link.reserve(7 + rest.size());
        link.append("http://").append(rest);
    } else if (starts_with(v, "/")) {
        const std::string_view rest = trim(v, "/");
        link.reserve(8 + page_host.size() + rest.size());
        link.append("http://").append(page_host).append("/").append(rest);
    } else {
        return false;
    }
    const std::string_view t = trim(link, " \r\n");
    if (t.size() != link.size())
        link = std::string(t);
    return true;
}

// A set of texts owned elsewhere, with open addressing: one allocation for the whole set instead
// of one per element, which matters with 100,000 links on a page.
class ViewSet
{
public:
    explicit ViewSet(std::size_t expected)
    {
        std::size_t size = 16;
        while (size < expected * 2)
            size *= 2;
        m_slots.resize(size);
        m_used.assign(size, false);
        m_mask = size - 1;
    }

    // True when the text was not in the set yet (it is then added).
    bool insert(std::string_view s)
    {
        std::size_t i = std::hash<std::string_view>()(s) & m_mask;
        while (m_used[i]) {
            if (m_slots[i] == s)
                return false;
            i = (i + 1) & m_mask;
        }
        if ((m_count + 1) * 2 > m_slots.size()) {
            grow();
            return insert(s);
        }
        m_used[i] = true;
        m_slots[i] = s;
        ++m_count;
        return true;
    }

    bool contains(std::string_view s) const
    {
        std::size_t i = std::hash<std::string_view>()(s) & m_mask;
        while (m_used[i]) {
            if (m_slots[i] == s)
                return true;
            i = (i + 1) & m_mask;
        }
        return false;
    }

private:
    void grow()
    {
        std::vector<std::string_view> old;
        old.reserve(m_count);
        for (std::size_t i = 0; i < m_slots.size(); ++i) {
            if (m_used[i])
                old.push_back(m_slots[i]);
        }
        *this = ViewSet(m_slots.size());
        for (std::string_view s : old)
            insert(s);
    }

    std::vector<std::string_view> m_slots;
    std::vector<bool> m_used;
    std::size_t m_mask = 0;
    std::size_t m_count = 0;
};

const char* const href_pattern = R"((?<=href=").+?(?=")|(?<=href=').+?(?='))";

} // namespace

// ---------------------------------------------------------------------------------------------
// Extraction from a decoded page

namespace detail {

std::vector<std::string_view> href_values(std::string_view text)
{
    // Every match of the pattern begins right after "href=" and a quote, and runs to the next
    // same quote, which must come before any line feed and not directly at the start. Candidates
    // are taken in page order; one that begins inside the previous match is skipped, as the
    // pattern's scan resumes at the end of each match. Each byte is examined a bounded number of
    // times, so the scan is linear in the page size.
    std::vector<std::string_view> out;
    const char* base = text.data();
    const std::size_t n = text.size();
    std::size_t resume = 0; // end of the previous match
    std::size_t scan = 0;
    while (scan < n) {
        const void* hit = memmem(base + scan, n - scan, "href=", 5);
        if (!hit)
            break;
        const std::size_t quote = std::size_t(static_cast<const char*>(hit) - base) + 5;
        scan = quote; // "href=" cannot overlap itself
        if (quote >= n)
            break;
        const char q = base[quote];
        if (q != '"' && q != '\'')
            continue;
        const std::size_t start = quote + 1;
        if (start < resume)
            continue;
        if (start >= n || base[start] == '\n')
            continue;
        const void* close = std::memchr(base + start + 1, q, n - start - 1);
        if (!close)
            continue;
        const std::size_t end = std::size_t(static_cast<const char*>(close) - base);
        if (std::memchr(base + start, '\n', end - start))
            continue;
        out.push_back(text.substr(start, end - start));
        resume = end;
    }
    return out;
}

std::vector<std::string_view> href_values_by_pattern(std::string_view text)
{
    static const sornex::extract::RegexPattern pattern(href_pattern);
    return pattern.find_all(text);
}

std::string absolute_link(std::string_view value, std::string_view page_host)
{
    std::string scratch, link;
    return make_link(value, page_host, scratch, link) ? link : std::string();
}

} // namespace detail

namespace {

StringList findings_of(std::string_view text, const sornex::extract::RegexPattern& pattern,
                       sornex::extract::RegexPattern::Utf8 utf8)
{
    StringList out;
    // The empty pattern matches only the empty text, which is never a finding.
    if (pattern.source().empty())
        return out;
    const std::vector<std::string_view> matches = pattern.find_all(text, utf8);
    ViewSet seen(64);
    for (std::string_view m : matches) {
        m = trim(m, " \r\n");
        if (!m.empty() && seen.insert(m))
            out.emplace_back(m);
    }
    return out;
}

} // namespace

StringList find_findings(std::string_view text, const sornex::extract::RegexPattern& pattern,
                         sornex::extract::RegexPattern::Utf8 utf8)
{
    return findings_of(text, pattern, utf8);
}

StringList find_links(std::string_view text, std::string_view page_host)
{
    const std::vector<std::string_view> values = detail::href_values(text);
    StringList out;
    out.reserve(values.size()); // no reallocation: the set below refers to these strings
    ViewSet seen(64);           // grows with the links kept, which are often far fewer than the values
    std::string scratch;
    std::string link;
    for (std::string_view value : values) {
        if (!make_link(value, page_host, scratch, link) || seen.contains(link))
            continue;
        out.push_back(link);
        seen.insert(out.back());
    }
    return out;
}

ExtractResult extract_from_text(std::string_view text, const sornex::extract::RegexPattern& pattern,
                                std::string_view page_host, sornex::extract::RegexPattern::Utf8 utf8)
{
    ExtractResult r;
    r.first = findings_of(text, pattern, utf8);
    r.second = find_links(text, page_host);
    return r;
}

std::string page_host(std::string_view url)
{
    std::string_view rest = url;
    const std::size_t colon = url.find(':');
    if (colon != std::string_view::npos && colon > 0) {
        bool scheme = (url[0] >= 'a' && url[0] <= 'z') || (url[0] >= 'A' && url[0] <= 'Z');
        for (std::size_t i = 1; scheme && i < colon; ++i) {
            const char c = url[i];
            scheme = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
                     c == '-' || c == '.';
        }
        if (scheme)
            rest = url.substr(colon + 1);
    }
    if (!starts_with(rest, "//"))
        return std::string();
    std::string_view authority = rest.substr(2);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos)
        authority.remove_prefix(at + 1);
    std::string_view host;
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        host = close == std::string_view::npos ? authority : authority.substr(0, close + 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return sornex::text::to_lower(host);
}

// ---------------------------------------------------------------------------------------------
// Extractor and the free functions

struct Extractor::Impl
{
    Impl(int timeout, std::string user_agent) : fetcher(timeout, std::move(user_agent)) {}

    net::PageFetcher fetcher;
    bool cached = false;
    std::string regex;
    std::unique_ptr<sornex::extract::RegexPattern> pattern;
    std::string pattern_error;

    const sornex::extract::RegexPattern& pattern_for(const std::string& text)
    {
        if (!cached || text != regex) {
            pattern.reset();
            pattern_error.clear();
            regex = text;
            cached = true;
            try {
                pattern = std::make_unique<sornex::extract::RegexPattern>(text);
            } catch (const std::exception& e) {
                pattern_error = e.what();
            }
        }
        if (!pattern)
            throw sornex::Error(pattern_error);
        return *pattern;
    }
};

Extractor::Extractor(int timeout, std::string user_agent) : d_(std::make_unique<Impl>(timeout, std::move(user_agent)))
{}

Extractor::~Extractor() = default;

ExtractResult Extractor::extract_data(const std::string& url, const std::string& regex, const StringList& proxies_list)
{
    net::ProxyEntry proxy;
    if (!proxies_list.empty()) {
        proxy = net::read_proxy_entry(proxies_list[random_index(proxies_list.size())]);
        if (!proxy.console_line.empty())
            sornex::print_line(proxy.console_line);
        if (!proxy.error.empty())
            throw sornex::Error(proxy.error);
    }
    const std::string body = d_->fetcher.fetch(url, proxy);
    // The pattern is compiled only now, so that a rejected one fails every page alike, after
    // its fetch.
    const sornex::extract::RegexPattern& pattern = d_->pattern_for(regex);
    // The body was checked for UTF-8 while it arrived.
    return extract_from_text(body, pattern, page_host(url), sornex::extract::RegexPattern::Utf8::Valid);
}

ExtractResult extract_data(const std::string& url, const std::string& regex, const StringList& proxies_list)
{
    Extractor extractor;
    return extractor.extract_data(url, regex, proxies_list);
}

} // namespace sornex::extract
