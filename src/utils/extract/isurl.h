#pragma once
// Tells a typed web address apart from a keyword.

#include <string>

namespace isurl {

// True when the whole text is an http(s)/ftp(s) address (ignore-case).
bool is_url(const std::string& text);

} // namespace isurl
