#pragma once
// Tells a typed web address apart from a keyword, for the seeding of a task.

#include <string>

namespace crawl {

// True when the whole text is an http(s)/ftp(s) address (ignore-case).
bool is_url(const std::string& text);

} // namespace crawl
