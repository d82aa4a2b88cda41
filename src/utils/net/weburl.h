#pragma once
// Web addresses as the harvester's web task compares and follows them: references resolved
// against a page (RFC 3986 section 5, after the clean-up browsers do first), addresses in one
// normal form so that each page is fetched once per task, and the host tests of the politeness
// rules. Used by sornex::html::page_links and the web task.
//
// The normal form: scheme and host lower-case; the port dropped when it is the scheme's default
// (80 for http, 443 for https); an empty path made "/"; dot segments removed; the fragment
// dropped; path, query and user information as written except that space, control characters,
// '"', '<', '>', '`', '{', '}', '|', '^', '\' and bytes above 0x7E are percent-encoded (existing
// %XX escapes are kept as written; '@' is encoded in the user information); an empty query
// ("?") kept. A host outside ASCII is converted to its ASCII form (IDNA, UTS 46 non-transitional
// processing, by libidn2 as libcurl does), so that both spellings of one host compare equal.
//
// Only http and https addresses with a well-formed host are valid: registered names of letters,
// digits, '-' and '_' (labels of 1 to 63 characters, at most 253 in all, one final dot allowed),
// IPv4 addresses as four decimal numbers (a name whose last label is a number and that is not
// such an address is refused, as browsers would read it otherwise), IPv6 addresses in brackets
// (written in their shortest form, no zone), ports up to 65535. Anything else gives nothing.

#include <optional>
#include <string>
#include <string_view>

namespace sornex::net {

// The reference resolved against base, in normal form; nothing when the result is not a valid
// http(s) address. Before parsing, leading and trailing spaces and control characters are cut
// from both and tabs and line breaks inside removed. A reference with its own scheme stands
// alone; "http:x" against an http base is read as "x" (RFC 3986 5.2.2, the non-strict reading).
// An invalid base resolves only references that are absolute.
std::optional<std::string> resolve(std::string_view base, std::string_view reference);

// A base address normalised once, for resolving many references against it (the links of a
// page): Base(b).resolve(r) is resolve(b, r).
class Base final
{
public:
    explicit Base(std::string_view url);
    std::optional<std::string> resolve(std::string_view reference) const;
    // The base in normal form; nothing when it is not a valid address.
    const std::optional<std::string>& url() const { return m_url; }

private:
    std::optional<std::string> m_url;
};

// An absolute address (typed by a user, or the target of a redirect) in normal form; nothing
// when it is not a valid http(s) address.
std::optional<std::string> normalise(std::string_view url);

// The scheme of an address or reference as resolve reads it, lower-case; empty when it has none.
std::string scheme_of(std::string_view reference);

// The host of a valid address in normal form (an IPv6 address in brackets), without port or
// user information; empty when the address is not valid.
std::string host_of(std::string_view url);

// Whether host is site or a subdomain of it, label by label: "a.example.com" is in
// "example.com", "badexample.com" is not. Case and one final dot are ignored; IP addresses match
// only themselves.
bool same_site(std::string_view host, std::string_view site);

} // namespace sornex::net
