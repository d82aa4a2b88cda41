#include "utils/url2json.h"

#include <memory>

#include <curl/curl.h>

#include "utils/curlsetup.h"
#include "utils/jsoncodec.h"
#include "utils/trace.h"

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

// Strict UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no truncated sequence.
// Returns the offset of the first invalid byte, or npos.
size_t find_invalid_utf8(const std::string& text)
{
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const size_t size = text.size();
    size_t i = 0;
    while (i < size) {
        const unsigned char lead = bytes[i];
        if (lead < 0x80) {
            ++i;
            continue;
        }
        size_t length = 0;
        unsigned char low = 0x80;
        unsigned char high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            if (lead == 0xE0)
                low = 0xA0;
            else if (lead == 0xED)
                high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            if (lead == 0xF0)
                low = 0x90;
            else if (lead == 0xF4)
                high = 0x8F;
        } else {
            return i;
        }
        if (size - i < length)
            return i;
        if (bytes[i + 1] < low || bytes[i + 1] > high)
            return i;
        for (size_t k = 2; k < length; ++k) {
            if (bytes[i + k] < 0x80 || bytes[i + k] > 0xBF)
                return i;
        }
        i += length;
    }
    return std::string::npos;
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
    if (const size_t bad = find_invalid_utf8(body); bad != std::string::npos)
        throw sornex::Error(
            sornex::format("url2string: {}: body is not valid UTF-8 at byte {}", url_path, std::to_string(bad)));
    return body;
}

rapidjson::Document url2json(const std::string& url_path)
{
    return sornex::json::loads(url2string(url_path));
}

} // namespace url2json
