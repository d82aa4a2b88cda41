#pragma once
// Fetching one page for the extractor: a GET over http or https with libcurl, directly or through
// one proxy entry, following redirects itself so that the proxy's use and the scheme check are
// decided anew at every hop. Used by urlextract only.

#include <cstddef>
#include <string>

#include "utils/net/fetchlimits.h"
#include "utils/net/proxyentry.h"

namespace sornex::net {

class PageFetcher final
{
public:
    static constexpr int max_redirects = 30;
    static constexpr int wait_seconds = default_wait_seconds; // connecting, and every wait for data
    static constexpr std::size_t max_body = 64u << 20;        // bytes of one response body

    // timeout: seconds for connecting and for every wait for data; user_agent: empty for the
    // built-in one.
    explicit PageFetcher(int timeout = wait_seconds, std::string user_agent = std::string());
    ~PageFetcher();
    PageFetcher(const PageFetcher&) = delete;
    PageFetcher& operator=(const PageFetcher&) = delete;

    // The body of the final 2xx response, which is valid UTF-8. Throws sornex::Error on any
    // failure: an address that is not http or https (also after a redirect), connection, proxy or
    // TLS failures, 10 seconds without data, a final status outside 2xx, more than 30 redirects,
    // a body that is not UTF-8 or larger than 64 MiB (wait_seconds stands for the fetcher's timeout).
    std::string fetch(const std::string& url, const ProxyEntry& proxy);

private:
    int m_timeout;
    std::string m_user_agent;
    void* m_handle = nullptr; // CURL
};

} // namespace sornex::net
