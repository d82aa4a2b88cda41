#pragma once
// Fetches a small text resource of the product's web service (the version check and the help
// documents feed). Unlike the page fetcher, requests carry only libcurl's default headers, set no
// time limit and never go through the user's proxy list.

#include <string>

#include <rapidjson/document.h>

namespace url2json {

// The whole response body of url_path as text. Redirects are followed; the server's certificate is
// verified. Throws sornex::Error when the transfer fails, when the final status is outside
// 200-299, or when the body is not valid UTF-8.
std::string url2string(const std::string& url_path);

// url2string followed by a JSON parse; a parse failure throws sornex::Error as well.
rapidjson::Document url2json(const std::string& url_path);

} // namespace url2json
