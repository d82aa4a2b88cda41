#pragma once
// Fetching pages for the harvester's web tasks: a GET over http or https with libcurl, directly or
// through one proxy entry, following redirects hop by hop (so that the proxy's use and the scheme
// check are decided anew at every hop, and the caller sees and may refuse every hop), accepting
// every compression libcurl was built with, dropping responses that are not text right after their
// headers, and decoding pages as browsers do (text/charset). The desktop program keeps its own
// fetcher (net/pagefetch), which requires UTF-8.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "utils/base/trace.h"
#include "utils/net/fetchlimits.h"
#include "utils/net/proxyentry.h"
#include "utils/text/charset.h"

namespace sornex::net {

struct FetchOptions
{
    int timeout_seconds = default_wait_seconds; // connecting, and every wait for data
    // The whole fetch, every redirect hop from its connection to its last byte (the time spent
    // between two hops, waiting for the caller's leave, not counted); 0: no limit.
    double max_time_seconds = 0;
    std::string user_agent = default_user_agent();       // the desktop program's fetcher sends the same
    std::size_t max_body_bytes = default_max_body_bytes; // of the decompressed body; the rest is cut off
    int max_redirects = 30;
    // false: a 2xx body is read whatever its Content-Type.
    bool text_only = true;
    // Asked while a transfer runs (about once a second at least, and whenever data comes): true
    // aborts it, and the fetch ends as Stopped.
    std::function<bool()> cancelled;

    static std::string default_user_agent();
};

enum class FetchOutcome
{
    Fetched,        // a 2xx response with a text body
    NotText,        // a 2xx response whose Content-Type is not text: dropped after its headers
    AlreadyFetched, // the hop callback refused a redirect to an address fetched before, or the
                    // redirect led back to an address of this fetch
    Refused,        // the hop callback refused a redirect for another reason (HopDecision::Refuse)
    Stopped,        // cancelled() became true, or the hop callback said Stop
};

struct FetchResult
{
    FetchOutcome outcome = FetchOutcome::Fetched;
    std::string url;                    // the last address requested
    std::vector<std::string> requested; // every address requested, in order (url is the last)
    std::string refused;                // AlreadyFetched, Refused: the redirect target not requested
    long status = 0;                    // of the last response
    std::string content_type;           // its Content-Type as sent, empty when there was none
    bool html = false;                  // text/html or application/xhtml+xml
    std::string body;                   // Fetched: the decompressed body, at most max_body_bytes
    bool truncated = false;             // the body went on past max_body_bytes
};

// A failed fetch: a short reason a user understands ("HTTP status 404", "timeout: no data for
// 10 s", "connection refused", ...) and the addresses requested before it failed.
class FetchError : public sornex::Error
{
public:
    enum class Kind
    {
        Address,   // not an http(s) address that can be requested
        NoRequest, // no request could reach the server: unknown host, certificate not trusted, proxy
        Network,   // connecting, sending or receiving failed or took too long
        Status,    // an HTTP status outside 2xx (status holds it)
        Redirects, // too many redirects, or one without a Location
        Content,   // what came cannot be read: not HTTP, not decompressible, a redirect too large
    };
    FetchError(const std::string& reason, std::vector<std::string> requested, Kind kind = Kind::Network,
               long status = 0)
        : sornex::Error(reason), requested(std::move(requested)), kind(kind), status(status)
    {}
    std::vector<std::string> requested;
    Kind kind;
    long status;
};

// What the caller says of a redirect hop before it is requested.
enum class HopDecision
{
    Go,
    AlreadyFetched, // ends the fetch as AlreadyFetched
    Refuse,         // ends the fetch as Refused
    Stop,           // ends the fetch as Stopped
};

// Asked before every redirect hop with the absolute address it leads to (a hop back to an address
// of the same fetch ends it as AlreadyFetched without asking).
using HopCheck = std::function<HopDecision(const std::string& url)>;

// Whether a Content-Type names text worth reading: text/*, XML and JSON types (application/xml,
// application/xhtml+xml, any +xml or +json type, application/json), JavaScript
// (application/javascript, application/ecmascript, application/x-javascript). A missing or
// unreadable Content-Type counts as text.
bool is_text_content_type(const std::string& content_type);

class WebFetcher final
{
public:
    explicit WebFetcher(FetchOptions options = FetchOptions());
    ~WebFetcher();
    WebFetcher(const WebFetcher&) = delete;
    WebFetcher& operator=(const WebFetcher&) = delete;

    const FetchOptions& options() const { return m_options; }

    // Fetches url (http or https), following redirects itself. Throws FetchError on any failure:
    // an address that is not http or https (also after a redirect), connection, proxy or TLS
    // failures, timeout_seconds without data, max_time_seconds passed, a final status outside
    // 2xx, more than max_redirects redirects, a body that cannot be decompressed.
    FetchResult fetch(const std::string& url, const sornex::net::ProxyEntry& proxy, const HopCheck& hop = HopCheck());

private:
    FetchOptions m_options;
    void* m_handle = nullptr; // CURL
};

struct WebPage
{
    FetchResult fetch;           // body holds the bytes as sent (decompressed)
    std::string text;            // the body decoded to UTF-8; empty unless fetch.outcome is Fetched
    text::PageEncoding encoding; // the encoding used and where it came from
};

// fetch, then the body decoded as a browser would: its byte-order mark, the Content-Type's
// charset, the meta prescan of an HTML page, else UTF-8.
WebPage fetch_page(WebFetcher& fetcher, const std::string& url, const sornex::net::ProxyEntry& proxy,
                   const HopCheck& hop = HopCheck());

} // namespace sornex::net
