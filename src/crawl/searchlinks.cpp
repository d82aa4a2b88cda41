#include "crawl/searchlinks.h"

#include "utils/base/trace.h"
#include "utils/text/hexdigit.h"
#include "utils/text/utf8text.h"

namespace crawl {
namespace {

bool contains(std::string_view s, std::string_view part)
{
    return s.find(part) != std::string_view::npos;
}

// Form-field decoding: "+" is a space, %XX a byte, the bytes read as UTF-8 with replacement
// characters for invalid sequences; a "%" without two hex digits stays as it is.
std::string form_decode(std::string_view s)
{
    const auto hex = sornex::text::hex_digit;
    std::string bytes;
    bytes.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (c == '+') {
            bytes.push_back(' ');
        } else if (c == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
            bytes.push_back(char(hex(s[i + 1]) * 16 + hex(s[i + 2])));
            i += 2;
        } else {
            bytes.push_back(c);
        }
    }
    return sornex::text::decode_lossy(bytes);
}

std::string replace_all(std::string s, std::string_view from, std::string_view to)
{
    std::size_t at = 0;
    while ((at = s.find(from, at)) != std::string::npos) {
        s.replace(at, from.size(), to);
        at += to.size();
    }
    return s;
}

} // namespace

std::string unwrap_redirect_link(std::string_view link)
{
    const std::string s = replace_all(std::string(link), "&amp;", "&");
    std::string_view v = s;
    v = v.substr(0, v.find('#'));
    const std::size_t mark = v.find('?');
    const std::string_view query = mark == std::string_view::npos ? std::string_view() : v.substr(mark + 1);
    std::size_t from = 0;
    while (from <= query.size()) {
        std::size_t amp = query.find('&', from);
        if (amp == std::string_view::npos)
            amp = query.size();
        const std::string_view field = query.substr(from, amp - from);
        from = amp + 1;
        const std::size_t eq = field.find('=');
        if (eq == std::string_view::npos || eq + 1 == field.size())
            continue;
        if (form_decode(field.substr(0, eq)) == "url")
            return form_decode(field.substr(eq + 1));
    }
    throw sornex::Error("redirect link without a url field: " + std::string(link));
}

std::vector<std::string> filter_search_links(const std::string& url, const std::vector<std::string>& links,
                                             LinkCase links_case)
{
    const bool google_page = contains(url, "google") && contains(url, "search?q=");
    const bool bing_page = contains(url, "bing") && contains(url, "search?q=");
    std::vector<std::string> kept;
    kept.reserve(links.size());
    for (const std::string& original : links) {
        std::string link = sornex::text::to_lower(original);
        const auto keep = [&] { kept.push_back(links_case == LinkCase::Lower ? std::move(link) : original); };
        if (contains(link, "google") && contains(link, "url=")) {
            try {
                std::string target = unwrap_redirect_link(links_case == LinkCase::Lower ? link : original);
                const bool engine = links_case == LinkCase::Lower ? contains(target, "google")
                                                                  : contains(sornex::text::to_lower(target), "google");
                if (!engine)
                    kept.push_back(std::move(target));
            } catch (const std::exception& e) {
                sornex::print_trace("extract_data_process_se_urls", e);
            }
        } else if (google_page) {
            if (!contains(link, "google"))
                keep();
        } else if (bing_page) {
            if (!contains(link, "bing") && !contains(link, "microsoft"))
                keep();
        } else {
            keep();
        }
    }
    return kept;
}

sornex::extract::ExtractResult extract_data_process_se_urls(sornex::extract::Extractor& extractor,
                                                            const std::string& url, const std::string& regex,
                                                            const std::vector<std::string>& proxies_list)
{
    sornex::extract::ExtractResult r = extractor.extract_data(url, regex, proxies_list);
    r.second = filter_search_links(url, r.second);
    return r;
}

sornex::extract::ExtractResult extract_data_process_se_urls(const std::string& url, const std::string& regex,
                                                            const std::vector<std::string>& proxies_list)
{
    sornex::extract::Extractor extractor;
    return extract_data_process_se_urls(extractor, url, regex, proxies_list);
}

} // namespace crawl
