// The robots.txt path matcher. Input: one byte of options (bit 0: anchored), the pattern, a zero
// byte, the path. Checks: no crash or hang (the matcher is linear, so no length limit is needed
// for it); the answer agrees with the plain definition (which prefixes of the pattern match which
// prefixes of the path) for inputs small enough for that table; a pattern without "*" matches as
// a prefix (or, anchored, as the whole path); the path matches itself.

#include <string>
#include <vector>

#include "crawl/politeness.h"
#include "fuzztarget.h"

using namespace sornex_fuzz;

namespace {

bool reference(std::string_view pattern, bool anchored, std::string_view path)
{
    const std::size_t m = pattern.size(), n = path.size();
    std::vector<char> row(n + 1, 0), next(n + 1, 0);
    row[0] = 1;
    for (std::size_t i = 1; i <= m; ++i) {
        const char p = pattern[i - 1];
        for (std::size_t j = 0; j <= n; ++j) {
            if (p == '*')
                next[j] = row[j] || (j > 0 && next[j - 1]);
            else
                next[j] = j > 0 && row[j - 1] && p == path[j - 1];
        }
        row.swap(next);
    }
    if (anchored)
        return row[n] != 0;
    for (const char ok : row) {
        if (ok)
            return true;
    }
    return false;
}

} // namespace

SORNEX_FUZZ_TARGET(robots)
{
    if (size < 1)
        return 0;
    const bool anchored = (data[0] & 1) != 0;
    const std::string_view rest = text_of(data + 1, size - 1);
    const std::size_t cut = rest.find('\0');
    const std::string_view pattern = rest.substr(0, cut);
    const std::string_view path = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);

    const bool match = crawl::robots_pattern_matches(pattern, anchored, path);
    if (pattern.size() * path.size() <= 1u << 20)
        check(match == reference(pattern, anchored, path), "the matcher and the reference disagree");
    if (pattern.find('*') == std::string_view::npos)
        check(match == (anchored ? path == pattern : path.substr(0, pattern.size()) == pattern),
              "a pattern without a wildcard is not a prefix test");
    if (path.find('*') == std::string_view::npos)
        check(crawl::robots_pattern_matches(path, true, path), "a path does not match itself");
    return 0;
}
