#include "app/url2json.h"

#include <memory>

#include <curl/curl.h>

#include "utils/base/trace.h"
#include "utils/net/curlsetup.h"
#include "utils/text/jsonreader.h"
#include "utils/text/utf8text.h"

namespace url2json {
namespace {

// The same cap on redirects as the page fetcher.
constexpr long kMaxRedirects = 30;

struct HandleCloser
{
    void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};
using Handle = std::unique_ptr<CURL, HandleCloser>;

size_t append_body(char* data, size_t size, size_t count, void* userdata)
{
    auto* body = static_cast<std::string*>(userdata);
    body->append(data, size * count);
    return size * count;
}

} // namespace

std::string url2string(const std::string& url_path)
{
    sornex::net::global_init();
    // The handle is the connection: releasing it on every path closes the response.
    Handle handle(curl_easy_init());
    if (!handle)
        throw sornex::Error("url2string: cannot create a transfer handle");

    std::string body;
    char error_text[CURL_ERROR_SIZE] = {};
    CURL* h = handle.get();
    curl_easy_setopt(h, CURLOPT_URL, url_path.c_str());
    // Signals cannot interrupt a transfer that runs beside the GUI thread.
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h, CURLOPT_MAXREDIRS, kMaxRedirects);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &append_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &body);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error_text);
    sornex::net::restrict_protocols(h);
    sornex::net::apply_tls(h);

    const CURLcode rc = curl_easy_perform(h);
    if (rc != CURLE_OK) {
        const std::string detail = error_text[0] ? std::string(error_text) : std::string(curl_easy_strerror(rc));
        throw sornex::Error(sornex::format("url2string: {}: {}", url_path, detail));
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (status < 200 || status > 299)
        throw sornex::Error(sornex::format("url2string: {}: HTTP status {}", url_path, std::to_string(status)));
    if (const size_t bad = sornex::text::find_invalid(body); bad != std::string::npos)
        throw sornex::Error(
            sornex::format("url2string: {}: body is not valid UTF-8 at byte {}", url_path, std::to_string(bad)));
    return body;
}

rapidjson::Document url2json(const std::string& url_path)
{
    return sornex::text::json::loads(url2string(url_path));
}

} // namespace url2json
