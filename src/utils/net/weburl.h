#pragma once
// Web addresses as the harvester's web task compares and follows them, read as browsers read
// them (the WHATWG URL Standard's parser and serializer for the http and https schemes):
// references resolved against a page, addresses in one normal form so that each page is fetched
// once per task, and the host tests of the politeness rules. Used by sornex::html::page_links,
// the web task's rules, the politeness rules, the worker and the harvester's typed lines.
//
// This replaced resolution by RFC 3986 section 5 (the reading of Python's urllib.parse) on
// purpose: a browser reads "dir\file" as "dir/file", "%2e%2e" as "..", "///host/p" and
// "http:///host/p" as "http://host/p", "https:host" against an http page as "https://host/", and
// "0x7f.1" as 127.0.0.1, where RFC 3986 keeps, refuses or reads them otherwise; the addresses a
// task follows are the ones a browser would request.
//
// The normal form is the standard's serialization without the fragment: scheme and host
// lower-case; the port dropped when it is the scheme's default (80, 443); the path with every dot
// segment (".", "..", "%2e", ".%2E", ...) removed and backslashes read as slashes; path, query and
// user information percent-encoded with the standard's sets (path: controls, space, '"', '#',
// '<', '>', '?', '^', '`', '{', '}' and bytes above 0x7E; query: controls, space, '"', '#', '<',
// '>', '\'' and bytes above 0x7E; existing %XX escapes kept as written); an empty query ("?")
// kept. The query of a reference is written in the page's encoding: a character the encoding
// cannot hold is sent as "&#N;", percent-encoded, as browsers send it.
//
// Hosts: a name is percent-decoded and converted to ASCII by UTS 46 non-transitional processing
// (libidn2; an "xn--" label must decode), and refused when it holds a forbidden code point; a
// name whose last label is a number is an IPv4 address in any of the notations browsers read
// ("0x7f.1", "017700000001", "127.1", "2130706433", a final dot) and serialized dotted, or refused
// when it is not a valid one; an IPv6 address in brackets is written in its shortest form. Ports
// above 65535 are refused. Anything that is not an http(s) address gives nothing.
//
// Known differences from browsers, from libidn2 checking names against IDNA 2008 where UTS 46 is
// looser: a label outside ASCII with symbols IDNA 2008 disallows (U+2603) or with hyphens in its
// third and fourth places is refused.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace sornex::net {

struct ParsedUrl;

// The reference resolved against base, in normal form; nothing when the result is not a valid
// http(s) address. encoding: the label of the page's encoding, which writes the query.
std::optional<std::string> resolve(std::string_view base, std::string_view reference,
                                   std::string_view encoding = "UTF-8");

// A base address parsed once, for resolving many references against it (the links of a page):
// Base(b, e).resolve(r) is resolve(b, r, e).
class Base final
{
public:
    explicit Base(std::string_view url, std::string_view encoding = "UTF-8");
    std::optional<std::string> resolve(std::string_view reference) const;
    // The base in normal form; nothing when it is not a valid address.
    const std::optional<std::string>& url() const { return m_url; }

private:
    std::optional<std::string> m_url;
    std::shared_ptr<const ParsedUrl> m_parsed;
    int m_encoding; // a sornex::text::Encoding
};

// An absolute address (typed by a user, the target of a redirect, a robots.txt line's address) in
// normal form; nothing when it is not a valid http(s) address.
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
