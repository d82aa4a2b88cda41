#include "crawl/isurl.h"

#include "utils/extract/regexpattern.h"

namespace crawl {
namespace {

// A typed web address: scheme, a domain name, "localhost" or four dotted numbers, an optional
// port, then nothing, "/", or "/" or "?" followed by non-space characters.
const char* const address_pattern =
    R"(^(?:http|ftp)s?://(?:(?:[A-Z0-9](?:[A-Z0-9-]{0,61}[A-Z0-9])?\.)+(?:[A-Z]{2,6}\.?|[A-Z0-9-]{2,}\.?)|)"
    R"(localhost|\d{1,3}\.\d{1,3}\.\d{1,3}\.\d{1,3})(?::\d+)?(?:/?|[/?]\S+)$)";

} // namespace

bool is_url(const std::string& text)
{
    static const sornex::extract::RegexPattern pattern(address_pattern, true);
    return pattern.search(text);
}

} // namespace crawl
