#pragma once
// The pieces of a request that both page fetchers share (the window's net/pagefetch and the web
// task's net/webfetch): a page address checked and made fit for a request line, a proxy entry set
// on a handle, the User-Agent, the redirect statuses, and the clock that ends a transfer which has
// waited too long for data.

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <curl/curl.h>

#include "utils/net/proxyentry.h"

namespace sornex::net {

// The User-Agent of every page request.
extern const char* const default_user_agent;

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

bool is_redirect(long code);
bool is_space(char c);

// An address as typed or as found in a page may hold spaces and other characters that may not
// stand in a request line: percent-encoded (upper-case hex) after the host part, existing escapes
// kept. Leading and trailing white space is dropped.
std::string requote(const std::string& url);

// Parses a page address; only http and https are fetched (sornex::Error otherwise). *normalized,
// when given, is the address as it will be requested.
UrlHandle parse_page_address(const std::string& url, std::string* scheme, std::string* normalized = nullptr);

// The request target of a page whose address is in normal form (net/weburl): its path and query
// exactly as serialized, an empty query kept; for a plain-http page through an HTTP proxy
// (absolute_form) the whole address. Never the fragment. libcurl would otherwise send the path and
// query as its own URL parser leaves them, without an empty query.
std::string request_target(const std::string& normal_url, bool absolute_form);

// Whether a page of this scheme goes to the proxy of this entry as a plain HTTP request, its
// request target the whole address (no tunnel).
bool proxied_in_absolute_form(const sornex::net::ProxyEntry& proxy, const std::string& scheme);

// Sets the proxy of one request through an entry (none for an entry of kind None); the page's
// scheme decides between a TLS connection to the proxy and a CONNECT tunnel.
void set_proxy(CURL* h, const sornex::net::ProxyEntry& proxy, const std::string& scheme);

// The options of one hop that both fetchers set alike: a GET of the address (a CURLU) with the
// user agent, no redirect followed by libcurl, only http(s), our TLS verification, no proxy from the
// environment but the entry's, a connect timeout, and libcurl's error text into errbuf.
void set_hop_options(CURL* h, CURLU* address, const char* user_agent, int timeout_seconds, char* errbuf,
                     const sornex::net::ProxyEntry& proxy, const std::string& scheme);

// The wait for data of one transfer: the connect timeout applies until the connection is made, then
// no more than `seconds` may pass without a byte going either way. watch() installs the callbacks
// on a handle; `silent` tells afterwards whether the wait ended the transfer. Optionally also a
// moment by which the whole transfer must be over (`late` tells whether it ended it), and a
// question asked at every look (`cancelled` tells whether its true answer ended it).
struct DataWait
{
    using Clock = std::chrono::steady_clock;

    explicit DataWait(int wait_seconds) : seconds(wait_seconds) {}
    void watch(CURL* h);
    // Bytes arrived (the body and header callbacks call it).
    void data_came() { last_data = Clock::now(); }

    int seconds;
    std::optional<Clock::time_point> deadline;
    std::function<bool()> cancel;
    bool connected = false;
    bool silent = false;
    bool late = false;
    bool cancelled = false;
    Clock::time_point last_data = Clock::now();
    curl_off_t last_down = -1;
    curl_off_t last_up = -1;
};

} // namespace sornex::net
