// The address module (sornex::net). Input: a base address, a zero byte, a reference, and after a
// second zero byte (optional) an encoding label. Checks: no crash; the normal form is a fixed
// point (normalise of a normal form gives it back, so does resolving it against any base); a
// resolved address parses to itself; every result is printable ASCII without '#' or a backslash.

#include <string>

#include "fuzztarget.h"
#include "utils/net/weburl.h"

using namespace sornex_fuzz;

namespace {

void check_normal(const std::string& url)
{
    check(sornex::net::normalise(url) == url, "a normal form does not normalise to itself");
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        check(u > 0x20 && u < 0x7F && c != '#' && c != '\\', "a normal form holds a byte it may not");
    }
    check(!sornex::net::host_of(url).empty(), "a normal form has no host");
}

} // namespace

SORNEX_FUZZ_TARGET(weburl)
{
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::size_t zero = in.find('\0');
    const std::string_view base = in.substr(0, zero);
    std::string_view reference = zero == std::string_view::npos ? std::string_view() : in.substr(zero + 1);
    std::string_view encoding = "UTF-8";
    if (const std::size_t second = reference.find('\0'); second != std::string_view::npos) {
        encoding = reference.substr(second + 1);
        reference = reference.substr(0, second);
    }
    const std::optional<std::string> normal = sornex::net::normalise(base);
    if (normal)
        check_normal(*normal);
    const sornex::net::Base against(base, encoding);
    check(against.url() == normal, "Base and normalise disagree on the base");
    const std::optional<std::string> resolved = against.resolve(reference);
    check(resolved == sornex::net::resolve(base, reference, encoding), "Base and resolve disagree");
    if (resolved) {
        check_normal(*resolved);
        check(against.resolve(*resolved) == resolved, "an absolute address resolves otherwise than it reads");
    }
    return 0;
}
