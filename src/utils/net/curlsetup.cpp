#include "utils/net/curlsetup.h"

#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

namespace sornex::net {

void global_init()
{
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

void apply_tls(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY_SSL_VERIFYHOST, 2L);
    if (const char* bundle = std::getenv("SSL_CERT_FILE"); bundle && *bundle) {
        curl_easy_setopt(handle, CURLOPT_CAINFO, bundle);
        curl_easy_setopt(handle, CURLOPT_PROXY_CAINFO, bundle);
    }
}

void restrict_protocols(CURL* handle)
{
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
}

void ignore_environment_proxies(CURL* handle)
{
    // An empty proxy means "none" and stops libcurl from reading the proxy variables; an empty
    // exception list stops no_proxy from bypassing a proxy that the caller sets later.
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    curl_easy_setopt(handle, CURLOPT_NOPROXY, "");
}

} // namespace sornex::net
