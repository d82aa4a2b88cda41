// The links of a page and the web addresses of the web task. Input: the page address, a line
// feed, a reference, a line feed, the page text. Checks: every raw value is UTF-8; every link of
// page_links is an http(s) address in normal form (normalise leaves it as it is, nothing in it
// needs encoding), has a host inside its own site, and is listed once; the reference resolves to
// a normal form too, and Base gives what resolve gives.

#include <set>

#include "fuzztarget.h"
#include "utils/html/htmllinks.h"
#include "utils/net/weburl.h"
#include "utils/text/utf8text.h"

using namespace sornex_fuzz;

namespace {

void check_normal(const std::string& url)
{
    check(url.rfind("http://", 0) == 0 || url.rfind("https://", 0) == 0, "an address is not http(s)");
    check(sornex::net::normalise(url) == url, "normalise changes an address in normal form");
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        check(u > 0x20 && u < 0x7F && c != '"' && c != '<' && c != '>' && c != '\\' && c != '#',
              "a byte that needs encoding is left in an address");
    }
    const std::string host = sornex::net::host_of(url);
    check(!host.empty() && sornex::net::same_site(host, host), "an address has no host of its own site");
}

} // namespace

SORNEX_FUZZ_TARGET(htmllinks)
{
    const std::string_view all = text_of(data, size);
    const std::size_t first = all.find('\n');
    const std::string_view page = all.substr(0, first);
    const std::size_t second = first == std::string_view::npos ? first : all.find('\n', first + 1);
    const std::string_view reference =
        first == std::string_view::npos ? std::string_view() : all.substr(first + 1, second - first - 1);
    const std::string_view html = second == std::string_view::npos ? std::string_view() : all.substr(second + 1);

    const sornex::html::FoundLinks found = sornex::html::find_links(html);
    if (found.base)
        check(sornex::text::is_valid(*found.base), "the base is not UTF-8");
    for (const sornex::html::RawLink& link : found.links)
        check(sornex::text::is_valid(link.value), "a link is not UTF-8");

    const std::vector<std::string> links = sornex::html::page_links(html, page);
    check(links.size() <= found.links.size(), "more links than the page has");
    std::set<std::string> seen;
    for (const std::string& link : links) {
        check_normal(link);
        check(seen.insert(link).second, "a link is listed twice");
    }

    const std::optional<std::string> resolved = sornex::net::resolve(page, reference);
    check(resolved == sornex::net::Base(page).resolve(reference), "Base and resolve differ");
    if (resolved)
        check_normal(*resolved);
    if (const std::optional<std::string> normal = sornex::net::normalise(reference))
        check_normal(*normal);
    return 0;
}
