#pragma once
// The one place where libcurl is initialised and where TLS verification is configured, shared by
// the page fetcher (urlextract) and the version check (url2json).

typedef void CURL;

namespace sornex::net {

// Process-wide libcurl initialisation; safe to call from any thread, any number of times.
void global_init();

// Certificate and host-name verification against the system's trusted roots, for the server and
// for a TLS proxy alike. Like OpenSSL-based tools, an SSL_CERT_FILE environment variable names the
// CA bundle to trust instead of the system's default one.
void apply_tls(CURL* handle);

// Restricts a handle to http and https, for the first request and for any redirect.
void restrict_protocols(CURL* handle);

// Makes a handle ignore the proxy environment variables (http_proxy, https_proxy, all_proxy,
// no_proxy): without a proxy set on the handle it connects directly, and a proxy set on it is
// used for every host.
void ignore_environment_proxies(CURL* handle);

} // namespace sornex::net
