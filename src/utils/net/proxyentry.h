#pragma once
// Proxy entries: one line of the user's proxy list read into what the page fetcher needs. Read by
// the extractor, which picks an entry for each page, and used by the fetcher at every hop.
//
// One entry of the list is chosen at random for each call and serves that call only, at every
// redirect hop anew (the page's scheme can change on the way):
// - "http://host:port": a plain-http page is requested from the proxy by its full address; an
//   https page goes through a CONNECT tunnel with TLS end to end. Without a port: 80.
// - "https://host:port": the same, except that a plain-http page is requested over TLS to the
//   proxy itself (verified like any server). The tunnel for an https page is plain TCP, as for
//   "http://". Without a port: 443.
// - "socks5://host:port", "socks4://host:port": the connection to the page's host is opened
//   through the proxy; the page's host name is resolved locally and the proxy gets the address
//   (SOCKS 4 can carry nothing else; both kinds behave alike). A missing or unreadable port fails
//   the call after the console line.
// - anything else: no proxy and no line.
// User names and passwords in an entry are never sent. Without a proxy from the list the page is
// fetched directly: the proxy environment variables (http_proxy, no_proxy, ...) are not used.

#include <string>
#include <string_view>

namespace sornex::net {

struct ProxyEntry
{
    enum Kind
    {
        None,
        Http,
        Https,
        Socks4,
        Socks5
    };
    Kind kind = None;
    std::string rest;         // Http, Https: what follows the scheme, lower-cased
    std::string host;         // Socks4, Socks5: the first piece
    long port = 0;            // Socks4, Socks5: the second piece as a number
    std::string console_line; // the line to write, empty for None
    std::string error;        // Socks4, Socks5: why the entry cannot be used (after its line)
};

// Reads one proxy entry (lower-cased first).
ProxyEntry read_proxy_entry(std::string_view entry);

} // namespace sornex::net
