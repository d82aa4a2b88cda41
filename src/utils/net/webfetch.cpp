#include "utils/net/webfetch.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <curl/curl.h>

#include "utils/net/curlsetup.h"
#include "utils/net/requestparts.h"
#include "utils/net/weburl.h"

namespace sornex::net {
namespace {

using Clock = std::chrono::steady_clock;
using sornex::net::ProxyEntry;

char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// The "type/subtype" of a Content-Type value, lower case; empty when there is none.
std::string mime_essence(const std::string& content_type)
{
    std::size_t b = 0, e = std::min(content_type.find(';'), content_type.size());
    while (b < e && is_space(content_type[b]))
        ++b;
    while (e > b && is_space(content_type[e - 1]))
        --e;
    std::string essence;
    for (std::size_t i = b; i < e; ++i)
        essence.push_back(ascii_lower(content_type[i]));
    return essence;
}

bool ends_with(const std::string& s, const char* tail)
{
    const std::size_t n = std::strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// State of one request, shared with the libcurl callbacks.
struct Transfer
{
    enum class Stop
    {
        None,
        NotText,
        Truncated,
        Status,
        Silent,
        RedirectTooLarge
    };

    CURL* handle = nullptr;
    const FetchOptions* options = nullptr;
    std::string body;
    std::size_t skipped = 0; // bytes of redirect bodies
    Stop stop = Stop::None;
    long status = 0;
    std::string content_type; // of the response being read
    std::string location;     // its Location as sent, empty when there was none
    DataWait wait;

    explicit Transfer(int timeout) : wait(timeout) {}
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->wait.data_came();
    if (is_redirect(t->status)) {
        // Only the Location matters; a redirect with a huge body is a fault of the server.
        t->skipped += n;
        if (t->skipped > t->options->max_body_bytes) {
            t->stop = Transfer::Stop::RedirectTooLarge;
            return 0;
        }
        return n;
    }
    const std::size_t room = t->options->max_body_bytes - t->body.size();
    if (n > room) {
        // Keep what fits: the first part of a long page still holds its links and findings.
        t->body.append(data, room);
        t->stop = Transfer::Stop::Truncated;
        return 0;
    }
    t->body.append(data, n);
    return n;
}

// When the header line is the field `name` (lower case, with its colon; letter case ignored):
// its value without the white space around it into *value, and true.
bool header_value(const std::string& line, std::string_view name, std::string& value)
{
    if (line.size() < name.size() ||
        !std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) { return a == ascii_lower(b); }))
        return false;
    std::size_t b = name.size(), e = line.size();
    while (b < e && is_space(line[b]))
        ++b;
    while (e > b && is_space(line[e - 1]))
        --e;
    value = line.substr(b, e - b);
    return true;
}

size_t on_header(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->wait.data_came();
    const std::string line(data, n);
    if (line.compare(0, 5, "HTTP/") == 0) {
        // A new response (after a 1xx one, the final one follows).
        t->content_type.clear();
        t->location.clear();
        return n;
    }
    if (header_value(line, "location:", t->location) || header_value(line, "content-type:", t->content_type))
        return n;
    if (line != "\r\n" && line != "\n")
        return n;
    // The end of a response's headers: decide before any of its body is read.
    long code = 0;
    curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &code);
    if (code < 200)
        return n;
    t->status = code;
    if (is_redirect(code))
        return n;
    if (code > 299) {
        t->stop = Transfer::Stop::Status; // fails anyway: the error page is not read
        return 0;
    }
    if (t->options->text_only && !is_text_content_type(t->content_type)) {
        t->stop = Transfer::Stop::NotText;
        return 0;
    }
    return n;
}

// A failed transfer as the caller sees it: a short reason and what kind of failure it is.
FetchError transfer_failure(CURL* h, CURLcode rc, const Transfer& t, const char* errbuf, bool proxied, int timeout,
                            const std::vector<std::string>& requested)
{
    using Kind = FetchError::Kind;
    const auto error = [&](const std::string& reason, Kind kind) { return FetchError(reason, requested, kind); };
    const std::string seconds = std::to_string(timeout) + " s";
    switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
        return error("unknown host name", Kind::NoRequest);
    case CURLE_COULDNT_RESOLVE_PROXY:
        return error("unknown proxy host name", Kind::NoRequest);
    case CURLE_COULDNT_CONNECT: {
        long os_errno = 0;
        curl_easy_getinfo(h, CURLINFO_OS_ERRNO, &os_errno);
        const std::string what = os_errno == ECONNREFUSED                              ? "connection refused"
                                 : os_errno == EHOSTUNREACH || os_errno == ENETUNREACH ? "host unreachable"
                                                                                       : "cannot connect";
        // A proxy that cannot be reached never passed the request on.
        return proxied ? error(what + " (proxy)", Kind::NoRequest) : error(what, Kind::Network);
    }
    case CURLE_OPERATION_TIMEDOUT:
        return error(t.wait.connected ? "timeout: no data for " + seconds : "timeout: no connection within " + seconds,
                     Kind::Network);
    case CURLE_PEER_FAILED_VERIFICATION:
        return error("TLS certificate not trusted", Kind::NoRequest);
    case CURLE_SSL_CONNECT_ERROR:
        return error("TLS handshake failed", Kind::Network);
    case CURLE_GOT_NOTHING:
        return error("empty reply from the server", Kind::Network);
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
        return error("connection reset", Kind::Network);
    case CURLE_PARTIAL_FILE:
        return error("connection closed before the end of the page", Kind::Network);
    case CURLE_BAD_CONTENT_ENCODING:
        return error("cannot decompress the page", Kind::Content);
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        return error("not an HTTP response", Kind::Content);
    default:
        return error(std::string("fetch failed: ") + (errbuf[0] ? errbuf : curl_easy_strerror(rc)), Kind::Network);
    }
}

std::string seconds_text(double seconds)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g s", seconds);
    return text;
}

std::string size_text(std::size_t bytes)
{
    if (bytes % (1u << 20) == 0)
        return std::to_string(bytes >> 20) + " MB";
    return std::to_string(bytes) + " bytes";
}

} // namespace

std::string FetchOptions::default_user_agent()
{
    return net::default_user_agent;
}

bool is_text_content_type(const std::string& content_type)
{
    const std::string essence = mime_essence(content_type);
    const std::size_t slash = essence.find('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == essence.size())
        return true; // missing or unreadable: a browser would sniff it, so read it
    const std::string type = essence.substr(0, slash);
    if (type == "text")
        return true;
    for (const char* t : {"application/json", "application/xml", "application/xhtml+xml", "application/javascript",
                          "application/ecmascript", "application/x-javascript"}) {
        if (essence == t)
            return true;
    }
    return ends_with(essence, "+xml") || ends_with(essence, "+json");
}

WebFetcher::WebFetcher(FetchOptions options) : m_options(std::move(options))
{
    global_init();
    m_handle = curl_easy_init();
    if (!m_handle)
        throw sornex::Error("cannot create an HTTP client handle");
}

WebFetcher::~WebFetcher()
{
    curl_easy_cleanup(static_cast<CURL*>(m_handle));
}

FetchResult WebFetcher::fetch(const std::string& url, const ProxyEntry& proxy, const HopCheck& hop)
{
    using Kind = FetchError::Kind;
    CURL* h = static_cast<CURL*>(m_handle);
    FetchResult result;
    const auto fail = [&](const std::string& reason, Kind kind, long status = 0) {
        return FetchError(reason, result.requested, kind, status);
    };
    // The transfers' time so far: the limit of the whole page counts it, not the waits between
    // hops.
    Clock::duration spent{};
    const bool limited = m_options.max_time_seconds > 0;
    const auto budget = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double>(limited ? m_options.max_time_seconds : 0.0));
    const auto too_slow = [&] {
        return fail("timeout: the page took longer than " + seconds_text(m_options.max_time_seconds) + " (--max-time)",
                    Kind::Network);
    };
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        std::string scheme;
        std::string address_text;
        UrlHandle address;
        try {
            address = parse_page_address(current, &scheme, &address_text);
        } catch (const sornex::Error& e) {
            throw fail(e.what(), Kind::Address);
        }
        if (limited && spent >= budget)
            throw too_slow();
        result.requested.push_back(address_text);
        result.url = address_text;

        curl_easy_reset(h); // keeps the connection, DNS and TLS session caches
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t(m_options.timeout_seconds);
        t.handle = h;
        t.options = &m_options;
        set_hop_options(h, address.get(), m_options.user_agent.c_str(), m_options.timeout_seconds, errbuf, proxy,
                        scheme);
        // The connection comes from the CURLU; the request line carries the address's normal form.
        std::string target;
        if (const std::optional<std::string> normal = normalise(current)) {
            target = request_target(*normal, proxied_in_absolute_form(proxy, scheme));
            curl_easy_setopt(h, CURLOPT_REQUEST_TARGET, target.c_str());
        }
        curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, ""); // every compression libcurl has
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        const Clock::time_point began = Clock::now();
        if (limited) {
            const Clock::duration left = budget - spent;
            t.wait.deadline = began + left;
            // libcurl's own limit a little later, should a callback not come in time.
            curl_easy_setopt(h, CURLOPT_TIMEOUT_MS,
                             long(std::chrono::duration_cast<std::chrono::milliseconds>(left).count() + 1000));
        }
        t.wait.cancel = m_options.cancelled;
        t.wait.watch(h);

        const CURLcode rc = curl_easy_perform(h);
        spent += Clock::now() - began;
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
        result.status = t.status;
        result.content_type = t.content_type;
        const std::string essence = mime_essence(t.content_type);
        result.html = essence == "text/html" || essence == "application/xhtml+xml";
        if (t.wait.cancelled) {
            result.outcome = FetchOutcome::Stopped;
            return result;
        }
        if (t.wait.silent)
            t.stop = Transfer::Stop::Silent;
        switch (t.stop) {
        case Transfer::Stop::None:
            break;
        case Transfer::Stop::NotText:
            result.outcome = FetchOutcome::NotText;
            return result;
        case Transfer::Stop::Truncated:
            result.outcome = FetchOutcome::Fetched;
            result.body = std::move(t.body);
            result.truncated = true;
            return result;
        case Transfer::Stop::Status:
            throw fail("HTTP status " + std::to_string(t.status), Kind::Status, t.status);
        case Transfer::Stop::Silent:
            throw fail("timeout: no data for " + std::to_string(m_options.timeout_seconds) + " s", Kind::Network);
        case Transfer::Stop::RedirectTooLarge:
            throw fail("redirect larger than " + size_text(m_options.max_body_bytes), Kind::Content);
        }
        if (t.wait.late || (limited && rc == CURLE_OPERATION_TIMEDOUT && spent >= budget))
            throw too_slow();
        if (rc != CURLE_OK)
            throw transfer_failure(h, rc, t, errbuf, proxy.kind != ProxyEntry::None, m_options.timeout_seconds,
                                   result.requested);

        long code = 0;
        curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &code);
        result.status = code;
        if (is_redirect(code)) {
            // The Location as a browser resolves it against the address it came from; one that is
            // not an http(s) address by that reading is left to libcurl, whose error names it.
            std::string location;
            if (!t.location.empty()) {
                if (const std::optional<std::string> resolved = resolve(current, t.location))
                    location = *resolved;
            }
            if (location.empty()) {
                char* curl_location = nullptr;
                curl_easy_getinfo(h, CURLINFO_REDIRECT_URL, &curl_location);
                if (!curl_location)
                    throw fail("HTTP status " + std::to_string(code) + " without a Location", Kind::Redirects, code);
                location = curl_location;
            }
            if (redirects >= m_options.max_redirects)
                throw fail("more than " + std::to_string(m_options.max_redirects) + " redirects", Kind::Redirects,
                           code);
            // The scheme check of the next hop comes before the caller is asked about it.
            std::string next_scheme, next;
            try {
                parse_page_address(location, &next_scheme, &next);
            } catch (const sornex::Error& e) {
                throw fail(e.what(), Kind::Address);
            }
            // A loop ends where it comes back: no address is requested twice in one fetch.
            const HopDecision decision =
                std::find(result.requested.begin(), result.requested.end(), next) != result.requested.end()
                    ? HopDecision::AlreadyFetched
                : hop ? hop(next)
                      : HopDecision::Go;
            if (decision != HopDecision::Go) {
                result.outcome = decision == HopDecision::AlreadyFetched ? FetchOutcome::AlreadyFetched
                                 : decision == HopDecision::Refuse       ? FetchOutcome::Refused
                                                                         : FetchOutcome::Stopped;
                result.refused = next;
                return result;
            }
            // The next request goes to the address as resolved (libcurl's reading of it, `next`,
            // would drop an empty query, say); `next` names it to the caller and in the chain.
            current = location;
            continue;
        }
        if (code < 200 || code > 299)
            throw fail("HTTP status " + std::to_string(code), Kind::Status, code);
        result.outcome = FetchOutcome::Fetched;
        result.body = std::move(t.body);
        return result;
    }
}

WebPage fetch_page(WebFetcher& fetcher, const std::string& url, const ProxyEntry& proxy, const HopCheck& hop)
{
    WebPage page;
    page.fetch = fetcher.fetch(url, proxy, hop);
    if (page.fetch.outcome == FetchOutcome::Fetched) {
        text::DecodedPage decoded = text::decode_page(page.fetch.body, page.fetch.content_type);
        page.text = std::move(decoded.text);
        page.encoding = decoded.encoding;
    }
    return page;
}

} // namespace sornex::net
