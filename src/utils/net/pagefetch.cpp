#include "utils/net/pagefetch.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "utils/base/trace.h"
#include "utils/net/curlsetup.h"
#include "utils/text/utf8text.h"

namespace urlextract {
namespace {

using Clock = std::chrono::steady_clock;

const char* const user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_9_3) AppleWebKit/537.36 (KHTML, like "
                               "Gecko) Chrome/35.0.1916.47 Safari/537.36";

struct UrlDeleter
{
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlDeleter>;

struct CurlString
{
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};

bool is_redirect(long code)
{
    return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

bool is_space(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// An address as typed or as found in a page may hold spaces and other characters that may not
// stand in a request line: percent-encode them (upper-case hex) after the host part, keeping
// existing escapes. Leading and trailing white space is dropped.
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

// Parses a page address; only http and https are fetched.
UrlHandle parse_page_address(const std::string& url, std::string* scheme)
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
    return u;
}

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

// State of one request, shared with the libcurl callbacks.
struct Transfer
{
    enum class Stop
    {
        None,
        NotUtf8,
        TooLarge,
        Status,
        Silent
    };

    CURL* handle = nullptr;
    std::string body;
    std::size_t skipped = 0; // bytes of redirect bodies
    utf8text::Validator validator;
    Stop stop = Stop::None;
    long status = 0;
    bool connected = false;
    Clock::time_point last_data = Clock::now();
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->last_data = Clock::now();
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (is_redirect(code)) {
        t->skipped += n;
        if (t->skipped > PageFetcher::max_body) {
            t->stop = Transfer::Stop::TooLarge;
            return 0;
        }
        return n;
    }
    if (code < 200 || code > 299) {
        // The call fails on this status anyway: no need to read the error page.
        t->stop = Transfer::Stop::Status;
        t->status = code;
        return 0;
    }
    if (n > PageFetcher::max_body - t->body.size()) {
        t->stop = Transfer::Stop::TooLarge;
        return 0;
    }
    if (!t->validator.feed(data, n)) {
        // These bytes can no longer become valid UTF-8: stop instead of downloading the rest.
        t->stop = Transfer::Stop::NotUtf8;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

size_t on_header(char*, size_t size, size_t count, void* user)
{
    static_cast<Transfer*>(user)->last_data = Clock::now();
    return size * count;
}

// Called once the connection is established (TCP, proxy and TLS handshakes done) or reused;
// from here on the wait-for-data limit applies instead of the connect timeout.
int on_connected(void* user, char*, char*, int, int)
{
    auto* t = static_cast<Transfer*>(user);
    t->connected = true;
    t->last_data = Clock::now();
    return CURL_PREREQFUNC_OK;
}

// libcurl calls this at least about once a second during a transfer, also while no data comes.
int on_progress(void* user, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up)
{
    auto* t = static_cast<Transfer*>(user);
    const Clock::time_point now = Clock::now();
    if (down != t->last_down || up != t->last_up) {
        t->last_down = down;
        t->last_up = up;
        t->last_data = now;
    }
    if (t->connected && now - t->last_data > std::chrono::seconds(PageFetcher::wait_seconds)) {
        t->stop = Transfer::Stop::Silent;
        return 1;
    }
    return 0;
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

} // namespace

PageFetcher::PageFetcher()
{
    sornex::net::global_init();
    handle_ = curl_easy_init();
    if (!handle_)
        throw sornex::Error("cannot create an HTTP client handle");
}

PageFetcher::~PageFetcher()
{
    curl_easy_cleanup(static_cast<CURL*>(handle_));
}

std::string PageFetcher::fetch(const std::string& url, const ProxyEntry& proxy)
{
    CURL* h = static_cast<CURL*>(handle_);
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        std::string scheme;
        UrlHandle address = parse_page_address(current, &scheme);

        curl_easy_reset(h); // keeps the connection, DNS and TLS session caches
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t;
        t.handle = h;
        curl_easy_setopt(h, CURLOPT_CURLU, address.get());
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
        curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent);
        curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT, long(wait_seconds));
        curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body));
        curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
        sornex::net::restrict_protocols(h);
        sornex::net::apply_tls(h);
        sornex::net::ignore_environment_proxies(h);
        set_proxy(h, proxy, scheme);
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &on_connected);
        curl_easy_setopt(h, CURLOPT_PREREQDATA, &t);
        curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, &on_progress);
        curl_easy_setopt(h, CURLOPT_XFERINFODATA, &t);
        curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

        const CURLcode rc = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
        switch (t.stop) {
        case Transfer::Stop::None:
            break;
        case Transfer::Stop::NotUtf8:
            throw sornex::Error("the page is not valid UTF-8");
        case Transfer::Stop::TooLarge:
            throw sornex::Error("the page is larger than 64 MiB");
        case Transfer::Stop::Status:
            throw sornex::Error("HTTP status " + std::to_string(t.status));
        case Transfer::Stop::Silent:
            throw sornex::Error("no data from the server for " + std::to_string(wait_seconds) + " seconds");
        }
        if (rc == CURLE_FILESIZE_EXCEEDED)
            throw sornex::Error("the page is larger than 64 MiB");
        if (rc != CURLE_OK)
            throw sornex::Error(std::string("fetch failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)));

        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        if (is_redirect(code)) {
            char* location = nullptr;
            curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &location);
            if (!location)
                throw sornex::Error("HTTP status " + std::to_string(code) + " without a Location");
            if (redirects >= max_redirects)
                throw sornex::Error("more than " + std::to_string(max_redirects) + " redirects");
            current = location;
            continue;
        }
        if (code < 200 || code > 299)
            throw sornex::Error("HTTP status " + std::to_string(code));
        if (!t.validator.complete())
            throw sornex::Error("the page is not valid UTF-8");
        return std::move(t.body);
    }
}

} // namespace urlextract
