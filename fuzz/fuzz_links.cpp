// Findings and links of a page. Input: the page address, a line feed, the page text. Checks: the
// fast scan for href values finds exactly what the reference pattern finds; every link is
// absolute, lower-case, trimmed and listed once; findings are trimmed, non-empty and listed once;
// a page that is valid UTF-8 never fails for its encoding.

#include <set>

#include "fuzztarget.h"
#include "utils/base/trace.h"
#include "utils/extract/regexpattern.h"
#include "utils/extract/urlextract.h"
#include "utils/text/utf8text.h"

using namespace sornex_fuzz;

namespace {

bool trimmed(const std::string& s)
{
    const std::string_view blanks = " \r\n";
    return s.empty() ||
           (blanks.find(s.front()) == std::string_view::npos && blanks.find(s.back()) == std::string_view::npos);
}

} // namespace

SORNEX_FUZZ_TARGET(links)
{
    static const sornex::extract::RegexPattern email(R"([a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+)");
    const std::string_view all = text_of(data, size);
    const std::size_t nl = all.find('\n');
    const std::string_view url = all.substr(0, nl);
    const std::string_view text = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);
    const bool valid = sornex::text::is_valid(text);

    const std::string host = sornex::extract::page_host(url);
    check(host == sornex::text::to_lower(host), "the page host is not lower-case");

    const sornex::extract::StringList links = sornex::extract::find_links(text, host);
    std::set<std::string> seen;
    for (const std::string& link : links) {
        check(link.rfind("http://", 0) == 0 || link.rfind("https://", 0) == 0, "a link is not absolute");
        check(trimmed(link), "a link is not trimmed");
        check(seen.insert(link).second, "a link is listed twice");
        if (valid)
            check(link == sornex::text::to_lower(link), "a link is not lower-case");
    }

    if (valid && text.size() <= 16384)
        check(sornex::extract::detail::href_values(text) == sornex::extract::detail::href_values_by_pattern(text),
              "the href scan and the reference pattern disagree");

    try {
        const sornex::extract::ExtractResult r = sornex::extract::extract_from_text(text, email, host);
        check(valid, "a page that is not UTF-8 was read");
        check(r.second == links, "links differ between the two entry points");
        std::set<std::string> findings;
        for (const std::string& f : r.first) {
            check(!f.empty() && trimmed(f), "a finding is empty or not trimmed");
            check(findings.insert(f).second, "a finding is listed twice");
        }
    } catch (const sornex::Error&) {
        check(!valid, "a valid UTF-8 page failed");
    }
    return 0;
}
