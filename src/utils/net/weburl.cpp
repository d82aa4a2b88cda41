/*
 * Parses, resolves and normalises http and https addresses as the URL standard's basic parser does
 * for these schemes, turning each result into one canonical string. Input first goes through
 * preprocess. parse then splits scheme, authority, path and query into a ParsedUrl whose parts are
 * already percent-encoded, with the host read by parse_host through its IPv6, IPv4 or IDNA branch,
 * and serialize joins the parts again. Base parses one base address once, holds it through a
 * shared pointer to a const ParsedUrl, and keeps the query encoding taken from a page's charset
 * label, so each reference is resolved against it without parsing the base again. Every other
 * scheme is refused, and same_site compares hosts by their dot-separated suffix.
 */
#include "utils/net/weburl.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

#include <idn2.h>

#include "utils/text/charset.h"

namespace sornex::net {

// One parsed http(s) address in its parts, each already in its serialized form.
struct ParsedUrl
{
    std::string scheme; // "http" or "https"
    std::string username;
    std::string password;
    std::string host; // a domain, a dotted IPv4 address, or an IPv6 address in brackets
    long port = -1;   // -1: none (the scheme's default is never kept)
    std::string path; // "/" + the segments joined with "/"; empty only while being built
    // Kept apart from query so that an address ending in a bare "?" keeps it: has_query true with
    // an empty query serializes with a trailing '?', while false writes no '?' at all.
    bool has_query = false;
    std::string query;
};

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
inline bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline int hex_value(char c)
{
    // Valid only for a character is_hex accepts: OR-ing 0x20 folds 'A'..'F' onto 'a'..'f', so 'C'
    // gives 12 just as 'c' does.
    return is_digit(c) ? c - '0' : (c | 0x20) - 'a' + 10;
}
inline char lower(char c)
{
    // ASCII-only folding that ignores the locale; bytes of UTF-8 sequences pass through unchanged.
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
    // substr clamps to the length of s, so a prefix longer than s simply compares unequal.
    return s.substr(0, prefix.size()) == prefix;
}
inline bool is_slash(char c)
{
    // A backslash counts as a slash, as it does in http and https addresses to a browser.
    return c == '/' || c == '\\';
}

// Leading and trailing C0 controls and spaces cut, tabs and line breaks inside removed, and the
// fragment dropped (it never reaches the normal form, and '#' ends every part before it).
std::string preprocess(std::string_view s)
{
    std::size_t b = 0;
    std::size_t e = s.size();
    while (b < e && static_cast<unsigned char>(s[b]) <= 0x20)
        ++b;
    while (e > b && static_cast<unsigned char>(s[e - 1]) <= 0x20)
        --e;
    s = s.substr(b, e - b);
    std::string out;
    out.reserve(s.size());
    for (const char c : s) {
        if (c == '#')
            break;
        if (c != '\t' && c != '\n' && c != '\r')
            out += c;
    }
    return out;
}

// The length of the scheme that s begins with (the offset of its ':'), 0 when it has none.
std::size_t scheme_length(std::string_view s)
{
    // The scheme must start with a letter and run only over letters, digits, '+', '-' and '.' up
    // to a ':'. "example.com/a" (no colon) and "a b:c" (a space) both give 0, so they are read as
    // relative references.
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

// The percent-encode sets of the address parts, as bit tables over ASCII; every byte above 0x7E
// is encoded in all of them.
struct EncodeSet
{
    // The constructor always sets entries 0..0x20 and 0x7F; extra adds the characters that the
    // part must also encode.
    bool byte[128] = {};
    constexpr EncodeSet(const char* extra)
    {
        for (int c = 0; c <= 0x20; ++c)
            byte[c] = true;
        byte[0x7F] = true;
        for (const char* p = extra; *p; ++p)
            byte[static_cast<unsigned char>(*p)] = true;
    }
    // Every non-ASCII byte is encoded, so UTF-8 text leaves as %XX triplets, e.g. U+00E9 as
    // %C3%A9.
    bool has(unsigned char u) const { return u >= 0x80 || byte[u]; }
};
constexpr EncodeSet query_set("\"#<>'"); // the special-query set
constexpr EncodeSet path_set("\"#<>?^`{}");
constexpr EncodeSet userinfo_set("\"#<>?^`{}/:;=@[\\]|");

const char hex_digits[] = "0123456789ABCDEF";

void append_encoded(std::string& out, std::string_view s, const EncodeSet& set)
{
    for (const char c : s) {
        const auto u = static_cast<unsigned char>(c);
        // Each such byte becomes '%' and two upper-case hex digits; an existing "%41" is kept as
        // it is because '%' is in none of the sets.
        if (set.has(u)) {
            out += '%';
            out += hex_digits[u >> 4];
            out += hex_digits[u & 15];
        } else {
            out += c;
        }
    }
}

// The query written in the page's encoding: characters the encoding has no bytes for become
// "&#N;" (percent-encoded), as browsers send them.
void append_query(std::string& out, std::string_view query, text::Encoding encoding)
{
    // UTF-8 input needs no re-encoding: its bytes are already the ones to send.
    if (encoding == text::Encoding::Utf8) {
        append_encoded(out, query, query_set);
        return;
    }
    std::size_t i = 0;
    std::string bytes;
    while (i < query.size()) {
        const auto u = static_cast<unsigned char>(query[i]);
        if (u < 0x80) {
            append_encoded(out, query.substr(i, 1), query_set);
            ++i;
            continue;
        }
        // One UTF-8 sequence; a malformed one stands for U+FFFD.
        const std::size_t len = u >= 0xF0 ? 4 : u >= 0xE0 ? 3 : u >= 0xC0 ? 2 : 1;
        char32_t cp = 0xFFFD;
        if (len > 1 && i + len <= query.size()) {
            // The lead byte keeps its low bits through the mask 0x3F >> (len - 1), which is 0x1F
            // for 2 bytes, 0x0F for 3 and 0x07 for 4; each continuation byte then adds 6 bits.
            char32_t v = u & (0x3F >> (len - 1));
            bool ok = true;
            for (std::size_t k = 1; k < len; ++k) {
                const auto t = static_cast<unsigned char>(query[i + k]);
                ok = ok && (t & 0xC0) == 0x80;
                v = (v << 6) | (t & 0x3F);
            }
            if (ok)
                cp = v;
        }
        // With enough bytes left the whole sequence is skipped, even when a continuation byte was
        // bad; near the end of the query only the lead byte is skipped.
        i += len > 1 && i + len <= query.size() ? len : 1;
        bytes.clear();
        if (text::encode_code_point(encoding, cp, bytes)) {
            append_encoded(out, bytes, query_set);
        } else {
            // A character the encoding cannot write is sent as its decimal numeric reference,
            // percent-encoded: U+20AC gives %26%238364%3B.
            out += "%26%23";
            out += std::to_string(std::uint32_t(cp));
            out += "%3B";
        }
    }
}

// An IPv6 address without its brackets, serialized in brackets: the first longest run of two or
// more zero pieces written "::", lower-case hex without leading zeros.
std::optional<std::string> ipv6(std::string_view in)
{
    std::uint16_t address[8] = {};
    int piece = 0;
    int compress = -1;
    std::size_t p = 0;
    const std::size_t n = in.size();
    const auto at = [&](std::size_t k) { return k < n ? in[k] : '\0'; };
    // A leading "::" counts the first zero piece and sets compress to piece 1; a single leading
    // ':' fails.
    if (at(p) == ':') {
        if (at(p + 1) != ':')
            return std::nullopt;
        p += 2;
        compress = ++piece;
    }
    while (p < n) {
        if (piece == 8)
            return std::nullopt;
        // A ':' seen here is the second colon of a "::", because the colon after a piece is
        // consumed below; a second "::" fails.
        if (at(p) == ':') {
            if (compress != -1)
                return std::nullopt;
            ++p;
            // compress lands one past a zero piece that is already counted: for "1::2" it is 2,
            // with piece 1 left zero.
            compress = ++piece;
            continue;
        }
        unsigned value = 0;
        int length = 0;
        // At most four hex digits go into one piece; a fifth is not consumed and then fails as an
        // unexpected character.
        while (length < 4 && p < n && is_hex(in[p])) {
            value = value * 16 + unsigned(hex_value(in[p]));
            ++p;
            ++length;
        }
        // A '.' after the digits means an embedded IPv4 address: those digits are read again as
        // decimal, and the address must start at piece 6 or earlier, filling two pieces.
        if (at(p) == '.') {
            if (length == 0)
                return std::nullopt;
            p -= std::size_t(length);
            if (piece > 6)
                return std::nullopt;
            int numbers_seen = 0;
            while (p < n) {
                int ipv4_piece = -1;
                if (numbers_seen > 0) {
                    if (in[p] == '.' && numbers_seen < 4)
                        ++p;
                    else
                        return std::nullopt;
                }
                if (!is_digit(at(p)))
                    return std::nullopt;
                while (is_digit(at(p))) {
                    const int number = in[p] - '0';
                    // A number may not have a leading zero: "01" fails, while a lone "0" is
                    // allowed.
                    if (ipv4_piece == -1)
                        ipv4_piece = number;
                    else if (ipv4_piece == 0)
                        return std::nullopt;
                    else
                        ipv4_piece = ipv4_piece * 10 + number;
                    if (ipv4_piece > 255)
                        return std::nullopt;
                    ++p;
                }
                // Two decimal octets make one 16-bit piece, so 1.2 gives 0x0102; piece advances
                // after the second and the fourth number.
                address[piece] = std::uint16_t(address[piece] * 0x100 + ipv4_piece);
                ++numbers_seen;
                if (numbers_seen == 2 || numbers_seen == 4)
                    ++piece;
            }
            if (numbers_seen != 4)
                return std::nullopt;
            break;
        }
        // The ':' after a piece is consumed here. A ':' that ends the input fails, and so does any
        // other character.
        if (at(p) == ':') {
            ++p;
            if (p >= n)
                return std::nullopt;
        } else if (p < n) {
            return std::nullopt;
        }
        address[piece++] = std::uint16_t(value);
    }
    // The pieces written after compress move to the end of the eight: for "1::2" the value of
    // piece 2 swaps into slot 7, giving 1,0,0,0,0,0,0,2.
    if (compress != -1) {
        int swaps = piece - compress;
        piece = 7;
        while (piece != 0 && swaps > 0) {
            std::swap(address[piece], address[compress + swaps - 1]);
            --piece;
            --swaps;
        }
    } else if (piece != 8) {
        // Without "::", all eight pieces must be written.
        return std::nullopt;
    }
    int best = -1;
    // best_len starts at 1, so only a run of two or more zero pieces is compressed. The first
    // longest run wins because a later run must be strictly longer to replace it.
    int best_len = 1;
    for (int k = 0; k < 8;) {
        int e = k;
        while (e < 8 && address[e] == 0)
            ++e;
        if (e - k > best_len) {
            best = k;
            best_len = e - k;
        }
        k = e == k ? k + 1 : e;
    }
    std::string out = "[";
    char part[8];
    bool ignore0 = false;
    for (int k = 0; k < 8; ++k) {
        if (ignore0 && address[k] == 0)
            continue;
        ignore0 = false;
        // Entering the chosen run writes one ':' (two when it starts the address) and skips its
        // zeros; the piece before has written its own ':', which gives "1::2" and "::1".
        if (k == best) {
            out += k == 0 ? "::" : ":";
            ignore0 = true;
            continue;
        }
        // Lower-case hex without leading zeros; part holds at most four digits and the terminator.
        std::snprintf(part, sizeof part, "%x", unsigned(address[k]));
        out += part;
        if (k != 7)
            out += ':';
    }
    return out + "]";
}

// One part of an IPv4 address in decimal, octal ("0" first) or hex ("0x" first); nothing when it
// is not a number. Values past 2^32 are capped (they are refused anyway).
std::optional<std::uint64_t> ipv4_number(std::string_view s)
{
    if (s.empty())
        return std::nullopt;
    int radix = 10;
    // "0x" alone leaves nothing after the prefix and reads as 0. A leading zero before other
    // digits means octal, so "010" is 8 and "08" is not a number.
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (s.size() >= 2 && s[0] == '0') {
        radix = 8;
        s.remove_prefix(1);
    }
    std::uint64_t value = 0;
    for (const char c : s) {
        int d;
        if (radix == 16 && is_hex(c))
            d = hex_value(c);
        else if (is_digit(c) && c - '0' < radix)
            d = c - '0';
        else
            return std::nullopt;
        value = value * std::uint64_t(radix) + std::uint64_t(d);
        // The cap keeps value * 16 far below 2^64, and any capped value is past 2^32, so the limit
        // in ipv4 refuses it.
        if (value > (std::uint64_t(1) << 40))
            value = std::uint64_t(1) << 40;
    }
    return value;
}

std::vector<std::string_view> split_dots(std::string_view s)
{
    std::vector<std::string_view> parts;
    std::size_t b = 0;
    for (;;) {
        const std::size_t e = s.find('.', b);
        // Empty labels are kept, so "a..b." gives a, an empty label, b, and another empty label.
        parts.push_back(s.substr(b, e == npos ? npos : e - b));
        if (e == npos)
            return parts;
        b = e + 1;
    }
}

// Whether a domain's last label (one final dot aside) is a number, which makes the whole an IPv4
// address to a browser.
bool ends_in_number(std::string_view domain)
{
    std::vector<std::string_view> parts = split_dots(domain);
    // One trailing dot is ignored, so "1.2.3.4." is still read as an IPv4 address.
    if (parts.back().empty()) {
        if (parts.size() == 1)
            return false;
        parts.pop_back();
    }
    const std::string_view last = parts.back();
    // An all-digit last label counts even when it is no valid number, such as "08", so ipv4 then
    // refuses the whole host rather than keeping it as a domain.
    if (!last.empty() && last.find_first_not_of("0123456789") == npos)
        return true;
    return ipv4_number(last).has_value();
}

std::optional<std::string> ipv4(std::string_view domain)
{
    std::vector<std::string_view> parts = split_dots(domain);
    if (parts.back().empty() && parts.size() > 1)
        parts.pop_back();
    // At most four parts. The last part fills all the bytes the others leave: "0x7f.1" gives 127
    // and 1, the 1 must be below 2^24, and the result is 127.0.0.1.
    if (parts.size() > 4)
        return std::nullopt;
    std::vector<std::uint64_t> numbers;
    for (const std::string_view part : parts) {
        const std::optional<std::uint64_t> n = ipv4_number(part);
        if (!n)
            return std::nullopt;
        numbers.push_back(*n);
    }
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k) {
        if (numbers[k] > 255)
            return std::nullopt;
    }
    // For n numbers the last must fit in 5 - n bytes: a single number may go up to 2^32 - 1, while
    // with four numbers each is at most 255.
    const std::uint64_t limit = std::uint64_t(1) << (8 * (5 - numbers.size()));
    if (numbers.back() >= limit)
        return std::nullopt;
    std::uint64_t address = numbers.back();
    for (std::size_t k = 0; k + 1 < numbers.size(); ++k)
        address += numbers[k] << (8 * (3 - k));
    char out[16];
    std::snprintf(out, sizeof out, "%u.%u.%u.%u", unsigned(address >> 24 & 255), unsigned(address >> 16 & 255),
                  unsigned(address >> 8 & 255), unsigned(address & 255));
    return std::string(out);
}

bool forbidden_in_domain(unsigned char u)
{
    // Code points refused in a domain after ASCII conversion; '%' is among them, so a host that
    // still holds a '%' after decoding fails.
    return u <= 0x20 || u == 0x7F || std::strchr("#%/:<>?@[\\]^|", u) != nullptr;
}

// A domain (percent-decoded UTF-8) in ASCII: UTS 46 non-transitional processing by libidn2 for a
// name outside ASCII or with an "xn--" label (which must decode), lower-case ASCII otherwise.
std::optional<std::string> domain_to_ascii(const std::string& domain)
{
    bool ascii = true;
    for (const char c : domain)
        ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    std::string out;
    if (ascii) {
        // A pure-ASCII name is only lower-cased, but each "xn--" label still goes through libidn2
        // so that a punycode label that does not decode refuses the host; the converted text
        // itself is discarded.
        out = lower(domain);
        for (const std::string_view label : split_dots(out)) {
            if (!starts_with(label, "xn--"))
                continue;
            char* checked = nullptr;
            const std::string l(label);
            const int rc = ::idn2_to_ascii_8z(l.c_str(), &checked, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
            ::idn2_free(checked);
            if (rc != IDN2_OK)
                return std::nullopt;
        }
    } else {
        char* converted = nullptr;
        // A name with non-ASCII code points is mapped and converted to punycode; any libidn2 error
        // refuses the host.
        if (::idn2_to_ascii_8z(domain.c_str(), &converted, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL) != IDN2_OK)
            return std::nullopt;
        out = lower(converted);
        ::idn2_free(converted);
    }
    if (out.empty())
        return std::nullopt;
    for (const char c : out) {
        if (forbidden_in_domain(static_cast<unsigned char>(c)))
            return std::nullopt;
    }
    return out;
}

// The host of a special address in its serialized form.
std::optional<std::string> parse_host(std::string_view in)
{
    if (!in.empty() && in[0] == '[') {
        if (in.back() != ']')
            return std::nullopt;
        // The brackets are stripped for parsing and written back by ipv6, which refuses an empty
        // or malformed address.
        return ipv6(in.substr(1, in.size() - 2));
    }
    std::string decoded;
    decoded.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        // A '%' followed by two hex digits is decoded before domain processing, so "ex%41mple.com"
        // becomes example.com; any other '%' is kept and refused later.
        if (in[i] == '%' && i + 2 < in.size() + 0 && is_hex(in[i + 1]) && is_hex(in[i + 2])) {
            decoded += char(hex_value(in[i + 1]) * 16 + hex_value(in[i + 2]));
            i += 2;
        } else {
            decoded += in[i];
        }
    }
    std::optional<std::string> domain = domain_to_ascii(decoded);
    if (!domain)
        return std::nullopt;
    if (ends_in_number(*domain))
        return ipv4(*domain);
    return domain;
}

bool is_single_dot(std::string_view s)
{
    // Either "." or its encoded form %2e in either case, because the check runs after path
    // encoding.
    return s == "." || (s.size() == 3 && s[0] == '%' && s[1] == '2' && (s[2] == 'e' || s[2] == 'E'));
}
bool is_double_dot(std::string_view s)
{
    const auto dot_at = [&s](std::size_t& k) {
        if (k < s.size() && s[k] == '.') {
            ++k;
            return true;
        }
        // Each of the two dots may be '.' or %2e, so ".%2E" and "%2e%2e" count as "..".
        if (k + 2 < s.size() + 0 && s[k] == '%' && s[k + 1] == '2' && (s[k + 2] == 'e' || s[k + 2] == 'E')) {
            k += 3;
            return true;
        }
        return false;
    };
    std::size_t k = 0;
    return dot_at(k) && dot_at(k) && k == s.size();
}

void shorten(std::string& path)
{
    const std::size_t slash = path.rfind('/');
    // Cuts from the last '/' on, removing the final segment together with its slash: "/a/b"
    // becomes "/a", and "/a" becomes empty.
    path.erase(slash == npos ? 0 : slash);
}

// The path state from s onwards: segments appended to url.path, then the query.
void parse_path(std::string_view s, ParsedUrl& url, text::Encoding encoding)
{
    std::string segment;
    std::size_t i = 0;
    for (;;) {
        // A backslash also ends a segment; '?' ends the path and starts the query.
        const std::size_t e = std::min(s.find_first_of("/\\?", i), s.size());
        segment.clear();
        append_encoded(segment, s.substr(i, e - i), path_set);
        const bool slash = e < s.size() && is_slash(s[e]);
        // The dot checks run on the encoded segment so that encoded dots match. ".." removes the
        // previous segment, and as the last segment it leaves a trailing slash: "a/b/.." gives
        // "/a/", while "a/../b" gives "/b".
        if (is_double_dot(segment)) {
            shorten(url.path);
            if (!slash)
                url.path += '/';
        } else if (is_single_dot(segment)) {
            if (!slash)
                url.path += '/';
        } else {
            // Every other segment, empty ones included, adds '/' and itself, so an input with no
            // segments at all still yields the path "/".
            url.path += '/';
            url.path += segment;
        }
        if (!slash) {
            if (e < s.size()) { // '?'
                url.has_query = true;
                url.query.clear();
                // The query runs to the end of the input, slashes and further '?' included, since
                // the fragment was already cut off.
                append_query(url.query, s.substr(e + 1), encoding);
            }
            return;
        }
        i = e + 1;
    }
}

bool parse_authority_and_rest(std::string_view s, ParsedUrl& url, text::Encoding encoding)
{
    // After any number of slashes (the special authority states).
    std::size_t i = 0;
    while (i < s.size() && is_slash(s[i]))
        ++i;
    s.remove_prefix(i);
    const std::size_t end = std::min(s.find_first_of("/\\?"), s.size());
    std::string_view authority = s.substr(0, end);
    // The last '@' ends the userinfo, so "a@b@host" has the user "a%40b"; the password starts
    // after the first ':' in the userinfo.
    const std::size_t at = authority.rfind('@');
    if (at != npos) {
        const std::string_view userinfo = authority.substr(0, at);
        const std::size_t colon = userinfo.find(':');
        url.username.clear();
        url.password.clear();
        append_encoded(url.username, userinfo.substr(0, colon), userinfo_set);
        if (colon != npos)
            append_encoded(url.password, userinfo.substr(colon + 1), userinfo_set);
        authority.remove_prefix(at + 1);
        // An '@' with nothing after it leaves no host and fails.
        if (authority.empty())
            return false;
    }
    // The host ends at the first ':' outside brackets.
    bool brackets = false;
    std::size_t colon = npos;
    // Colons inside brackets belong to an IPv6 host, so only a later ':' starts the port.
    for (std::size_t k = 0; k < authority.size(); ++k) {
        const char c = authority[k];
        if (c == '[')
            brackets = true;
        else if (c == ']')
            brackets = false;
        else if (c == ':' && !brackets) {
            colon = k;
            break;
        }
    }
    const std::string_view host_text = authority.substr(0, colon);
    if (host_text.empty())
        return false;
    std::optional<std::string> host = parse_host(host_text);
    if (!host)
        return false;
    url.host = std::move(*host);
    url.port = -1;
    if (colon != npos) {
        const std::string_view port = authority.substr(colon + 1);
        // The port must be all digits; an empty port after ':' is allowed and means none.
        if (port.find_first_not_of("0123456789") != npos)
            return false;
        if (!port.empty()) {
            long value = 0;
            for (const char c : port) {
                value = value * 10 + (c - '0');
                // The limit is checked after every digit, so a long digit string cannot overflow
                // long.
                if (value > 65535)
                    return false;
            }
            if (value != (url.scheme == "http" ? 80 : 443))
                url.port = value;
        }
    }
    url.path.clear();
    url.has_query = false;
    url.query.clear();
    // One slash after the authority is consumed here because parse_path writes its own '/' before
    // every segment; "//h" alone gets the path "/".
    std::string_view rest = s.substr(end);
    if (!rest.empty() && is_slash(rest[0]))
        rest.remove_prefix(1);
    parse_path(rest, url, encoding);
    return true;
}

// The standard's basic parser for http(s) addresses, the input already preprocessed.
std::optional<ParsedUrl> parse(std::string_view s, const ParsedUrl* base, text::Encoding encoding)
{
    ParsedUrl url;
    if (const std::size_t k = scheme_length(s)) {
        url.scheme = lower(s.substr(0, k));
        if (url.scheme != "http" && url.scheme != "https")
            return std::nullopt;
        s.remove_prefix(k + 1);
        if (!(base && base->scheme == url.scheme) || starts_with(s, "//")) {
            if (!parse_authority_and_rest(s, url, encoding))
                return std::nullopt;
            return url;
        }
    } else {
        // A reference without a scheme needs a base; without one, or with a base that failed to
        // parse, it fails.
        if (!base)
            return std::nullopt;
        url.scheme = base->scheme;
    }
    // Relative to base, of the same scheme.
    if (!s.empty() && is_slash(s[0])) {
        if (s.size() > 1 && is_slash(s[1])) {
            // Two slashes or backslashes begin a new authority that keeps only the base's scheme.
            if (!parse_authority_and_rest(s.substr(2), url, encoding))
                return std::nullopt;
            return url;
        }
        // A single slash keeps the base's userinfo, host and port and replaces the path and the
        // query.
        url.username = base->username;
        url.password = base->password;
        url.host = base->host;
        url.port = base->port;
        parse_path(s.substr(1), url, encoding);
        return url;
    }
    url.username = base->username;
    url.password = base->password;
    url.host = base->host;
    url.port = base->port;
    url.path = base->path;
    // A reference that holds nothing after preprocessing, such as one that was only a fragment,
    // gives the base itself with its query.
    if (s.empty()) {
        url.has_query = base->has_query;
        url.query = base->query;
        return url;
    }
    if (s[0] == '?') {
        url.has_query = true;
        // Only the query changes; the base's path stays as it is.
        append_query(url.query, s.substr(1), encoding);
        return url;
    }
    // A relative path replaces the base's last segment: "c" against /a/b gives /a/c, and against
    // /a/ it gives /a/c as well.
    shorten(url.path);
    parse_path(s, url, encoding);
    return url;
}

std::string serialize(const ParsedUrl& url)
{
    std::string out;
    out.reserve(url.scheme.size() + url.host.size() + url.path.size() + url.query.size() + url.username.size() +
                url.password.size() + 12);
    out.append(url.scheme).append("://");
    // Userinfo is written when either part is set; a password with no characters drops its ':'.
    if (!url.username.empty() || !url.password.empty()) {
        out += url.username;
        if (!url.password.empty())
            out.append(":").append(url.password);
        out += '@';
    }
    out += url.host;
    if (url.port >= 0)
        out.append(":").append(std::to_string(url.port));
    out += url.path;
    if (url.has_query)
        out.append("?").append(url.query);
    return out;
}

text::Encoding query_encoding(std::string_view name)
{
    const std::optional<text::Encoding> e = text::encoding_for_label(name);
    // A label that encoding_for_label does not recognise falls back to UTF-8; a recognised one
    // goes through text::output_encoding.
    return e ? text::output_encoding(*e) : text::Encoding::Utf8;
}

} // namespace

std::optional<std::string> resolve(std::string_view base, std::string_view reference, std::string_view encoding)
{
    // A one-off Base: the base is parsed again on every call, so resolving many references against
    // one base costs less through a kept Base.
    return Base(base, encoding).resolve(reference);
}

Base::Base(std::string_view url, std::string_view encoding) : m_encoding(int(query_encoding(encoding)))
{
    // A base that fails to parse leaves m_parsed null, and after that only references carrying
    // their own http or https scheme resolve.
    std::optional<ParsedUrl> parsed = parse(preprocess(url), nullptr, text::Encoding(m_encoding));
    if (parsed) {
        m_url = serialize(*parsed);
        m_parsed = std::make_shared<const ParsedUrl>(std::move(*parsed));
    }
}

std::optional<std::string> Base::resolve(std::string_view reference) const
{
    // The encoding matters only for query characters outside ASCII.
    std::optional<ParsedUrl> parsed = parse(preprocess(reference), m_parsed.get(), text::Encoding(m_encoding));
    if (!parsed)
        return std::nullopt;
    return serialize(*parsed);
}

std::optional<std::string> normalise(std::string_view url)
{
    // Accepts only absolute addresses; the query is kept in UTF-8.
    std::optional<ParsedUrl> parsed = parse(preprocess(url), nullptr, text::Encoding::Utf8);
    if (!parsed)
        return std::nullopt;
    return serialize(*parsed);
}

std::string scheme_of(std::string_view reference)
{
    const std::string ref = preprocess(reference);
    // Returns any scheme in lower case, not just http and https; a reference without one gives an
    // empty string.
    return lower(std::string_view(ref).substr(0, scheme_length(ref)));
}

std::string host_of(std::string_view url)
{
    std::optional<ParsedUrl> parsed = parse(preprocess(url), nullptr, text::Encoding::Utf8);
    // The host in its serialized form, bracketed for IPv6, or empty when the address does not
    // parse.
    return parsed ? parsed->host : std::string();
}

bool same_site(std::string_view host, std::string_view site)
{
    std::string h = lower(host);
    std::string s = lower(site);
    // One trailing dot is ignored on each side, so "example.org." matches "example.org".
    if (!h.empty() && h.back() == '.')
        h.pop_back();
    if (!s.empty() && s.back() == '.')
        s.pop_back();
    if (h.empty() || s.empty())
        return false;
    if (h == s)
        return true;
    const auto is_ip = [](const std::string& x) {
        // A bracketed host or one of digits and dots is an address, which matches only when equal;
        // x is never empty here because of the check above.
        return x[0] == '[' || x.find_first_not_of("0123456789.") == std::string::npos;
    };
    // A suffix match needs a dot just before the suffix: "a.example.org" lies within
    // "example.org", while "badexample.org" does not.
    return !is_ip(h) && !is_ip(s) && h.size() > s.size() && h[h.size() - s.size() - 1] == '.' &&
           h.compare(h.size() - s.size(), s.size(), s) == 0;
}

} // namespace sornex::net
