#include "utils/net/weburl.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <arpa/inet.h>
#include <idn2.h>

namespace sornex::net {

namespace {

constexpr std::size_t npos = std::string_view::npos;

inline bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}
std::string lower(std::string_view s)
{
    std::string out(s);
    for (char& c : out)
        c = lower(c);
    return out;
}
bool starts_with(std::string_view s, std::string_view prefix)
{
    return s.substr(0, prefix.size()) == prefix;
}

// What browsers do to an address before parsing it: leading and trailing C0 controls and spaces
// cut, tabs and line breaks inside removed.
std::string preprocess(std::string_view s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20)
        --e;
    s = s.substr(b, e - b);
    if (s.find_first_of("\t\n\r") == npos)
        return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

// The length of the scheme that s begins with (the offset of its ':'), 0 when it has none: a
// letter, then letters, digits, '+', '-' or '.', up to the first ':'. Anything else before the
// first ':' makes the whole a relative path, as for browsers.
std::size_t scheme_length(std::string_view s)
{
    if (s.empty() || !is_alpha(s[0]))
        return 0;
    for (std::size_t i = 1; i < s.size(); ++i) {
        const char c = s[i];
        if (c == ':')
            return i;
        if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.')
            return 0;
    }
    return 0;
}

// The parts of a reference (RFC 3986 appendix B), the fragment left out.
struct Parts
{
    std::string scheme; // lower-case; empty: none
    bool has_authority = false;
    std::string_view authority;
    std::string_view path;
    bool has_query = false;
    std::string_view query;
};

Parts split(std::string_view s)
{
    Parts p;
    if (const std::size_t k = scheme_length(s)) {
        p.scheme = lower(s.substr(0, k));
        s.remove_prefix(k + 1);
    }
    s = s.substr(0, s.find('#'));
    if (starts_with(s, "//")) {
        s.remove_prefix(2);
        const std::size_t e = std::min(s.find_first_of("/?"), s.size());
        p.has_authority = true;
        p.authority = s.substr(0, e);
        s.remove_prefix(e);
    }
    const std::size_t q = s.find('?');
    p.path = s.substr(0, q);
    if (q != npos) {
        p.has_query = true;
        p.query = s.substr(q + 1);
    }
    return p;
}

// A segment that browsers read as "." or ".." whatever the spelling of its dots ("%2e", "%2E"):
// 1 or 2; else 0.
int dot_segment(std::string_view segment)
{
    int dots = 0;
    while (!segment.empty()) {
        if (segment.front() == '.') {
            segment.remove_prefix(1);
        } else if (segment.size() >= 3 && segment[0] == '%' && segment[1] == '2' &&
                   (segment[2] == 'e' || segment[2] == 'E')) {
            segment.remove_prefix(3);
        } else {
            return 0;
        }
        if (++dots > 2)
            return 0;
    }
    return dots;
}

// The path with every dot segment written with plain dots, so that one resource has one address
// and the server's reading of the path is the one compared (robots.txt among others).
std::string plain_dot_segments(std::string_view path)
{
    std::string out;
    out.reserve(path.size());
    std::size_t at = 0;
    while (at <= path.size()) {
        const std::size_t end = std::min(path.find('/', at), path.size());
        const std::string_view segment = path.substr(at, end - at);
        const int dots = segment.size() > 2 ? dot_segment(segment) : 0;
        out.append(dots == 1 ? std::string_view(".") : dots == 2 ? std::string_view("..") : segment);
        if (end < path.size())
            out += '/';
        at = end + 1;
    }
    return out;
}

// RFC 3986 section 5.2.4, with dots spelt "%2e" read as dots.
std::string remove_dot_segments(std::string_view raw)
{
    const bool encoded_dots = raw.find("%2") != npos;
    const std::string plain = encoded_dots ? plain_dot_segments(raw) : std::string();
    std::string_view in = encoded_dots ? std::string_view(plain) : raw;
    std::string out;
    out.reserve(in.size());
    const auto drop_last = [&out] {
        const std::size_t slash = out.rfind('/');
        out.erase(slash == npos ? 0 : slash);
    };
    while (!in.empty()) {
        if (starts_with(in, "../")) {
            in.remove_prefix(3);
        } else if (starts_with(in, "./")) {
            in.remove_prefix(2);
        } else if (starts_with(in, "/./")) {
            in.remove_prefix(2);
        } else if (in == "/.") {
            in = "/";
        } else if (starts_with(in, "/../")) {
            in.remove_prefix(3);
            drop_last();
        } else if (in == "/..") {
            in = "/";
            drop_last();
        } else if (in == "." || in == "..") {
            in = {};
        } else {
            const std::size_t e = std::min(in.find('/', 1), in.size());
            out.append(in.substr(0, e));
            in.remove_prefix(e);
        }
    }
    return out;
}

// The bytes that may not stand in an address: controls, space, '"', '<', '>', '`', '{', '}', '|',
// '^', '\\', and everything above 0x7E.
struct NotInUrl
{
    bool byte[256] = {};
    constexpr NotInUrl()
    {
        for (int c = 0; c < 256; ++c)
            byte[c] = c <= 0x20 || c >= 0x7F;
        for (const char c : std::string_view("\"<>`{}|^\\"))
            byte[static_cast<unsigned char>(c)] = true;
    }
};
constexpr NotInUrl not_in_url;

// Appends s with the bytes that may not stand in an address percent-encoded.
void append_encoded(std::string& out, std::string_view s, bool userinfo)
{
    static const char hex[] = "0123456789ABCDEF";
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        if (not_in_url.byte[u] || (userinfo && c == '@')) {
            out += '%';
            out += hex[u >> 4];
            out += hex[u & 15];
        } else {
            out += c;
        }
    }
}

// An IPv6 address, given without its brackets, in brackets and its shortest form (the longest run
// of two or more zero groups, the first of equals, written "::"; lower-case hex without leading
// zeros).
std::optional<std::string> ipv6(std::string_view text)
{
    if (text.empty() || text.size() > 45)
        return std::nullopt;
    char buf[46];
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = '\0';
    unsigned char a[16];
    if (::inet_pton(AF_INET6, buf, a) != 1)
        return std::nullopt;
    std::uint16_t g[8];
    for (int k = 0; k < 8; ++k)
        g[k] = std::uint16_t(a[2 * k] << 8 | a[2 * k + 1]);
    int best = -1;
    int best_len = 1;
    for (int k = 0; k < 8;) {
        int e = k;
        while (e < 8 && g[e] == 0)
            ++e;
        if (e - k > best_len) {
            best = k;
            best_len = e - k;
        }
        k = e == k ? k + 1 : e;
    }
    std::string out = "[";
    char part[8];
    for (int k = 0; k < 8; ++k) {
        if (k == best) {
            out += "::";
            k += best_len - 1;
            continue;
        }
        if (k > 0 && k != best + best_len)
            out += ':';
        std::snprintf(part, sizeof part, "%x", unsigned(g[k]));
        out += part;
    }
    return out + "]";
}

bool all_digits(std::string_view s)
{
    if (s.empty())
        return false;
    for (const char c : s) {
        if (!is_digit(c))
            return false;
    }
    return true;
}

// A registered name or IPv4 address in normal form; see the header for what is accepted.
std::optional<std::string> reg_name(std::string_view text)
{
    std::string host;
    bool ascii = true;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20)
            return std::nullopt;
        ascii = ascii && u < 0x80;
    }
    if (ascii) {
        host = lower(text);
    } else {
        char* out = nullptr;
        const std::string in(text);
        if (::idn2_to_ascii_8z(in.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
            return std::nullopt;
        host = lower(out);
        ::idn2_free(out);
    }
    std::string_view name = host;
    if (!name.empty() && name.back() == '.')
        name.remove_suffix(1);
    if (name.empty() || name.size() > 253)
        return std::nullopt;
    std::string_view last;
    int labels = 0;
    for (std::size_t b = 0; b <= name.size();) {
        const std::size_t e = std::min(name.find('.', b), name.size());
        const std::string_view label = name.substr(b, e - b);
        if (label.empty() || label.size() > 63)
            return std::nullopt;
        for (const char c : label) {
            if (!is_digit(c) && !(c >= 'a' && c <= 'z') && c != '-' && c != '_')
                return std::nullopt;
        }
        last = label;
        ++labels;
        b = e + 1;
    }
    // A name ending in a number is an IPv4 address to a browser (which also reads "127.1" or
    // "0x7f.0.0.1"): only the plain dotted form with four numbers up to 255 is taken.
    const bool numeric = all_digits(last) || (starts_with(last, "0x") &&
                                              last.find_first_not_of("0123456789abcdef", 2) == std::string_view::npos);
    if (numeric) {
        if (name.size() != host.size() || labels != 4)
            return std::nullopt;
        for (std::size_t b = 0; b <= name.size();) {
            const std::size_t e = std::min(name.find('.', b), name.size());
            const std::string_view part = name.substr(b, e - b);
            if (!all_digits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0') ||
                std::atoi(std::string(part).c_str()) > 255)
                return std::nullopt;
            b = e + 1;
        }
    }
    return host;
}

// The authority in normal form for scheme (http or https).
std::optional<std::string> authority(std::string_view text, std::string_view scheme)
{
    std::string out;
    const std::size_t at = text.rfind('@');
    std::string_view hostport = text;
    if (at != npos) {
        const std::string_view userinfo = text.substr(0, at);
        if (userinfo.find_first_of("[]") != npos)
            return std::nullopt; // brackets belong to an IPv6 host alone
        const std::size_t colon = userinfo.find(':');
        append_encoded(out, userinfo.substr(0, colon), true);
        if (colon != npos && colon + 1 < userinfo.size()) {
            out += ':';
            append_encoded(out, userinfo.substr(colon + 1), true);
        }
        if (!out.empty())
            out += '@';
        hostport = text.substr(at + 1);
    }
    std::optional<std::string> host;
    std::string_view port;
    if (starts_with(hostport, "[")) {
        const std::size_t close = hostport.find(']');
        if (close == npos)
            return std::nullopt;
        const std::string_view rest = hostport.substr(close + 1);
        if (!rest.empty() && rest[0] != ':')
            return std::nullopt;
        port = rest.substr(std::min<std::size_t>(1, rest.size()));
        host = ipv6(hostport.substr(1, close - 1));
    } else {
        const std::size_t colon = hostport.find(':');
        port = colon == npos ? std::string_view() : hostport.substr(colon + 1);
        host = reg_name(hostport.substr(0, colon));
    }
    if (!host)
        return std::nullopt;
    out += *host;
    if (!port.empty()) {
        if (!all_digits(port))
            return std::nullopt;
        const std::size_t digits = port.find_first_not_of('0');
        const std::string_view significant = digits == npos ? std::string_view("0") : port.substr(digits);
        if (significant.size() > 5)
            return std::nullopt;
        const long number = std::atol(std::string(significant).c_str());
        if (number > 65535)
            return std::nullopt;
        if (number != (scheme == "http" ? 80 : 443)) {
            out += ':';
            out += std::to_string(number);
        }
    }
    return out;
}

// The address made of its parts, in normal form; nothing when it is not a valid http(s) one.
// normal_authority: the authority comes from an address in normal form and is taken as it is.
std::optional<std::string> build(const std::string& scheme, std::string_view authority_text, bool normal_authority,
                                 std::string_view path, bool has_query, std::string_view query)
{
    if (scheme != "http" && scheme != "https")
        return std::nullopt;
    std::optional<std::string> auth =
        normal_authority ? std::optional<std::string>(authority_text) : authority(authority_text, scheme);
    if (!auth)
        return std::nullopt;
    std::string out;
    out.reserve(scheme.size() + 3 + auth->size() + path.size() + query.size() + 2);
    out.append(scheme).append("://").append(*auth);
    append_encoded(out, path.empty() ? std::string_view("/") : path, false);
    if (has_query) {
        out += '?';
        append_encoded(out, query, false);
    }
    return out;
}

// base: an address in normal form, or nothing.
std::optional<std::string> resolve_against(const std::optional<std::string>& base, std::string_view reference)
{
    const std::string ref = preprocess(reference);
    Parts r = split(ref);
    Parts b;
    if (base)
        b = split(*base);
    if (base && r.scheme == b.scheme && !r.has_authority)
        r.scheme.clear(); // "http:x" against an http base is the relative "x"
    if (!r.scheme.empty()) {
        if (!r.has_authority)
            return std::nullopt;
        return build(r.scheme, r.authority, false, remove_dot_segments(r.path), r.has_query, r.query);
    }
    if (!base)
        return std::nullopt;
    if (r.has_authority)
        return build(b.scheme, r.authority, false, remove_dot_segments(r.path), r.has_query, r.query);
    if (r.path.empty())
        return build(b.scheme, b.authority, true, b.path, r.has_query || b.has_query, r.has_query ? r.query : b.query);
    if (r.path[0] == '/')
        return build(b.scheme, b.authority, true, remove_dot_segments(r.path), r.has_query, r.query);
    // Merged with the base's path (never empty in normal form) up to its last '/'.
    std::string merged(b.path.substr(0, b.path.rfind('/') + 1));
    merged.append(r.path);
    return build(b.scheme, b.authority, true, remove_dot_segments(merged), r.has_query, r.query);
}

} // namespace

std::optional<std::string> resolve(std::string_view base, std::string_view reference)
{
    return resolve_against(normalise(base), reference);
}

Base::Base(std::string_view url) : m_url(normalise(url)) {}

std::optional<std::string> Base::resolve(std::string_view reference) const
{
    return resolve_against(m_url, reference);
}

std::optional<std::string> normalise(std::string_view url)
{
    return resolve_against(std::nullopt, url);
}

std::string scheme_of(std::string_view reference)
{
    const std::string ref = preprocess(reference);
    return lower(std::string_view(ref).substr(0, scheme_length(ref)));
}

std::string host_of(std::string_view url)
{
    const std::optional<std::string> n = normalise(url);
    if (!n)
        return std::string();
    std::string_view auth = *n;
    auth.remove_prefix(auth.find("://") + 3);
    auth = auth.substr(0, auth.find('/'));
    auth.remove_prefix(auth.rfind('@') == npos ? 0 : auth.rfind('@') + 1);
    if (starts_with(auth, "["))
        return std::string(auth.substr(0, auth.find(']') + 1));
    return std::string(auth.substr(0, auth.find(':')));
}

bool same_site(std::string_view host, std::string_view site)
{
    std::string h = lower(host);
    std::string s = lower(site);
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    if (h.empty() || s.empty())
        return false;
    if (h == s)
        return true;
    const auto is_ip = [](const std::string& x) {
        return x[0] == '[' || x.find_first_not_of("0123456789.") == std::string::npos;
    };
    return !is_ip(h) && !is_ip(s) && h.size() > s.size() && h[h.size() - s.size() - 1] == '.' &&
           h.compare(h.size() - s.size(), s.size(), s) == 0;
}

} // namespace sornex::net
