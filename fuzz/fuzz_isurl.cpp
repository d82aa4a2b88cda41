// The address test of typed keyword lines. Checks: no crash; ASCII letter case never changes the
// answer; an accepted text begins with one of the four schemes and holds no blank.

#include <cctype>

#include "crawl/isurl.h"
#include "fuzztarget.h"

using namespace sornex_fuzz;

SORNEX_FUZZ_TARGET(isurl)
{
    const std::string text(text_of(data, size));
    const bool accepted = crawl::is_url(text);
    std::string swapped = text;
    for (char& c : swapped) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x80 && std::isalpha(u))
            c = static_cast<char>(std::isupper(u) ? std::tolower(u) : std::toupper(u));
    }
    check(crawl::is_url(swapped) == accepted, "letter case changed the answer");
    if (accepted) {
        std::string lower = text.substr(0, 8);
        for (char& c : lower)
            c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        check(lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0 || lower.rfind("ftp://", 0) == 0 ||
                  lower.rfind("ftps://", 0) == 0,
              "an address without one of the four schemes was accepted");
        check(text.find_first_of(" \t") == std::string::npos, "an address with a blank was accepted");
    }
    return 0;
}
