// The wildcard matcher of the black and white lists. Input: one byte of options, the pattern, a
// zero byte, the text. Checks: no crash or hang; "*" matches every text; every text matches
// itself written with its special characters in brackets; the list test agrees with the
// case-ignoring single test.

#include "crawl/matchfuncs.h"
#include "fuzztarget.h"
#include "utils/text/utf8text.h"

using namespace sornex_fuzz;

namespace {

// The text as a pattern that matches exactly it: "*", "?" and "[" each in brackets.
std::string literal_pattern(const std::string& text)
{
    std::u32string out;
    for (const char32_t c : sornex::text::to_utf32(text)) {
        if (c == U'*' || c == U'?' || c == U'[') {
            out.push_back(U'[');
            out.push_back(c);
            out.push_back(U']');
        } else {
            out.push_back(c);
        }
    }
    return sornex::text::from_utf32(out);
}

} // namespace

SORNEX_FUZZ_TARGET(wildcard)
{
    if (size < 1)
        return 0;
    const bool ignorecase = (data[0] & 1) != 0;
    const std::string_view rest = text_of(data + 1, size - 1);
    const std::size_t cut = rest.find('\0');
    const std::string pattern(rest.substr(0, cut));
    const std::string text(cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1));
    // The matcher takes time proportional to the product of the two lengths.
    if (pattern.size() > 512 || text.size() > 4096)
        return 0;

    const bool single = crawl::wildcard_match(text, pattern, ignorecase);
    (void)single;
    if (!pattern.empty()) {
        check(crawl::match_string_inlist(text, {pattern}) == crawl::wildcard_match(text, pattern, true),
              "the list test and the case-ignoring single test disagree");
        check(crawl::match_string_inlist(text, {"", pattern, ""}) == crawl::match_string_inlist(text, {pattern}),
              "empty patterns in a list changed the answer");
    }
    check(!crawl::match_string_inlist(text, {}), "an empty list matched");
    check(!crawl::match_string_inlist(text, {""}), "an empty pattern matched");
    check(crawl::wildcard_match(text, "*", ignorecase), "\"*\" did not match");
    check(crawl::wildcard_match(text, literal_pattern(text), false), "a text did not match itself");
    check(crawl::wildcard_match(text, literal_pattern(text), true), "a text did not match itself, case ignored");
    return 0;
}
