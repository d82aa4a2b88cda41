#include "utils/net/requestparts.h"

#include <cstring>

#include "utils/base/trace.h"
#include "utils/net/curlsetup.h"

namespace sornex::net {
namespace {

using sornex::net::ProxyEntry;

// "http://" or "https://" plus the rest of a proxy entry, with any user name and password
// removed: entries carry no credentials for the proxy.
std::string http_proxy_address(const char* scheme, const std::string& rest)
{
    const std::string raw = std::string(scheme) + rest;
    UrlHandle u(curl_url());
    if (!u || curl_url_set(u.get(), CURLUPART_URL, raw.c_str(), 0) != CURLUE_OK)
        return raw; // libcurl reports what is wrong with it
    curl_url_set(u.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(u.get(), CURLUPART_OPTIONS, nullptr, 0);
    CurlString s;
    if (curl_url_get(u.get(), CURLUPART_URL, &s.p, 0) != CURLUE_OK || !s.p)
        return raw;
    return s.p;
}

// Called once the connection is established (TCP, proxy and TLS handshakes done) or reused;
// from here on the wait-for-data limit applies instead of the connect timeout.
int on_connected(void* user, char*, char*, int, int)
{
    auto* wait = static_cast<DataWait*>(user);
    wait->connected = true;
    wait->data_came();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second during a transfer, also while no data comes.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    auto* wait = static_cast<DataWait*>(user);
    const DataWait::Clock::time_point now = DataWait::Clock::now();
    if (down != wait->last_down || up != wait->last_up) {
        wait->last_down = down;
        wait->last_up = up;
        wait->last_data = now;
    }
    if (wait->connected && now - wait->last_data > std::chrono::seconds(wait->seconds)) {
        wait->silent = true;
        return 1;
    }
    if (wait->deadline && now >= *wait->deadline) {
        wait->late = true;
        return 1;
    }
    if (wait->cancel && wait->cancel()) {
        wait->cancelled = true;
        return 1;
    }
    return 0;
}

} // namespace

const char* const default_user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_9_3) AppleWebKit/537.36 (KHTML, "
                                       "like Gecko) Chrome/35.0.1916.47 Safari/537.36";

bool is_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

std::string requote(const std::string& url)
{
    std::size_t b = 0, e = url.size();
    while (b < e && is_space(url[b]))
        ++b;
    while (e > b && is_space(url[e - 1]))
        --e;
    const std::string s = url.substr(b, e - b);
    std::size_t from = 0;
    const std::size_t sep = s.find("://");
    if (sep != std::string::npos) {
        from = s.find_first_of("/?#", sep + 3);
        if (from == std::string::npos)
            return s;
    }
    static const char hex[] = "0123456789ABCDEF";
    std::string out = s.substr(0, from);
    for (std::size_t i = from; i < s.size(); ++i) {
        const auto c = static_cast<unsigned char>(s[i]);
        if (c <= 0x20 || c >= 0x7F || std::strchr("\"<>\\^`{|}", c)) {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        } else {
            out.push_back(char(c));
        }
    }
    return out;
}

UrlHandle parse_page_address(const std::string& url, std::string* scheme, std::string* normalized)
{
    UrlHandle u(curl_url());
    if (!u)
        throw sornex::Error("out of memory");
    const std::string quoted = requote(url);
    if (curl_url_set(u.get(), CURLUPART_URL, quoted.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK)
        throw sornex::Error("invalid address: " + url);
    CurlString s;
    if (curl_url_get(u.get(), CURLUPART_SCHEME, &s.p, 0) != CURLUE_OK || !s.p)
        throw sornex::Error("invalid address: " + url);
    *scheme = s.p;
    if (*scheme != "http" && *scheme != "https")
        throw sornex::Error("not fetched: the address " + url + " is neither http nor https");
    if (normalized) {
        CurlString full;
        *normalized = curl_url_get(u.get(), CURLUPART_URL, &full.p, 0) == CURLUE_OK && full.p ? full.p : quoted;
    }
    return u;
}

std::string request_target(const std::string& normal_url, bool absolute_form)
{
    const std::string whole = normal_url.substr(0, normal_url.find('#'));
    if (absolute_form)
        return whole;
    const std::size_t sep = whole.find("://");
    const std::size_t path = sep == std::string::npos ? std::string::npos : whole.find('/', sep + 3);
    return path == std::string::npos ? std::string("/") : whole.substr(path);
}

bool proxied_in_absolute_form(const ProxyEntry& proxy, const std::string& scheme)
{
    return (proxy.kind == ProxyEntry::Http || proxy.kind == ProxyEntry::Https) && scheme == "http";
}

void set_proxy(CURL* h, const ProxyEntry& proxy, const std::string& scheme)
{
    switch (proxy.kind) {
    case ProxyEntry::None:
        break;
    case ProxyEntry::Http:
    case ProxyEntry::Https: {
        // TLS to the proxy itself only for a plain-http page through an "https://" entry; an
        // https page goes through a CONNECT tunnel over plain TCP with TLS end to end inside.
        const bool tls_to_proxy = proxy.kind == ProxyEntry::Https && scheme == "http";
        const std::string address = http_proxy_address(tls_to_proxy ? "https://" : "http://", proxy.rest);
        curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(tls_to_proxy ? CURLPROXY_HTTPS : CURLPROXY_HTTP));
        curl_easy_setopt(h, CURLOPT_PROXYPORT, long(proxy.kind == ProxyEntry::Https ? 443 : 80));
        break;
    }
    case ProxyEntry::Socks4:
    case ProxyEntry::Socks5: {
        // The local resolver turns the page's host name into an address (SOCKS 4 can carry
        // nothing else); the proxy is given that address.
        const bool v5 = proxy.kind == ProxyEntry::Socks5;
        const std::string address =
            std::string(v5 ? "socks5://" : "socks4://") + proxy.host + ":" + std::to_string(proxy.port);
        curl_easy_setopt(h, CURLOPT_PROXY, address.c_str());
        curl_easy_setopt(h, CURLOPT_PROXYTYPE, long(v5 ? CURLPROXY_SOCKS5 : CURLPROXY_SOCKS4));
        break;
    }
    }
}

void DataWait::watch(CURL* h)
{
    curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
    curl_easy_setopt(h, CURLOPT_PREREQDATA, this);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, this);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
}

void set_hop_options(CURL* h, CURLU* address, const char* user_agent, int timeout_seconds, char* errbuf,
                     const ProxyEntry& proxy, const std::string& scheme)
{
    curl_easy_setopt(h, CURLOPT_CURLU, address);
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(timeout_seconds));
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    restrict_protocols(h);
    apply_tls(h);
    ignore_environment_proxies(h);
    set_proxy(h, proxy, scheme);
}

} // namespace sornex::net
