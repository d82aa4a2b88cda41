#include "utils/net/proxyentry.h"

#include <vector>

#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace sornex::net {
namespace {

bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

std::vector<std::string> split(std::string_view s, char sep)
{
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const std::size_t at = s.find(sep, from);
        out.emplace_back(s.substr(from, at == std::string_view::npos ? std::string_view::npos : at - from));
        if (at == std::string_view::npos)
            return out;
        from = at + 1;
    }
}

// A port written as a whole number (white space around it and a plus sign allowed).
bool parse_port(std::string_view text, long* port)
{
    const std::size_t b = text.find_first_not_of(" \t");
    text = b == std::string_view::npos ? std::string_view() : text.substr(b, text.find_last_not_of(" \t") - b + 1);
    if (!text.empty() && text[0] == '+')
        text.remove_prefix(1);
    if (text.empty() || text.size() > 9)
        return false;
    long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + (c - '0');
    }
    *port = value;
    return true;
}

} // namespace

ProxyEntry read_proxy_entry(std::string_view entry)
{
    ProxyEntry p;
    const std::string e = sornex::text::to_lower(entry);
    if (starts_with(e, "http://")) {
        p.kind = ProxyEntry::Http;
        p.rest = e.substr(7);
        p.console_line = "Proxy http: " + p.rest;
    } else if (starts_with(e, "https://")) {
        p.kind = ProxyEntry::Https;
        p.rest = e.substr(8);
        p.console_line = "Proxy https: " + p.rest;
    } else if (starts_with(e, "socks5://") || starts_with(e, "socks4://")) {
        const bool v5 = e[5] == '5';
        p.kind = v5 ? ProxyEntry::Socks5 : ProxyEntry::Socks4;
        const std::vector<std::string> pieces = split(std::string_view(e).substr(9), ':');
        p.console_line = std::string(v5 ? "Proxy socks5: " : "Proxy socks4: ") + sornex::list_repr(pieces);
        if (pieces.size() < 2) {
            p.error = "the SOCKS proxy entry names no port";
        } else if (!parse_port(pieces[1], &p.port)) {
            p.error = "the SOCKS proxy port is not a whole number: " + pieces[1];
        } else if (p.port < 1 || p.port > 65535) {
            p.error = "the SOCKS proxy port is out of range: " + pieces[1];
        } else if (pieces[0].empty() || pieces[0].find_first_of("@/?#[] \t\r\n") != std::string::npos) {
            p.error = "the SOCKS proxy host is not usable: " + pieces[0];
        } else {
            p.host = pieces[0];
        }
    }
    return p;
}

} // namespace sornex::net
