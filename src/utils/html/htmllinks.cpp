#include "utils/html/htmllinks.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <unordered_set>

#include "utils/net/weburl.h"
#include "utils/text/utf8text.h"

namespace sornex::html {

namespace {

constexpr std::size_t npos = std::string_view::npos;

struct NamedReference
{
    std::string_view name; // as written after '&', with the ';' where the table has one
    std::string_view value;
};

constexpr NamedReference named_references[] = {
#include "utils/html/htmlentities.inc"
};

// The longest name without ';' (the legacy ones that the standard also reads without it).
constexpr std::size_t longest_legacy_name()
{
    std::size_t longest = 0;
    for (const NamedReference& r : named_references) {
        if (r.name.back() != ';')
            longest = std::max(longest, r.name.size());
    }
    return longest;
}
constexpr std::size_t legacy_max = longest_legacy_name();

const NamedReference* find_named(std::string_view name)
{
    const auto* end = std::end(named_references);
    const auto* it = std::lower_bound(std::begin(named_references), end, name,
                                      [](const NamedReference& r, std::string_view n) { return r.name < n; });
    return it != end && it->name == name ? it : nullptr;
}

inline bool is_space(char c)
{
    // The tokenizer's white space, with CR, which the input stream's preprocessing turns into LF.
    return c == ' ' || c == '\n' || c == '\t' || c == '\f' || c == '\r';
}
inline bool is_alpha(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
inline bool is_digit(char c)
{
    return c >= '0' && c <= '9';
}
inline bool is_alnum(char c)
{
    return is_alpha(c) || is_digit(c);
}
inline bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
inline char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c + 32) : c;
}
// a equals lower_b, which is lower-case, in ASCII case-insensitive comparison.
bool iequals(std::string_view a, std::string_view lower_b)
{
    if (a.size() != lower_b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lower(a[i]) != lower_b[i])
            return false;
    }
    return true;
}

// What the tokenizer's "numeric character reference end state" makes of a number.
char32_t numeric_reference(std::uint32_t n)
{
    // 0x80..0x9F: the characters that windows-1252 gives those bytes; 0 where it gives none.
    static constexpr char16_t c1[32] = {0x20AC, 0,      0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021,
                                        0x02C6, 0x2030, 0x0160, 0x2039, 0x0152, 0,      0x017D, 0,
                                        0,      0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,
                                        0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0,      0x017E, 0x0178};
    if (n == 0 || n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF))
        return 0xFFFD;
    if (n >= 0x80 && n <= 0x9F && c1[n - 0x80] != 0)
        return c1[n - 0x80];
    return n;
}

// Decodes the character reference at raw[i] == '&' into out; returns where the text goes on.
std::size_t decode_reference(std::string_view raw, std::size_t i, std::string& out)
{
    const std::size_t n = raw.size();
    std::size_t j = i + 1;
    if (j < n && raw[j] == '#') {
        std::size_t k = j + 1;
        const bool hex = k < n && (raw[k] == 'x' || raw[k] == 'X');
        if (hex)
            ++k;
        std::size_t d = k;
        std::uint32_t value = 0;
        for (; d < n && (hex ? is_hex(raw[d]) : is_digit(raw[d])); ++d) {
            const char c = raw[d];
            const std::uint32_t digit = is_digit(c) ? std::uint32_t(c - '0') : std::uint32_t(lower(c) - 'a' + 10);
            value = std::min<std::uint32_t>(value * (hex ? 16 : 10) + digit, 0x110000);
        }
        if (d == k) { // no digits: the text stays as written
            out.append(raw.substr(i, k - i));
            return k;
        }
        if (d < n && raw[d] == ';')
            ++d;
        sornex::text::append_utf8(out, numeric_reference(value));
        return d;
    }
    std::size_t e = j;
    while (e < n && is_alnum(raw[e]))
        ++e;
    const std::string_view word = raw.substr(j, e - j);
    // The longest name of the table that the text continues with: the whole word with its ';',
    // or else a legacy name that the word begins with.
    if (!word.empty() && e < n && raw[e] == ';' && word.size() < 40) {
        char key[41];
        std::memcpy(key, word.data(), word.size());
        key[word.size()] = ';';
        if (const NamedReference* r = find_named(std::string_view(key, word.size() + 1))) {
            out.append(r->value);
            return e + 1;
        }
    }
    for (std::size_t len = std::min(word.size(), legacy_max); len > 0; --len) {
        if (const NamedReference* r = find_named(word.substr(0, len))) {
            // In an attribute a legacy name before '=' or a letter or digit stays as written.
            const char after = j + len < n ? raw[j + len] : '\0';
            if (after == '=' || is_alnum(after))
                break;
            out.append(r->value);
            return j + len;
        }
    }
    out += '&';
    return j;
}

// An attribute value as the tokenizer hands it on: the input decoded (bytes that are not UTF-8
// replaced), CR LF and CR made LF, NUL made U+FFFD, character references decoded.
std::string decode_value(std::string_view raw)
{
    bool plain = true;
    bool high = false;
    for (const char c : raw) {
        plain = plain && c != '&' && c != '\r' && c != '\0';
        high = high || static_cast<unsigned char>(c) >= 0x80;
    }
    std::string lossy;
    if (high && !sornex::text::is_valid(raw)) {
        lossy = sornex::text::decode_lossy(raw);
        raw = lossy;
    }
    if (plain)
        return std::string(raw);
    std::string out;
    out.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size();) {
        const char c = raw[i];
        if (c == '&') {
            i = decode_reference(raw, i, out);
            continue;
        }
        if (c == '\r') {
            out += '\n';
            i += i + 1 < raw.size() && raw[i + 1] == '\n' ? 2 : 1;
            continue;
        }
        if (c == '\0')
            out += "\xEF\xBF\xBD";
        else
            out += c;
        ++i;
    }
    return out;
}

// The shared declarative refresh steps on a content value: false when they fail; url is set when
// the value names an address.
bool parse_refresh(std::string_view s, std::optional<std::string_view>& url)
{
    const std::size_t n = s.size();
    std::size_t i = 0;
    auto skip_space = [&] {
        while (i < n && is_space(s[i]))
            ++i;
    };
    skip_space();
    const std::size_t digits = i;
    while (i < n && is_digit(s[i]))
        ++i;
    if (i == digits && (i >= n || s[i] != '.'))
        return false;
    while (i < n && (is_digit(s[i]) || s[i] == '.'))
        ++i;
    if (i < n) {
        if (s[i] != ';' && s[i] != ',' && !is_space(s[i]))
            return false;
        skip_space();
        if (i < n && (s[i] == ';' || s[i] == ','))
            ++i;
        skip_space();
    }
    url.reset();
    if (i >= n)
        return true;
    std::string_view rest = s.substr(i);
    if (lower(s[i]) == 'u') {
        if (i + 2 >= n || lower(s[i + 1]) != 'r' || lower(s[i + 2]) != 'l') {
            url = rest;
            return true;
        }
        i += 3;
        skip_space();
        if (i >= n || s[i] != '=') {
            url = rest;
            return true;
        }
        ++i;
        skip_space();
    }
    char quote = 0;
    if (i < n && (s[i] == '\'' || s[i] == '"'))
        quote = s[i++];
    rest = s.substr(std::min(i, n));
    if (quote)
        rest = rest.substr(0, rest.find(quote));
    url = rest;
    return true;
}

enum class Element : unsigned char
{
    Other,
    A,
    Area,
    Base,
    Frame,
    IFrame,
    Meta,
    Script,
    RawText, // style, xmp, noembed, noframes; title and textarea (RCDATA ends the same way)
    PlainText,
    Template,
    Frameset
};

// The element of a tag name, by its first letter: most tags of a page are none of these.
Element identify(std::string_view name)
{
    if (name.empty() || name.size() > 9)
        return Element::Other;
    const auto is = [name](std::string_view lower_name) { return iequals(name, lower_name); };
    switch (lower(name[0])) {
    case 'a':
        return name.size() == 1 ? Element::A : is("area") ? Element::Area : Element::Other;
    case 'b':
        return is("base") ? Element::Base : Element::Other;
    case 'f':
        return is("frame") ? Element::Frame : is("frameset") ? Element::Frameset : Element::Other;
    case 'i':
        return is("iframe") ? Element::IFrame : Element::Other;
    case 'm':
        return is("meta") ? Element::Meta : Element::Other;
    case 'n':
        return is("noembed") || is("noframes") ? Element::RawText : Element::Other;
    case 'p':
        return is("plaintext") ? Element::PlainText : Element::Other;
    case 's':
        return is("script") ? Element::Script : is("style") ? Element::RawText : Element::Other;
    case 't':
        return is("title") || is("textarea") ? Element::RawText : is("template") ? Element::Template : Element::Other;
    case 'x':
        return is("xmp") ? Element::RawText : Element::Other;
    default:
        return Element::Other;
    }
}

struct Tag
{
    std::string_view name;
    Element element = Element::Other;
    // The raw values of the (at most two) attributes the element's links need; the first of each
    // name wins.
    std::string_view wanted[2];
    std::optional<std::string_view> value[2];
};

// Whether the tree builder, reading this start tag in the body, sets its frameset-ok flag to
// "not ok": once it is, a later <frameset> is ignored and the document keeps its body. Asked only
// while the flag holds, which on most pages is no further than their first text.
bool ends_frameset_ok(const Tag& t)
{
    const std::string_view name = t.name;
    const auto is = [name](std::string_view lower_name) { return iequals(name, lower_name); };
    switch (t.element) {
    case Element::Area:
    case Element::IFrame:
        return true;
    case Element::RawText:
        return is("textarea") || is("xmp");
    case Element::Other:
        break;
    default:
        return false;
    }
    if (name.size() < 2 || name.size() > 7)
        return false;
    switch (lower(name[0])) {
    case 'a':
        return is("applet");
    case 'b':
        return is("body") || is("br") || is("button");
    case 'd':
        return is("dd") || is("dt");
    case 'e':
        return is("embed");
    case 'h':
        return is("hr");
    case 'i':
        if (is("input")) // a hidden input leaves the flag alone
            return !t.value[0] || !iequals(*t.value[0], "hidden");
        return is("img") || is("image");
    case 'k':
        return is("keygen");
    case 'l':
        return is("li") || is("listing");
    case 'm':
        return is("marquee");
    case 'o':
        return is("object");
    case 'p':
        return is("pre");
    case 's':
        return is("select");
    case 't':
        return is("table");
    case 'w':
        return is("wbr");
    default:
        return false;
    }
}

class Scanner
{
public:
    explicit Scanner(std::string_view s) : m_s(s), m_n(s.size()) {}

    FoundLinks run();

private:
    std::size_t tag(std::size_t i, Tag& t) const;
    std::size_t start_tag(const Tag& t, std::size_t i);
    void end_tag(const Tag& t);
    void frameset();
    // Whether [from, to) holds a character that the tree builder inserts in the body.
    bool has_text(std::size_t from, std::size_t to) const
    {
        for (; from < to; ++from) {
            if (!is_space(m_s[from]) && m_s[from] != '\0')
                return true;
        }
        return false;
    }
    std::size_t raw_text_end(std::size_t i, std::string_view name) const;
    std::size_t script_end(std::size_t i) const;
    std::size_t comment_end(std::size_t i) const;
    std::size_t after(char c, std::size_t i) const
    {
        if (i >= m_n)
            return npos;
        const void* p = std::memchr(m_s.data() + i, c, m_n - i);
        return p ? std::size_t(static_cast<const char*>(p) - m_s.data()) : npos;
    }
    // An end tag of name (lower-case) at i: "</" name, then white space, '/' or '>'.
    bool end_tag_at(std::size_t i, std::string_view name) const
    {
        const std::size_t e = i + 2 + name.size();
        return e < m_n && m_s[i + 1] == '/' && iequals(m_s.substr(i + 2, name.size()), name) &&
               (is_space(m_s[e]) || m_s[e] == '/' || m_s[e] == '>');
    }

    std::string_view m_s;
    std::size_t m_n;
    FoundLinks m_found;
    bool m_refreshed = false;
    // The tree builder's view, as far as links need it: open <template> elements (their contents
    // are an inert document: no links, no base), the frameset-ok flag, open <frameset> elements
    // and whether the document became a frameset document (its body gone, only frames loaded).
    int m_templates = 0;
    bool m_frameset_ok = true;
    int m_framesets = 0;
    bool m_frameset_document = false;
};

// Reads the tag whose name starts at i (after "<" or "</"); returns the offset after its '>', or
// npos when the text ends inside it (the tokenizer then drops the tag).
std::size_t Scanner::tag(std::size_t i, Tag& t) const
{
    const std::size_t name = i;
    while (i < m_n && !is_space(m_s[i]) && m_s[i] != '/' && m_s[i] != '>')
        ++i;
    if (i >= m_n)
        return npos;
    t.name = m_s.substr(name, i - name);
    t.element = identify(t.name);
    switch (t.element) {
    case Element::A:
    case Element::Area:
    case Element::Base:
        t.wanted[0] = "href";
        break;
    case Element::Frame:
        t.wanted[0] = "src";
        break;
    case Element::IFrame:
        t.wanted[0] = "src";
        t.wanted[1] = "srcdoc";
        break;
    case Element::Meta:
        t.wanted[0] = "http-equiv";
        t.wanted[1] = "content";
        break;
    case Element::Other:
        if (m_frameset_ok && iequals(t.name, "input"))
            t.wanted[0] = "type";
        break;
    default:
        break;
    }
    for (;;) {
        // Before the attribute name; a '/' not followed by '>' counts as white space.
        while (i < m_n && (is_space(m_s[i]) || m_s[i] == '/')) {
            if (m_s[i] == '/' && i + 1 < m_n && m_s[i + 1] == '>')
                return i + 2;
            ++i;
        }
        if (i >= m_n)
            return npos;
        if (m_s[i] == '>')
            return i + 1;
        // The name: its first character may be '='.
        const std::size_t name_start = i++;
        while (i < m_n && !is_space(m_s[i]) && m_s[i] != '/' && m_s[i] != '>' && m_s[i] != '=')
            ++i;
        const std::string_view attribute = m_s.substr(name_start, i - name_start);
        while (i < m_n && is_space(m_s[i]))
            ++i;
        if (i >= m_n)
            return npos;
        std::string_view value;
        if (m_s[i] == '=') {
            ++i;
            while (i < m_n && is_space(m_s[i]))
                ++i;
            if (i >= m_n)
                return npos;
            const char q = m_s[i];
            if (q == '"' || q == '\'') {
                const std::size_t close = after(q, i + 1);
                if (close == npos)
                    return npos;
                value = m_s.substr(i + 1, close - i - 1);
                i = close + 1;
            } else if (q != '>') { // '>' here: a missing value, the tag ends
                const std::size_t start = i;
                while (i < m_n && !is_space(m_s[i]) && m_s[i] != '>')
                    ++i;
                if (i >= m_n)
                    return npos;
                value = m_s.substr(start, i - start);
            }
        }
        for (int k = 0; k < 2; ++k) {
            if (!t.wanted[k].empty() && !t.value[k] && iequals(attribute, t.wanted[k]))
                t.value[k] = value;
        }
    }
}

// Handles a start tag that ended before i; returns where the markup goes on, or npos at the end.
std::size_t Scanner::start_tag(const Tag& t, std::size_t i)
{
    if (m_frameset_ok && ends_frameset_ok(t))
        m_frameset_ok = false;
    const bool inert = m_templates > 0;
    switch (t.element) {
    case Element::A:
    case Element::Area:
    case Element::Frame:
    case Element::IFrame: {
        // A frame exists only inside a frameset; the body's links of a frameset document are gone
        // with its body; an iframe with srcdoc shows that document and does not load its src.
        const bool loaded = t.element == Element::Frame    ? m_framesets > 0
                            : t.element == Element::IFrame ? !m_frameset_document && !t.value[1]
                                                           : !m_frameset_document;
        if (t.value[0] && loaded && !inert) {
            const LinkKind kind = t.element == Element::A       ? LinkKind::A
                                  : t.element == Element::Area  ? LinkKind::Area
                                  : t.element == Element::Frame ? LinkKind::Frame
                                                                : LinkKind::IFrame;
            m_found.links.push_back({kind, decode_value(*t.value[0])});
        }
        return t.element == Element::IFrame ? raw_text_end(i, "iframe") : i;
    }
    case Element::Base:
        if (t.value[0] && !m_found.base && !inert)
            m_found.base = decode_value(*t.value[0]);
        return i;
    case Element::Meta:
        if (!m_refreshed && !inert && t.value[0] && t.value[1] && !t.value[1]->empty() &&
            iequals(decode_value(*t.value[0]), "refresh")) {
            const std::string content = decode_value(*t.value[1]);
            std::optional<std::string_view> url;
            if (!content.empty() && parse_refresh(content, url)) {
                m_refreshed = true; // only the first refresh counts
                if (url)
                    m_found.links.push_back({LinkKind::Refresh, std::string(*url)});
            }
        }
        return i;
    case Element::Script:
        return script_end(i);
    case Element::RawText: {
        char name[10];
        for (std::size_t k = 0; k < t.name.size(); ++k)
            name[k] = lower(t.name[k]);
        return raw_text_end(i, std::string_view(name, t.name.size()));
    }
    case Element::PlainText:
        return npos;
    case Element::Template:
        if (!m_frameset_document) // the frameset's modes ignore it
            ++m_templates;
        return i;
    case Element::Frameset:
        frameset();
        return i;
    case Element::Other:
        break;
    }
    return i;
}

// A <frameset> start tag: nested in a frameset it opens another; in the body, while the
// frameset-ok flag holds and outside a template, it takes the body's place and the document
// becomes a frameset document; otherwise the tree builder ignores it.
void Scanner::frameset()
{
    if (m_templates > 0)
        return;
    if (m_framesets > 0) {
        ++m_framesets;
        return;
    }
    if (!m_frameset_ok || m_frameset_document)
        return;
    m_frameset_document = true;
    m_framesets = 1;
    auto& links = m_found.links;
    links.erase(
        std::remove_if(links.begin(), links.end(), [](const RawLink& l) { return l.kind != LinkKind::Refresh; }),
        links.end());
}

void Scanner::end_tag(const Tag& t)
{
    if (t.element == Element::Template && m_templates > 0)
        --m_templates;
    else if (t.element == Element::Frameset && m_framesets > 0)
        --m_framesets;
    else if (m_frameset_ok && iequals(t.name, "br")) // read as <br>
        m_frameset_ok = false;
}

// RAWTEXT and RCDATA: the content ends at the element's own end tag.
std::size_t Scanner::raw_text_end(std::size_t i, std::string_view name) const
{
    while ((i = after('<', i)) != npos) {
        if (end_tag_at(i, name)) {
            Tag end;
            return tag(i + 2, end);
        }
        ++i;
    }
    return npos;
}

// Script data, with its escaped ("<!--") and double-escaped ("<!--<script>") states, in which a
// "</script>" returns to the escaped state instead of closing the element.
std::size_t Scanner::script_end(std::size_t i) const
{
    enum State
    {
        Data,
        Escaped,
        EscapedDash,
        EscapedDashDash,
        Double,
        DoubleDash,
        DoubleDashDash
    } st = Data;
    const auto letters_end = [this](std::size_t k) {
        while (k < m_n && is_alpha(m_s[k]))
            ++k;
        return k;
    };
    const auto script_word = [this](std::size_t from, std::size_t to) {
        return to < m_n && iequals(m_s.substr(from, to - from), "script") &&
               (is_space(m_s[to]) || m_s[to] == '/' || m_s[to] == '>');
    };
    while (i < m_n) {
        if (st == Data) {
            if ((i = after('<', i)) == npos)
                return npos;
            if (m_s.compare(i, 4, "<!--") == 0) {
                st = EscapedDashDash;
                i += 4;
            } else if (end_tag_at(i, "script")) {
                Tag end;
                return tag(i + 2, end);
            } else {
                ++i;
            }
            continue;
        }
        const char c = m_s[i];
        const bool dbl = st >= Double;
        if (c == '-') {
            st = st == Escaped ? EscapedDash : st == Double ? DoubleDash : dbl ? DoubleDashDash : EscapedDashDash;
            ++i;
        } else if (c == '>' && (st == EscapedDashDash || st == DoubleDashDash)) {
            st = Data;
            ++i;
        } else if (c == '<' && !dbl) {
            if (end_tag_at(i, "script")) {
                Tag end;
                return tag(i + 2, end);
            }
            st = Escaped;
            if (i + 1 < m_n && m_s[i + 1] == '/') {
                i += 2;
            } else if (i + 1 < m_n && is_alpha(m_s[i + 1])) {
                const std::size_t e = letters_end(i + 1);
                if (script_word(i + 1, e)) {
                    st = Double;
                    i = e + 1;
                } else {
                    i = e;
                }
            } else {
                ++i;
            }
        } else if (c == '<') {
            st = Double;
            if (i + 2 < m_n && m_s[i + 1] == '/' && is_alpha(m_s[i + 2])) {
                const std::size_t e = letters_end(i + 2);
                if (script_word(i + 2, e)) {
                    st = Escaped;
                    i = e + 1;
                } else {
                    i = e;
                }
            } else {
                ++i;
            }
        } else {
            st = dbl ? Double : Escaped;
            ++i;
        }
    }
    return npos;
}

// A comment whose "<!--" ends before i: it ends at "-->" or "--!>", or at once with "<!-->" and
// "<!--->".
std::size_t Scanner::comment_end(std::size_t i) const
{
    if (i < m_n && m_s[i] == '>')
        return i + 1;
    if (i + 1 < m_n && m_s[i] == '-' && m_s[i + 1] == '>')
        return i + 2;
    for (std::size_t p = m_s.find("--", i); p != npos; p = m_s.find("--", p + 1)) {
        if (p + 2 < m_n && m_s[p + 2] == '>')
            return p + 3;
        if (p + 3 < m_n && m_s[p + 2] == '!' && m_s[p + 3] == '>')
            return p + 4;
    }
    return npos;
}

FoundLinks Scanner::run()
{
    std::size_t i = 0;
    while (i < m_n) {
        const std::size_t lt = after('<', i);
        if (m_frameset_ok && has_text(i, lt == npos ? m_n : lt))
            m_frameset_ok = false;
        if (lt == npos)
            break;
        i = lt + 1;
        if (i >= m_n)
            break;
        const char c = m_s[i];
        if (is_alpha(c)) {
            Tag t;
            i = tag(i, t);
            if (i != npos)
                i = start_tag(t, i);
        } else if (c == '/') {
            // An end tag (its attributes read to find its end), "</>" (nothing), or a bogus
            // comment.
            ++i;
            if (i < m_n && is_alpha(m_s[i])) {
                Tag t;
                i = tag(i, t);
                if (i != npos)
                    end_tag(t);
            } else if (i < m_n && m_s[i] == '>') {
                ++i;
            } else if ((i = after('>', i)) != npos) {
                ++i;
            }
        } else if (c == '!' && m_s.compare(i + 1, 2, "--") == 0) {
            i = comment_end(i + 3);
        } else if (c == '!' || c == '?') {
            // DOCTYPE, "<![CDATA[" outside foreign content, and other bogus comments: to the
            // first '>'.
            if ((i = after('>', i + 1)) != npos)
                ++i;
        } else {
            m_frameset_ok = false; // the '<' is text
        }
        if (i == npos)
            break;
    }
    return std::move(m_found);
}

} // namespace

const char* kind_name(LinkKind kind)
{
    switch (kind) {
    case LinkKind::A:
        return "a";
    case LinkKind::Area:
        return "area";
    case LinkKind::Frame:
        return "frame";
    case LinkKind::IFrame:
        return "iframe";
    case LinkKind::Refresh:
        return "refresh";
    }
    return "";
}

FoundLinks find_links(std::string_view utf8_html)
{
    return Scanner(utf8_html).run();
}

std::vector<std::string> page_links(std::string_view utf8_html, std::string_view page_url, std::string_view encoding)
{
    return resolve_links(find_links(utf8_html), page_url, encoding);
}

std::vector<std::string> resolve_links(const FoundLinks& found, std::string_view page_url, std::string_view encoding)
{
    const net::Base page(page_url, encoding);
    std::string base = page.url().value_or(std::string());
    if (found.base) {
        // The frozen base URL: the base href resolved against the page; the page itself when it
        // does not resolve or is a data: or javascript: address. A base of another scheme (ftp:,
        // mailto:) stays the base, and against it only absolute links resolve, as against none.
        if (std::optional<std::string> b = page.resolve(*found.base)) {
            base = std::move(*b);
        } else {
            const std::string scheme = net::scheme_of(*found.base);
            if (!scheme.empty() && scheme != "http" && scheme != "https" && scheme != "data" && scheme != "javascript")
                base.clear();
        }
    }
    const net::Base against(base, encoding);
    // The set holds views of the kept links, whose storage never moves: links has its final
    // capacity from the start.
    std::vector<std::string> links;
    links.reserve(found.links.size());
    std::unordered_set<std::string_view> seen(found.links.size());
    for (const RawLink& link : found.links) {
        std::optional<std::string> url = against.resolve(link.value);
        if (url && seen.find(*url) == seen.end()) {
            links.push_back(std::move(*url));
            seen.insert(links.back());
        }
    }
    return links;
}

} // namespace sornex::html
