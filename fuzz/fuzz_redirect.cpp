// Redirect unwrapping and the search-result link filter. Input: the page address, then one link
// per line. Checks: an unwrapped target is non-empty UTF-8; the filter keeps at most one link per
// link; on a Google result page nothing it keeps contains "google".

#include <vector>

#include "crawl/searchlinks.h"
#include "fuzztarget.h"
#include "utils/base/trace.h"
#include "utils/extract/urlextract.h"
#include "utils/text/utf8text.h"

using namespace sornex_fuzz;

SORNEX_FUZZ_TARGET(redirect)
{
    const std::string_view all = text_of(data, size);
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        const std::size_t nl = all.find('\n', from);
        lines.emplace_back(all.substr(from, nl == std::string_view::npos ? std::string_view::npos : nl - from));
        if (nl == std::string_view::npos)
            break;
        from = nl + 1;
    }
    const std::string url = lines.front();
    const sornex::extract::StringList links(lines.begin() + 1, lines.end());

    for (const std::string& link : links) {
        try {
            const std::string target = crawl::unwrap_redirect_link(link);
            check(!target.empty(), "an unwrapped target is empty");
            check(sornex::text::is_valid(target), "an unwrapped target is not UTF-8");
        } catch (const sornex::Error&) {
        }
    }

    const sornex::extract::StringList kept = crawl::filter_search_links(url, links);
    check(kept.size() <= links.size(), "the filter kept more links than it was given");
    const bool google_page = url.find("google") != std::string::npos && url.find("search?q=") != std::string::npos;
    if (google_page) {
        for (const std::string& k : kept)
            check(k.find("google") == std::string::npos, "a link into the engine was kept on its result page");
    }
    return 0;
}
