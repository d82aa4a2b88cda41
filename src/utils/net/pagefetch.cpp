#include "utils/net/pagefetch.h"

#include <chrono>
#include <cstring>
#include <memory>

#include <curl/curl.h>

#include "utils/base/trace.h"
#include "utils/net/curlsetup.h"
#include "utils/net/requestparts.h"
#include "utils/text/utf8text.h"

namespace sornex::net {
namespace {

using sornex::net::is_redirect;
using sornex::net::parse_page_address;
using sornex::net::set_proxy;
using sornex::net::UrlHandle;

using Clock = std::chrono::steady_clock;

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
    sornex::text::Validator validator;
    Stop stop = Stop::None;
    long status = 0;
    sornex::net::DataWait wait;

    explicit Transfer(int timeout) : wait(timeout) {}
};

size_t on_body(char* data, size_t size, size_t count, void* user)
{
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    t->wait.data_came();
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
    static_cast<Transfer*>(user)->wait.data_came();
    return size * count;
}

} // namespace

PageFetcher::PageFetcher(int timeout, std::string user_agent) : m_timeout(timeout), m_user_agent(std::move(user_agent))
{
    sornex::net::global_init();
    m_handle = curl_easy_init();
    if (!m_handle)
        throw sornex::Error("cannot create an HTTP client handle");
}

PageFetcher::~PageFetcher()
{
    curl_easy_cleanup(static_cast<CURL*>(m_handle));
}

std::string PageFetcher::fetch(const std::string& url, const ProxyEntry& proxy)
{
    CURL* h = static_cast<CURL*>(m_handle);
    std::string current = url;
    for (int redirects = 0;; ++redirects) {
        std::string scheme;
        UrlHandle address = parse_page_address(current, &scheme);

        curl_easy_reset(h); // keeps the connection, DNS and TLS session caches
        char errbuf[CURL_ERROR_SIZE] = {0};
        Transfer t(m_timeout);
        t.handle = h;
        set_hop_options(h, address.get(), m_user_agent.empty() ? sornex::net::default_user_agent : m_user_agent.c_str(),
                        m_timeout, errbuf, proxy, scheme);
        curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, curl_off_t(max_body));
        curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
        curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
        t.wait.watch(h);

        const CURLcode rc = curl_easy_perform(h);
        curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
        curl_easy_setopt(h, CURLOPT_CURLU, nullptr);
        if (t.wait.silent)
            t.stop = Transfer::Stop::Silent;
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
            throw sornex::Error("no data from the server for " + std::to_string(m_timeout) + " seconds");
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

} // namespace sornex::net
