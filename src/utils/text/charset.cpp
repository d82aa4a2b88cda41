/*
 * Converts web page bytes into UTF-8 text, and single code points back into a page's encoding,
 * using the Encoding Standard's labels, decoders and index tables. decode_page first calls
 * sniff_page_encoding, which tries a byte order mark, then the Content-Type charset, then a
 * prescan of the first 1024 bytes for a meta element or an XML declaration, and otherwise falls
 * back to UTF-8. decode_to_utf8 then strips a byte order mark that matches the chosen encoding and
 * hands the rest to one decoder per family; all but the UTF-8 path write through a growing Utf8Out
 * buffer, and each error becomes one replacement character. encode_code_point goes the other way
 * for one code point at a time, searching the same index tables the decoders read. The only shared
 * state is the set of single-byte decode tables, built once on first use.
 */
#include "utils/text/charset.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

#include "utils/text/utf8text.h"

namespace sornex::text {
namespace {

// The standard's index tables (index_big5, index_jis0208, index_windows_1252, ...), generated at
// configure time from the copy that Debian ships (charsetindexes.cmake).
#include "charsetindexes.inc"

// Appended by every decoder for each error it reports, and the whole output of the replacement
// encoding for non-empty input.
constexpr std::string_view replacement_utf8 = "\xEF\xBF\xBD";

// ---------------------------------------------------------------------------------------------
// Names and labels

struct Label
{
    // Compared with equals_ignoring_case, which folds only the input, so every entry in the table
    // must already be lower case.
    std::string_view label;
    Encoding encoding;
};

// The standard's label table, in its order.
constexpr Label labels[] = {
    {"unicode-1-1-utf-8", Encoding::Utf8},
    {"unicode11utf8", Encoding::Utf8},
    {"unicode20utf8", Encoding::Utf8},
    {"utf-8", Encoding::Utf8},
    {"utf8", Encoding::Utf8},
    {"x-unicode20utf8", Encoding::Utf8},
    {"866", Encoding::Ibm866},
    {"cp866", Encoding::Ibm866},
    {"csibm866", Encoding::Ibm866},
    {"ibm866", Encoding::Ibm866},
    {"csisolatin2", Encoding::Iso8859_2},
    {"iso-8859-2", Encoding::Iso8859_2},
    {"iso-ir-101", Encoding::Iso8859_2},
    {"iso8859-2", Encoding::Iso8859_2},
    {"iso88592", Encoding::Iso8859_2},
    {"iso_8859-2", Encoding::Iso8859_2},
    {"iso_8859-2:1987", Encoding::Iso8859_2},
    {"l2", Encoding::Iso8859_2},
    {"latin2", Encoding::Iso8859_2},
    {"csisolatin3", Encoding::Iso8859_3},
    {"iso-8859-3", Encoding::Iso8859_3},
    {"iso-ir-109", Encoding::Iso8859_3},
    {"iso8859-3", Encoding::Iso8859_3},
    {"iso88593", Encoding::Iso8859_3},
    {"iso_8859-3", Encoding::Iso8859_3},
    {"iso_8859-3:1988", Encoding::Iso8859_3},
    {"l3", Encoding::Iso8859_3},
    {"latin3", Encoding::Iso8859_3},
    {"csisolatin4", Encoding::Iso8859_4},
    {"iso-8859-4", Encoding::Iso8859_4},
    {"iso-ir-110", Encoding::Iso8859_4},
    {"iso8859-4", Encoding::Iso8859_4},
    {"iso88594", Encoding::Iso8859_4},
    {"iso_8859-4", Encoding::Iso8859_4},
    {"iso_8859-4:1988", Encoding::Iso8859_4},
    {"l4", Encoding::Iso8859_4},
    {"latin4", Encoding::Iso8859_4},
    {"csisolatincyrillic", Encoding::Iso8859_5},
    {"cyrillic", Encoding::Iso8859_5},
    {"iso-8859-5", Encoding::Iso8859_5},
    {"iso-ir-144", Encoding::Iso8859_5},
    {"iso8859-5", Encoding::Iso8859_5},
    {"iso88595", Encoding::Iso8859_5},
    {"iso_8859-5", Encoding::Iso8859_5},
    {"iso_8859-5:1988", Encoding::Iso8859_5},
    {"arabic", Encoding::Iso8859_6},
    {"asmo-708", Encoding::Iso8859_6},
    {"csiso88596e", Encoding::Iso8859_6},
    {"csiso88596i", Encoding::Iso8859_6},
    {"csisolatinarabic", Encoding::Iso8859_6},
    {"ecma-114", Encoding::Iso8859_6},
    {"iso-8859-6", Encoding::Iso8859_6},
    {"iso-8859-6-e", Encoding::Iso8859_6},
    {"iso-8859-6-i", Encoding::Iso8859_6},
    {"iso-ir-127", Encoding::Iso8859_6},
    {"iso8859-6", Encoding::Iso8859_6},
    {"iso88596", Encoding::Iso8859_6},
    {"iso_8859-6", Encoding::Iso8859_6},
    {"iso_8859-6:1987", Encoding::Iso8859_6},
    {"csisolatingreek", Encoding::Iso8859_7},
    {"ecma-118", Encoding::Iso8859_7},
    {"elot_928", Encoding::Iso8859_7},
    {"greek", Encoding::Iso8859_7},
    {"greek8", Encoding::Iso8859_7},
    {"iso-8859-7", Encoding::Iso8859_7},
    {"iso-ir-126", Encoding::Iso8859_7},
    {"iso8859-7", Encoding::Iso8859_7},
    {"iso88597", Encoding::Iso8859_7},
    {"iso_8859-7", Encoding::Iso8859_7},
    {"iso_8859-7:1987", Encoding::Iso8859_7},
    {"sun_eu_greek", Encoding::Iso8859_7},
    {"csiso88598e", Encoding::Iso8859_8},
    {"csisolatinhebrew", Encoding::Iso8859_8},
    {"hebrew", Encoding::Iso8859_8},
    {"iso-8859-8", Encoding::Iso8859_8},
    {"iso-8859-8-e", Encoding::Iso8859_8},
    {"iso-ir-138", Encoding::Iso8859_8},
    {"iso8859-8", Encoding::Iso8859_8},
    {"iso88598", Encoding::Iso8859_8},
    {"iso_8859-8", Encoding::Iso8859_8},
    {"iso_8859-8:1988", Encoding::Iso8859_8},
    {"visual", Encoding::Iso8859_8},
    {"csiso88598i", Encoding::Iso8859_8I},
    {"iso-8859-8-i", Encoding::Iso8859_8I},
    {"logical", Encoding::Iso8859_8I},
    {"csisolatin6", Encoding::Iso8859_10},
    {"iso-8859-10", Encoding::Iso8859_10},
    {"iso-ir-157", Encoding::Iso8859_10},
    {"iso8859-10", Encoding::Iso8859_10},
    {"iso885910", Encoding::Iso8859_10},
    {"l6", Encoding::Iso8859_10},
    {"latin6", Encoding::Iso8859_10},
    {"iso-8859-13", Encoding::Iso8859_13},
    {"iso8859-13", Encoding::Iso8859_13},
    {"iso885913", Encoding::Iso8859_13},
    {"iso-8859-14", Encoding::Iso8859_14},
    {"iso8859-14", Encoding::Iso8859_14},
    {"iso885914", Encoding::Iso8859_14},
    {"csisolatin9", Encoding::Iso8859_15},
    {"iso-8859-15", Encoding::Iso8859_15},
    {"iso8859-15", Encoding::Iso8859_15},
    {"iso885915", Encoding::Iso8859_15},
    {"iso_8859-15", Encoding::Iso8859_15},
    {"l9", Encoding::Iso8859_15},
    {"iso-8859-16", Encoding::Iso8859_16},
    {"cskoi8r", Encoding::Koi8R},
    {"koi", Encoding::Koi8R},
    {"koi8", Encoding::Koi8R},
    {"koi8-r", Encoding::Koi8R},
    {"koi8_r", Encoding::Koi8R},
    {"koi8-ru", Encoding::Koi8U},
    {"koi8-u", Encoding::Koi8U},
    {"csmacintosh", Encoding::Macintosh},
    {"mac", Encoding::Macintosh},
    {"macintosh", Encoding::Macintosh},
    {"x-mac-roman", Encoding::Macintosh},
    {"dos-874", Encoding::Windows874},
    {"iso-8859-11", Encoding::Windows874},
    {"iso8859-11", Encoding::Windows874},
    {"iso885911", Encoding::Windows874},
    {"tis-620", Encoding::Windows874},
    {"windows-874", Encoding::Windows874},
    {"cp1250", Encoding::Windows1250},
    {"windows-1250", Encoding::Windows1250},
    {"x-cp1250", Encoding::Windows1250},
    {"cp1251", Encoding::Windows1251},
    {"windows-1251", Encoding::Windows1251},
    {"x-cp1251", Encoding::Windows1251},
    {"ansi_x3.4-1968", Encoding::Windows1252},
    {"ascii", Encoding::Windows1252},
    {"cp1252", Encoding::Windows1252},
    {"cp819", Encoding::Windows1252},
    {"csisolatin1", Encoding::Windows1252},
    {"ibm819", Encoding::Windows1252},
    {"iso-8859-1", Encoding::Windows1252},
    {"iso-ir-100", Encoding::Windows1252},
    {"iso8859-1", Encoding::Windows1252},
    {"iso88591", Encoding::Windows1252},
    {"iso_8859-1", Encoding::Windows1252},
    {"iso_8859-1:1987", Encoding::Windows1252},
    {"l1", Encoding::Windows1252},
    {"latin1", Encoding::Windows1252},
    {"us-ascii", Encoding::Windows1252},
    {"windows-1252", Encoding::Windows1252},
    {"x-cp1252", Encoding::Windows1252},
    {"cp1253", Encoding::Windows1253},
    {"windows-1253", Encoding::Windows1253},
    {"x-cp1253", Encoding::Windows1253},
    {"cp1254", Encoding::Windows1254},
    {"csisolatin5", Encoding::Windows1254},
    {"iso-8859-9", Encoding::Windows1254},
    {"iso-ir-148", Encoding::Windows1254},
    {"iso8859-9", Encoding::Windows1254},
    {"iso88599", Encoding::Windows1254},
    {"iso_8859-9", Encoding::Windows1254},
    {"iso_8859-9:1989", Encoding::Windows1254},
    {"l5", Encoding::Windows1254},
    {"latin5", Encoding::Windows1254},
    {"windows-1254", Encoding::Windows1254},
    {"x-cp1254", Encoding::Windows1254},
    {"cp1255", Encoding::Windows1255},
    {"windows-1255", Encoding::Windows1255},
    {"x-cp1255", Encoding::Windows1255},
    {"cp1256", Encoding::Windows1256},
    {"windows-1256", Encoding::Windows1256},
    {"x-cp1256", Encoding::Windows1256},
    {"cp1257", Encoding::Windows1257},
    {"windows-1257", Encoding::Windows1257},
    {"x-cp1257", Encoding::Windows1257},
    {"cp1258", Encoding::Windows1258},
    {"windows-1258", Encoding::Windows1258},
    {"x-cp1258", Encoding::Windows1258},
    {"x-mac-cyrillic", Encoding::XMacCyrillic},
    {"x-mac-ukrainian", Encoding::XMacCyrillic},
    {"chinese", Encoding::Gbk},
    {"csgb2312", Encoding::Gbk},
    {"csiso58gb231280", Encoding::Gbk},
    {"gb2312", Encoding::Gbk},
    {"gb_2312", Encoding::Gbk},
    {"gb_2312-80", Encoding::Gbk},
    {"gbk", Encoding::Gbk},
    {"iso-ir-58", Encoding::Gbk},
    {"x-gbk", Encoding::Gbk},
    {"gb18030", Encoding::Gb18030},
    {"big5", Encoding::Big5},
    {"big5-hkscs", Encoding::Big5},
    {"cn-big5", Encoding::Big5},
    {"csbig5", Encoding::Big5},
    {"x-x-big5", Encoding::Big5},
    {"cseucpkdfmtjapanese", Encoding::EucJp},
    {"euc-jp", Encoding::EucJp},
    {"x-euc-jp", Encoding::EucJp},
    {"csiso2022jp", Encoding::Iso2022Jp},
    {"iso-2022-jp", Encoding::Iso2022Jp},
    {"csshiftjis", Encoding::ShiftJis},
    {"ms932", Encoding::ShiftJis},
    {"ms_kanji", Encoding::ShiftJis},
    {"shift-jis", Encoding::ShiftJis},
    {"shift_jis", Encoding::ShiftJis},
    {"sjis", Encoding::ShiftJis},
    {"windows-31j", Encoding::ShiftJis},
    {"x-sjis", Encoding::ShiftJis},
    {"cseuckr", Encoding::EucKr},
    {"csksc56011987", Encoding::EucKr},
    {"euc-kr", Encoding::EucKr},
    {"iso-ir-149", Encoding::EucKr},
    {"korean", Encoding::EucKr},
    {"ks_c_5601-1987", Encoding::EucKr},
    {"ks_c_5601-1989", Encoding::EucKr},
    {"ksc5601", Encoding::EucKr},
    {"ksc_5601", Encoding::EucKr},
    {"windows-949", Encoding::EucKr},
    {"csiso2022kr", Encoding::Replacement},
    {"hz-gb-2312", Encoding::Replacement},
    {"iso-2022-cn", Encoding::Replacement},
    {"iso-2022-cn-ext", Encoding::Replacement},
    {"iso-2022-kr", Encoding::Replacement},
    {"replacement", Encoding::Replacement},
    {"unicodefffe", Encoding::Utf16Be},
    {"utf-16be", Encoding::Utf16Be},
    {"csunicode", Encoding::Utf16Le},
    {"iso-10646-ucs-2", Encoding::Utf16Le},
    {"ucs-2", Encoding::Utf16Le},
    {"unicode", Encoding::Utf16Le},
    {"unicodefeff", Encoding::Utf16Le},
    {"utf-16", Encoding::Utf16Le},
    {"utf-16le", Encoding::Utf16Le},
    {"x-user-defined", Encoding::XUserDefined},
};

// The five ASCII whitespace bytes: tab, line feed, form feed, carriage return and space; vertical
// tab is not among them.
bool is_ascii_space(unsigned char c)
{
    return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20;
}

// Folds only A to Z, so bytes of 0x80 and above pass through unchanged whether char is signed or
// not.
char ascii_lower(char c)
{
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
}

// Only the first argument is folded; the second must already be lower case, so ("UTF-8", "utf-8")
// matches but ("utf-8", "UTF-8") does not.
bool equals_ignoring_case(std::string_view a, std::string_view lower)
{
    // Different lengths never match, which also keeps the loop below inside both views.
    if (a.size() != lower.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != lower[i])
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// Decoders. Each appends to out; the standard's "prepend the byte" after an error is a byte that
// is not consumed and so is read again.

// The decoded text, written through a cursor into a buffer that grows by doubling: one bound
// check per character instead of one per byte.
class Utf8Out
{
public:
    // The string's size serves as capacity and m_len marks how much of it holds text; the 16 extra
    // bytes let small inputs finish without growing.
    explicit Utf8Out(std::size_t expected) { m_s.resize(expected + 16); }

    // The caller guarantees the bytes are already UTF-8; used for ASCII runs, the replacement
    // bytes and fixed sequences.
    void bytes(const void* p, std::size_t n)
    {
        room(n);
        std::memcpy(&m_s[m_len], p, n);
        m_len += n;
    }

    // One room(4) check covers every length. Example: U+00E9 is below 0x800, so it becomes 0xC0 |
    // (0xE9 >> 6) = 0xC3 and 0x80 | 0x29 = 0xA9, and m_len grows by 2.
    void put(char32_t cp)
    {
        room(4);
        char* p = &m_s[m_len];
        if (cp < 0x80) {
            p[0] = char(cp);
            m_len += 1;
        } else if (cp < 0x800) {
            p[0] = char(0xC0 | (cp >> 6));
            p[1] = char(0x80 | (cp & 0x3F));
            m_len += 2;
        } else if (cp < 0x10000) {
            p[0] = char(0xE0 | (cp >> 12));
            p[1] = char(0x80 | ((cp >> 6) & 0x3F));
            p[2] = char(0x80 | (cp & 0x3F));
            m_len += 3;
        } else {
            p[0] = char(0xF0 | (cp >> 18));
            p[1] = char(0x80 | ((cp >> 12) & 0x3F));
            p[2] = char(0x80 | ((cp >> 6) & 0x3F));
            p[3] = char(0x80 | (cp & 0x3F));
            m_len += 4;
        }
    }

    void replacement() { bytes(replacement_utf8.data(), replacement_utf8.size()); }

    // The first n (at most 4) of four bytes: a fixed-size copy is cheaper than a variable one.
    void short_bytes(const char (&four)[4], std::size_t n)
    {
        // All four bytes are copied, which room(4) allows; bytes past n are overwritten by the
        // next write or cut off by take.
        room(4);
        std::memcpy(&m_s[m_len], four, 4);
        m_len += n;
    }

    // Trims to the written length and moves the text out, so it must be the last call made on the
    // object.
    std::string take()
    {
        m_s.resize(m_len);
        return std::move(m_s);
    }

private:
    // Grows to twice the current size, or to exactly what is needed when doubling is not enough,
    // keeping appends amortized constant. Example: size 32, m_len 30 and n 4 give size 64.
    void room(std::size_t n)
    {
        if (m_s.size() - m_len < n)
            m_s.resize(std::max(m_s.size() * 2, m_len + n));
    }

    // Sized as capacity; only the first m_len bytes are text.
    std::string m_s;
    // Bytes written so far; room keeps it at most m_s.size().
    std::size_t m_len = 0;
};

// The end of the run of ASCII bytes that starts at s[i], eight bytes at a time.
std::size_t ascii_run_end(const unsigned char* s, std::size_t i, std::size_t n)
{
    // Written as n - i rather than i + 8 so the test cannot overflow; callers must keep i at most
    // n, since the subtraction is unsigned.
    while (n - i >= 8) {
        std::uint64_t w;
        // memcpy reads the eight bytes without assuming any alignment of s + i.
        std::memcpy(&w, s + i, sizeof w);
        // Any byte with its high bit set stops the word loop; the byte loop below then finds which
        // one.
        if (w & 0x8080808080808080ULL)
            break;
        i += 8;
    }
    while (i < n && s[i] < 0x80)
        ++i;
    return i;
}

// The end of a two-byte sequence of the double-byte decoders: its code point, or, when the pair
// maps to none, U+FFFD and the trail byte read again when it is ASCII (the Encoding Standard's
// "prepend"). Returns how many bytes were used.
std::size_t put_pair(char32_t cp, unsigned trail, Utf8Out& out)
{
    // Zero means no mapping: index_at returns it past a table's end, and callers pass it when the
    // bytes are out of range.
    if (cp) {
        out.put(cp);
        return 2;
    }
    out.replacement();
    // If a pair with an ASCII trail such as 0x41 has no mapping, only the lead is consumed and the
    // 0x41 is copied as ASCII on the next round.
    return trail < 0x80 ? 1 : 2;
}

// Copies the ASCII run at s[i] to out; returns where it ends.
std::size_t copy_ascii(const unsigned char* s, std::size_t i, std::size_t n, Utf8Out& out)
{
    // Returns i unchanged on a non-ASCII byte so the caller goes on to its multibyte branch;
    // requires i < n.
    if (s[i] >= 0x80)
        return i;
    const std::size_t end = ascii_run_end(s, i, n);
    out.bytes(s + i, end - i);
    return end;
}

// Length of the invalid UTF-8 sequence at bytes[i] that one U+FFFD replaces: the longest prefix
// (at most three bytes) that could still begin a valid character, at least one byte.
std::size_t invalid_utf8_length(std::string_view bytes, std::size_t i)
{
    // At least one byte is always consumed, so decode_utf8's loop always moves forward.
    std::size_t n = 1;
    // Each round gives a fresh Validator one more byte of the sequence; the first prefix it
    // rejects ends the count, and three bytes are the most one replacement covers.
    while (n < 3 && i + n < bytes.size()) {
        sornex::text::Validator v;
        if (!v.feed(bytes.data() + i, n + 1))
            break;
        ++n;
    }
    return n;
}

// Appends straight to out rather than through Utf8Out, copying each valid stretch in one append.
void decode_utf8(std::string_view bytes, std::string& out)
{
    std::size_t i = 0;
    while (i < bytes.size()) {
        // find_invalid returns an offset into the substring that starts at i, or npos when the
        // rest is valid.
        const std::size_t bad = sornex::text::find_invalid(bytes.substr(i));
        if (bad == std::string_view::npos) {
            out.append(bytes.substr(i));
            return;
        }
        out.append(bytes.substr(i, bad));
        i += bad;
        // The invalid bytes are skipped first, then one replacement is appended for all of them.
        i += invalid_utf8_length(bytes, i);
        out.append(replacement_utf8);
    }
}

void decode_utf16(std::string_view bytes, bool big_endian, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    // The 16-bit unit at i in the chosen byte order; every caller first checks that two bytes
    // remain.
    const auto unit = [&](std::size_t i) {
        return big_endian ? char32_t(s[i] << 8 | s[i + 1]) : char32_t(s[i + 1] << 8 | s[i]);
    };
    std::size_t i = 0;
    // Runs while a whole unit remains; a lone odd byte at the end is handled after the loop.
    while (n - i >= 2) {
        const char32_t u = unit(i);
        i += 2;
        if (u < 0xD800 || u > 0xDFFF) {
            out.put(u);
        } else if (u >= 0xDC00) {
            out.replacement();
        } else if (n - i >= 2) {
            const char32_t t = unit(i);
            if (t >= 0xDC00 && t <= 0xDFFF) {
                // Example: little-endian bytes 3D D8 00 DE give u = 0xD83D and t = 0xDE00, so the
                // code point is 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
                out.put(0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00));
                i += 2;
            } else {
                out.replacement(); // t is read again
            }
        } else {
            // A lead surrogate at the end, perhaps with an odd byte after it: one error for both.
            out.replacement();
            return;
        }
    }
    // An odd byte after complete units is one more error.
    if (i < n)
        out.replacement();
}

// The UTF-8 form of every upper half byte of a single-byte encoding, built once.
struct SingleByteTable
{
    // UTF-8 bytes for bytes 0x80 to 0xFF, indexed by byte - 0x80; decode_single_byte copies all
    // four but advances by length.
    char bytes[128][4] = {};
    // How many bytes of each row are meaningful; zero in every row of a table built for an
    // encoding without a single-byte index.
    std::array<unsigned char, 128> length{};
};

// index holds 128 entries, one per byte from 0x80; a zero entry means the byte has no mapping and
// gets the replacement bytes.
SingleByteTable make_single_byte_table(const std::uint16_t* index)
{
    SingleByteTable t;
    for (std::size_t b = 0; b < 128; ++b) {
        std::string u(replacement_utf8);
        if (index[b] != 0) {
            u.clear();
            // A 16-bit code point needs at most three UTF-8 bytes, so every row fits in four.
            sornex::text::append_utf8(u, index[b]);
        }
        std::copy(u.begin(), u.end(), t.bytes[b]);
        t.length[b] = static_cast<unsigned char>(u.size());
    }
    return t;
}

// Non-null only for the single-byte encodings; decode_to_utf8 and encode_code_point both use null
// to tell the families apart.
const std::uint16_t* single_byte_index(Encoding e)
{
    switch (e) {
    case Encoding::Ibm866:
        return index_ibm866;
    case Encoding::Iso8859_2:
        return index_iso_8859_2;
    case Encoding::Iso8859_3:
        return index_iso_8859_3;
    case Encoding::Iso8859_4:
        return index_iso_8859_4;
    case Encoding::Iso8859_5:
        return index_iso_8859_5;
    case Encoding::Iso8859_6:
        return index_iso_8859_6;
    case Encoding::Iso8859_7:
        return index_iso_8859_7;
    case Encoding::Iso8859_8:
    // ISO-8859-8-I decodes and encodes with the same index as ISO-8859-8.
    case Encoding::Iso8859_8I:
        return index_iso_8859_8;
    case Encoding::Iso8859_10:
        return index_iso_8859_10;
    case Encoding::Iso8859_13:
        return index_iso_8859_13;
    case Encoding::Iso8859_14:
        return index_iso_8859_14;
    case Encoding::Iso8859_15:
        return index_iso_8859_15;
    case Encoding::Iso8859_16:
        return index_iso_8859_16;
    case Encoding::Koi8R:
        return index_koi8_r;
    case Encoding::Koi8U:
        return index_koi8_u;
    case Encoding::Macintosh:
        return index_macintosh;
    case Encoding::Windows874:
        return index_windows_874;
    case Encoding::Windows1250:
        return index_windows_1250;
    case Encoding::Windows1251:
        return index_windows_1251;
    case Encoding::Windows1252:
        return index_windows_1252;
    case Encoding::Windows1253:
        return index_windows_1253;
    case Encoding::Windows1254:
        return index_windows_1254;
    case Encoding::Windows1255:
        return index_windows_1255;
    case Encoding::Windows1256:
        return index_windows_1256;
    case Encoding::Windows1257:
        return index_windows_1257;
    case Encoding::Windows1258:
        return index_windows_1258;
    case Encoding::XMacCyrillic:
        return index_x_mac_cyrillic;
    default:
        return nullptr;
    }
}

// One slot per Encoding value up to XUserDefined; the tables and the name list below are indexed
// by the enumerator's integer value.
constexpr std::size_t encoding_count = std::size_t(Encoding::XUserDefined) + 1;

// All tables are built on the first call, in a function-local static that C++ initializes once
// even with concurrent callers; later calls only index.
const SingleByteTable& single_byte_table(Encoding e)
{
    static const auto tables = [] {
        std::array<SingleByteTable, encoding_count> all{};
        for (std::size_t i = 0; i < encoding_count; ++i) {
            // Slots of encodings without a single-byte index stay zero-filled.
            if (const std::uint16_t* index = single_byte_index(Encoding(i)))
                all[i] = make_single_byte_table(index);
        }
        return all;
    }();
    return tables[std::size_t(e)];
}

// Alternates between an ASCII run copied in bulk and a run of high bytes looked up one by one in
// the prebuilt table; high bytes are never errors here except where the table holds the
// replacement bytes.
void decode_single_byte(std::string_view bytes, const SingleByteTable& table, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        while (i < n && s[i] >= 0x80) {
            // Example: byte 0xE9 uses row 0x69 of the table.
            const std::size_t b = s[i++] - 0x80u;
            out.short_bytes(table.bytes[b], table.length[b]);
        }
    }
}

// Each high byte maps to a fixed code point, byte 0x80 + k to U+F780 + k, so 0xFF becomes U+F7FF
// and no input is an error.
void decode_x_user_defined(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    for (std::size_t i = 0; i < n;) {
        i = copy_ascii(s, i, n, out);
        if (i < n)
            out.put(0xF780 + s[i++] - 0x80);
    }
}

// Zero for a pointer past the table's end, so callers can compute pointers from any lead and trail
// without their own bound check.
template <typename T, std::size_t N> char32_t index_at(const T (&index)[N], std::size_t pointer)
{
    return pointer < N ? char32_t(index[pointer]) : 0;
}

// Each row of the ranges table holds a starting pointer and the code point it stands for; zero is
// returned when the pointer has none.
char32_t gb18030_ranges_code_point(std::size_t pointer)
{
    // Pointers in this gap or past the last value have no code point.
    if ((pointer > 39419 && pointer < 189000) || pointer > 1237575)
        return 0;
    // This pointer is handled before the range search, and encode_gb18030 has the matching
    // inverse.
    if (pointer == 7457)
        return 0xE7C7;
    const auto* end = std::end(index_gb18030_ranges);
    // upper_bound finds the first row that starts after pointer, so the row before it is the one
    // containing pointer.
    const auto* after = std::upper_bound(std::begin(index_gb18030_ranges), end, pointer,
                                         [](std::size_t p, const std::uint32_t(&r)[2]) { return p < r[0]; });
    const auto& range = *(after - 1); // the first range starts at pointer 0
    // The offset into that row is added to its first code point: a pointer 5 past a row's start
    // gives that row's code point plus 5.
    return char32_t(range[1] + (pointer - range[0]));
}

// Serves both GBK and gb18030, which decode alike.
void decode_gb18030(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        if (i >= n)
            break;
        // copy_ascii left i on a byte of 0x80 or above.
        const unsigned first = s[i];
        // Byte 0x80 on its own decodes to U+20AC.
        if (first == 0x80) {
            out.put(0x20AC);
            ++i;
            continue;
        }
        // 0xFF is never a valid first byte.
        if (first == 0xFF) {
            out.replacement();
            ++i;
            continue;
        }
        // A first byte as the last byte of input is one error and ends the decoding.
        if (n - i < 2) {
            out.replacement();
            return;
        }
        const unsigned second = s[i + 1];
        if (second >= 0x30 && second <= 0x39) {
            // Four bytes: lead, digit, lead, digit. A wrong third or fourth byte is an error of
            // the first byte alone; what follows it is read again.
            if (n - i < 3) {
                out.replacement();
                return;
            }
            const unsigned third = s[i + 2];
            // Only the first byte is consumed, so the second, a digit, is then copied as ASCII.
            if (third < 0x81 || third > 0xFE) {
                out.replacement();
                ++i;
                continue;
            }
            if (n - i < 4) {
                out.replacement();
                return;
            }
            const unsigned fourth = s[i + 3];
            if (fourth < 0x30 || fourth > 0x39) {
                out.replacement();
                ++i;
                continue;
            }
            // Example: bytes 0x82 0x31 0x82 0x31 give ((1 * 10 + 1) * 126 + 1) * 10 + 1 = 13871;
            // encode_gb18030 runs the same arithmetic backwards.
            const std::size_t pointer =
                (((first - 0x81) * 10 + second - 0x30) * 126 + third - 0x81) * 10 + fourth - 0x30;
            const char32_t cp = gb18030_ranges_code_point(pointer);
            if (cp)
                out.put(cp);
            else
                out.replacement();
            i += 4;
            continue;
        }
        char32_t cp = 0;
        // Trails 0x40 to 0x7E give offsets 0 to 62 and 0x80 to 0xFE give 63 to 189, skipping 0x7F,
        // for 190 pointers per first byte.
        if ((second >= 0x40 && second <= 0x7E) || (second >= 0x80 && second <= 0xFE)) {
            const unsigned offset = second < 0x7F ? 0x40 : 0x41;
            cp = index_at(index_gb18030, (first - 0x81) * 190 + second - offset);
        }
        i += put_pair(cp, second, out);
    }
}

void decode_big5(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        if (i >= n)
            break;
        const unsigned lead = s[i];
        // copy_ascii stopped on a byte of 0x80 or more, so this rejects only 0x80 and 0xFF.
        if (lead < 0x81 || lead == 0xFF) {
            out.replacement();
            ++i;
            continue;
        }
        if (n - i < 2) {
            out.replacement();
            return;
        }
        const unsigned trail = s[i + 1];
        // Trails 0x40 to 0x7E give offsets 0 to 62 and 0xA1 to 0xFE give 63 to 156, for 157 per
        // lead; lead 0xA4 with trail 0x40 gives pointer 35 * 157 = 5495.
        if ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0xA1 && trail <= 0xFE)) {
            const unsigned offset = trail < 0x7F ? 0x40 : 0x62;
            const std::size_t pointer = (lead - 0x81) * 157 + trail - offset;
            // Four pointers stand for a letter and a combining mark.
            const char* pair = pointer == 1133   ? "\xC3\x8A\xCC\x84"
                               : pointer == 1135 ? "\xC3\x8A\xCC\x8C"
                               : pointer == 1164 ? "\xC3\xAA\xCC\x84"
                               : pointer == 1166 ? "\xC3\xAA\xCC\x8C"
                                                 : nullptr;
            // These four pointers each stand for two code points, written as fixed UTF-8 bytes
            // because put writes only one.
            if (pair) {
                out.bytes(pair, 4);
                i += 2;
                continue;
            }
            if (const char32_t cp = index_at(index_big5, pointer)) {
                out.put(cp);
                i += 2;
                continue;
            }
        }
        // Reached both for unmapped pairs and for trails outside the two ranges.
        out.replacement();
        // As in put_pair, an ASCII trail is left to be read again.
        i += trail < 0x80 ? 1 : 2;
    }
}

// Inclusive at both ends.
bool in(unsigned b, unsigned lo, unsigned hi)
{
    return b >= lo && b <= hi;
}

void decode_euc_jp(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        if (i >= n)
            break;
        const unsigned lead = s[i];
        // Valid leads are 0x8E, 0x8F and 0xA1 to 0xFE.
        if (lead != 0x8E && lead != 0x8F && !in(lead, 0xA1, 0xFE)) {
            out.replacement();
            ++i;
            continue;
        }
        if (n - i < 2) {
            out.replacement();
            return;
        }
        const unsigned b = s[i + 1];
        // Second bytes 0xA1 to 0xDF map linearly onto U+FF61 to U+FF9F, so 0x8E 0xA1 becomes
        // U+FF61.
        if (lead == 0x8E && in(b, 0xA1, 0xDF)) {
            out.put(0xFF61 - 0xA1 + b);
            i += 2;
            continue;
        }
        if (lead == 0x8F && in(b, 0xA1, 0xFE)) {
            // JIS X 0212: 0x8F and two more bytes.
            if (n - i < 3) {
                out.replacement();
                return;
            }
            const unsigned c = s[i + 2];
            const char32_t cp = in(c, 0xA1, 0xFE) ? index_at(index_jis0212, (b - 0xA1) * 94 + c - 0xA1) : 0;
            if (cp) {
                out.put(cp);
                i += 3;
            } else {
                out.replacement();
                // A third byte below 0x80 is read again; any other third byte is consumed with the
                // first two.
                i += c < 0x80 ? 2 : 3;
            }
            continue;
        }
        // Also reached for 0x8E or 0x8F with a second byte outside their ranges, where cp stays
        // zero and put_pair reports the error.
        const char32_t cp =
            in(lead, 0xA1, 0xFE) && in(b, 0xA1, 0xFE) ? index_at(index_jis0208, (lead - 0xA1) * 94 + b - 0xA1) : 0;
        i += put_pair(cp, b, out);
    }
}

void decode_iso_2022_jp(std::string_view bytes, Utf8Out& out)
{
    // Ascii, Roman, Katakana and LeadByte are output states chosen by escape sequences; TrailByte,
    // EscapeStart and Escape are passed through between bytes.
    enum State
    {
        Ascii,
        Roman,
        Katakana,
        LeadByte,
        TrailByte,
        EscapeStart,
        Escape
    };
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    State state = Ascii;
    // The output state to return to when an escape sequence fails.
    State output_state = Ascii;
    // Holds the first byte of a two-byte character in TrailByte, and the byte after ESC in Escape.
    unsigned lead = 0;
    bool output = false; // nothing was output since the last escape sequence
    std::size_t i = 0;
    // Runs once more with i == n so that every state can act on the end of input; b is 0 then.
    while (i <= n) {
        const bool end = i == n;
        const unsigned b = end ? 0 : s[i];
        switch (state) {
        case Ascii:
        case Roman:
            if (end)
                return;
            ++i;
            if (b == 0x1B) {
                state = EscapeStart;
            } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
                output = false;
                // Roman differs from Ascii only in 0x5C, which becomes U+00A5, and 0x7E, which
                // becomes U+203E.
                if (state == Roman && b == 0x5C)
                    out.put(0xA5);
                else if (state == Roman && b == 0x7E)
                    out.put(0x203E);
                else
                    out.put(b);
            } else {
                output = false;
                out.replacement();
            }
            break;
        case Katakana:
            if (end)
                return;
            ++i;
            if (b == 0x1B) {
                state = EscapeStart;
            } else {
                output = false;
                if (in(b, 0x21, 0x5F))
                    out.put(0xFF61 - 0x21 + b);
                else
                    out.replacement();
            }
            break;
        case LeadByte:
            if (end)
                return;
            ++i;
            if (b == 0x1B) {
                state = EscapeStart;
            } else if (in(b, 0x21, 0x7E)) {
                output = false;
                lead = b;
                state = TrailByte;
            } else {
                output = false;
                out.replacement();
            }
            break;
        case TrailByte:
            // Input that ends between a lead and its trail is one error.
            if (end) {
                out.replacement();
                return;
            }
            ++i;
            // ESC in place of a trail ends the character with an error and starts an escape
            // sequence.
            if (b == 0x1B) {
                state = EscapeStart;
                out.replacement();
            } else {
                // The trail is consumed whether or not the pair maps, and the next byte is a lead
                // again.
                state = LeadByte;
                const char32_t cp = in(b, 0x21, 0x7E) ? index_at(index_jis0208, (lead - 0x21) * 94 + b - 0x21) : 0;
                if (cp)
                    out.put(cp);
                else
                    out.replacement();
            }
            break;
        case EscapeStart:
            // Only 0x24 and 0x28 may follow ESC; the one seen is kept in lead for the Escape
            // state.
            if (!end && (b == 0x24 || b == 0x28)) {
                lead = b;
                state = Escape;
                ++i;
            } else {
                // The byte is read again in the state before the escape.
                output = false;
                state = output_state;
                out.replacement();
            }
            break;
        case Escape: {
            const unsigned l = lead;
            lead = 0;
            State next = Escape;
            // 0x28 followed by 0x42, 0x4A or 0x49 selects Ascii, Roman or Katakana; 0x24 followed
            // by 0x40 or 0x42 selects the two-byte state.
            if (!end && l == 0x28 && b == 0x42)
                next = Ascii;
            else if (!end && l == 0x28 && b == 0x4A)
                next = Roman;
            else if (!end && l == 0x28 && b == 0x49)
                next = Katakana;
            else if (!end && l == 0x24 && (b == 0x40 || b == 0x42))
                next = LeadByte;
            if (next != Escape) {
                ++i;
                state = output_state = next;
                // output is still true only when no byte was decoded since the previous escape
                // sequence.
                const bool was = output;
                output = true;
                if (was)
                    out.replacement(); // two escape sequences in a row
            } else {
                // The escape's second byte and this one are read again, after ESC alone failed.
                --i;
                output = false;
                state = output_state;
                out.replacement();
            }
            break;
        }
        }
    }
}

void decode_shift_jis(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        if (i >= n)
            break;
        const unsigned lead = s[i];
        // 0x80 decodes to U+0080.
        if (lead == 0x80) {
            out.put(0x80);
            ++i;
            continue;
        }
        // Single bytes 0xA1 to 0xDF map linearly onto U+FF61 to U+FF9F.
        if (in(lead, 0xA1, 0xDF)) {
            out.put(0xFF61 - 0xA1 + lead);
            ++i;
            continue;
        }
        // Two-byte leads are 0x81 to 0x9F and 0xE0 to 0xFC.
        if (!in(lead, 0x81, 0x9F) && !in(lead, 0xE0, 0xFC)) {
            out.replacement();
            ++i;
            continue;
        }
        if (n - i < 2) {
            out.replacement();
            return;
        }
        const unsigned b = s[i + 1];
        char32_t cp = 0;
        if (in(b, 0x40, 0x7E) || in(b, 0x80, 0xFC)) {
            const unsigned offset = b < 0x7F ? 0x40 : 0x41;
            // Leads 0x81 to 0x9F give rows 0 to 30 and 0xE0 to 0xFC rows 31 to 59, each of 188
            // pointers; 0x82 0x40 is pointer 188.
            const unsigned lead_offset = lead < 0xA0 ? 0x81 : 0xC1;
            const std::size_t pointer = (lead - lead_offset) * 188 + b - offset;
            // This pointer range maps straight onto code points from U+E000: 8836 gives U+E000 and
            // 10715 gives U+E757.
            cp = pointer >= 8836 && pointer <= 10715 ? char32_t(0xE000 - 8836 + pointer)
                                                     : index_at(index_jis0208, pointer);
        }
        i += put_pair(cp, b, out);
    }
}

void decode_euc_kr(std::string_view bytes, Utf8Out& out)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        i = copy_ascii(s, i, n, out);
        if (i >= n)
            break;
        const unsigned lead = s[i];
        if (!in(lead, 0x81, 0xFE)) {
            out.replacement();
            ++i;
            continue;
        }
        if (n - i < 2) {
            out.replacement();
            return;
        }
        const unsigned b = s[i + 1];
        // Trails 0x41 to 0xFE give offsets 0 to 189; lead 0xB0 with trail 0xA1 is pointer 47 * 190
        // + 96 = 9026.
        const char32_t cp = in(b, 0x41, 0xFE) ? index_at(index_euc_kr, (lead - 0x81) * 190 + b - 0x41) : 0;
        i += put_pair(cp, b, out);
    }
}

// ---------------------------------------------------------------------------------------------
// Content-Type and the meta prescan

bool is_http_space(char c)
{
    // Unlike is_ascii_space, this leaves out form feed.
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

std::string_view trim_http_space(std::string_view s)
{
    while (!s.empty() && is_http_space(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_http_space(s.back()))
        s.remove_suffix(1);
    return s;
}

struct MimeType
{
    std::string essence; // "type/subtype", lower case; empty when the value is not a MIME type
    // The first non-empty charset parameter, unquoted but not yet checked as a label.
    std::optional<std::string> charset;
};

// The MIME type of a Content-Type value: its essence and its first charset parameter.
MimeType parse_mime_type(std::string_view value)
{
    MimeType m;
    value = trim_http_space(value);
    // Without a ';' the whole value is the essence.
    const std::size_t semicolon = std::min(value.find(';'), value.size());
    const std::string_view essence = trim_http_space(value.substr(0, semicolon));
    const std::size_t slash = essence.find('/');
    // A missing '/', an empty type or subtype, or whitespace inside rejects the value: essence
    // stays empty and no parameter is read. Example: Text/HTML; Charset="utf-8" gives essence
    // text/html and charset utf-8.
    if (slash == 0 || slash == std::string_view::npos || slash + 1 == essence.size() ||
        essence.find_first_of(" \t\r\n", 0) != std::string_view::npos)
        return m;
    for (char c : essence)
        m.essence.push_back(ascii_lower(c));
    std::size_t i = semicolon;
    while (i < value.size()) {
        ++i; // past ';'
        while (i < value.size() && is_http_space(value[i]))
            ++i;
        // The name runs to the next ';' or '=' and is not trimmed.
        const std::size_t name_end = std::min(value.find_first_of(";=", i), value.size());
        const std::string_view name = value.substr(i, name_end - i);
        i = name_end;
        // A parameter without '=' is skipped.
        if (i >= value.size() || value[i] == ';')
            continue;
        ++i; // past '='
        std::string parameter;
        if (i < value.size() && value[i] == '"') {
            // A backslash keeps the next character literally; after the closing quote, everything
            // up to the next ';' is dropped.
            for (++i; i < value.size() && value[i] != '"'; ++i) {
                if (value[i] == '\\' && i + 1 < value.size())
                    ++i;
                parameter.push_back(value[i]);
            }
            i = std::min(value.find(';', i), value.size());
        } else {
            const std::size_t end = std::min(value.find(';', i), value.size());
            parameter = std::string(trim_http_space(value.substr(i, end - i)));
            i = end;
        }
        // Names compare without case; an empty value does not count, so a later charset parameter
        // can still be taken.
        if (!m.charset && !parameter.empty() && equals_ignoring_case(name, "charset"))
            m.charset = std::move(parameter);
    }
    return m;
}

// "Extracting a character encoding from a meta element": the charset=... inside a content
// attribute's value (already lower case).
std::optional<Encoding> charset_in_content(std::string_view s)
{
    std::size_t pos = 0;
    for (;;) {
        const std::size_t at = s.find("charset", pos);
        if (at == std::string_view::npos)
            return std::nullopt;
        std::size_t i = at + 7;
        while (i < s.size() && is_ascii_space(static_cast<unsigned char>(s[i])))
            ++i;
        // A "charset" without '=' is skipped and the search resumes where the spaces ended, so in
        // "charsetx; charset=utf-8" the second one is used.
        if (i >= s.size() || s[i] != '=') {
            pos = i;
            continue;
        }
        ++i;
        while (i < s.size() && is_ascii_space(static_cast<unsigned char>(s[i])))
            ++i;
        if (i >= s.size())
            return std::nullopt;
        // A quoted value needs its closing quote; an unquoted one ends at whitespace or ';'.
        if (s[i] == '"' || s[i] == '\'') {
            const std::size_t close = s.find(s[i], i + 1);
            if (close == std::string_view::npos)
                return std::nullopt;
            // An unknown label gives nullopt; no later charset is tried.
            return encoding_for_label(s.substr(i + 1, close - i - 1));
        }
        std::size_t end = i;
        while (end < s.size() && !is_ascii_space(static_cast<unsigned char>(s[end])) && s[end] != ';')
            ++end;
        return encoding_for_label(s.substr(i, end - i));
    }
}

// The HTML standard's prescan over bytes, which end where the scan must stop. Running out of
// bytes anywhere (inside a comment, a tag or an attribute) ends the scan without an answer.
class Prescan
{
public:
    // Only a view is kept, so the bytes must outlive the object.
    explicit Prescan(std::string_view bytes) : m_b(bytes) {}

    std::optional<Encoding> run()
    {
        using namespace std::string_view_literals;
        // Two fixed six-byte patterns at the very start choose little- or big-endian UTF-16 before
        // any markup is read.
        if (m_b.substr(0, 6) == "\x3C\x00\x3F\x00\x78\x00"sv)
            return Encoding::Utf16Le;
        if (m_b.substr(0, 6) == "\x00\x3C\x00\x3F\x00\x78"sv)
            return Encoding::Utf16Be;
        // Each branch leaves m_pos on the last byte it consumed, and the loop's ++m_pos steps past
        // it.
        for (; m_pos < m_b.size(); ++m_pos) {
            if (at("<!--")) {
                // The search starts two bytes in, so "<!-->" is already a closed comment.
                const std::size_t end = m_b.find("-->", m_pos + 2);
                if (end == std::string_view::npos)
                    return std::nullopt;
                m_pos = end + 2;
            } else if (at_meta()) {
                // Moves past "<meta" onto the space or '/' that at_meta checked.
                m_pos += 5;
                const std::optional<Encoding> e = meta();
                // A meta without a usable charset does not end the scan; later tags are still
                // read.
                if (e || m_exhausted)
                    return e;
            } else if (at_tag()) {
                // After the tag name, its attributes are read and discarded so that a '>' inside a
                // quoted value is not taken for the end of the tag.
                while (m_pos < m_b.size() && !is_ascii_space(byte()) && byte() != '>')
                    ++m_pos;
                Attribute a;
                while (attribute(a)) {
                }
                if (m_exhausted)
                    return std::nullopt;
            } else if (at("<!") || at("</") || at("<?")) {
                // Other markup is skipped to its first '>'; with none left the scan gives up.
                const std::size_t end = m_b.find('>', m_pos + 1);
                if (end == std::string_view::npos)
                    return std::nullopt;
                m_pos = end;
            }
        }
        return std::nullopt;
    }

private:
    struct Attribute
    {
        std::string name;
        std::string value;
    };

    unsigned char byte() const { return static_cast<unsigned char>(m_b[m_pos]); }
    // substr clamps at the end, so near the end a shorter view is compared and the test fails.
    bool at(std::string_view s) const { return m_b.substr(m_pos, s.size()) == s; }

    // Needs six bytes, "<meta" in any case and then a space or '/', so "<metadata" is not a meta
    // tag.
    bool at_meta() const
    {
        if (m_b.size() - m_pos < 6 || !equals_ignoring_case(m_b.substr(m_pos, 5), "<meta"))
            return false;
        const auto c = static_cast<unsigned char>(m_b[m_pos + 5]);
        return is_ascii_space(c) || c == '/';
    }

    // True for '<' or "</" followed by an ASCII letter; m_pos must be inside the bytes.
    bool at_tag() const
    {
        std::size_t i = m_pos + 1;
        if (m_b[m_pos] != '<')
            return false;
        if (i < m_b.size() && m_b[i] == '/')
            ++i;
        if (i >= m_b.size())
            return false;
        const char c = ascii_lower(m_b[i]);
        return c >= 'a' && c <= 'z';
    }

    // One <meta>: its attributes up to the end of the tag, then the encoding they declare.
    std::optional<Encoding> meta()
    {
        // Names already seen; a repeated attribute is ignored entirely, so the first one wins.
        std::vector<std::string> seen;
        bool got_pragma = false;
        // Unset until an attribute supplies an encoding; true when it came from content, which
        // then also needs http-equiv, and false when it came from charset.
        std::optional<bool> need_pragma;
        std::optional<Encoding> charset;
        bool charset_failed = false; // a charset attribute with an unknown label
        Attribute a;
        while (attribute(a)) {
            if (std::find(seen.begin(), seen.end(), a.name) != seen.end())
                continue;
            seen.push_back(a.name);
            if (a.name == "http-equiv") {
                if (a.value == "content-type")
                    got_pragma = true;
            } else if (a.name == "content") {
                // content is used only while no charset was found and no charset attribute had an
                // unknown label.
                if (!charset && !charset_failed) {
                    if (const std::optional<Encoding> e = charset_in_content(a.value)) {
                        charset = e;
                        need_pragma = true;
                    }
                }
            } else if (a.name == "charset") {
                // A charset attribute replaces an encoding taken from content, even when its
                // unknown label leaves charset empty.
                charset = encoding_for_label(a.value);
                charset_failed = !charset;
                need_pragma = false;
            }
        }
        // Example: content="text/html; charset=koi8-r" alone gives nothing, while adding
        // http-equiv="Content-Type" gives KOI8-R.
        if (m_exhausted || !need_pragma || (*need_pragma && !got_pragma) || !charset)
            return std::nullopt;
        // A declared UTF-16 is taken as UTF-8, and x-user-defined as windows-1252.
        if (*charset == Encoding::Utf16Be || *charset == Encoding::Utf16Le)
            return Encoding::Utf8;
        if (*charset == Encoding::XUserDefined)
            return Encoding::Windows1252;
        return charset;
    }

    // Returns false so callers can return it directly and end the attribute loop.
    bool out_of_bytes()
    {
        m_exhausted = true;
        return false;
    }

    // "Get an attribute": false at the end of the tag, or when the bytes run out (m_exhausted).
    bool attribute(Attribute& a)
    {
        // The same Attribute is reused across calls, so both fields are cleared first.
        a.name.clear();
        a.value.clear();
        while (m_pos < m_b.size() && (is_ascii_space(byte()) || byte() == '/'))
            ++m_pos;
        if (m_pos >= m_b.size())
            return out_of_bytes();
        // m_pos stays on '>', and the caller's loop steps past it.
        if (byte() == '>')
            return false;
        for (;; ++m_pos) {
            if (m_pos >= m_b.size())
                return out_of_bytes();
            const unsigned char c = byte();
            // An '=' at the very start becomes part of the name instead of starting a value.
            if (c == '=' && !a.name.empty()) {
                ++m_pos;
                return value(a);
            }
            if (is_ascii_space(c))
                break;
            // '/' or '>' ends a name without a value; m_pos stays on it so the next call sees it.
            if (c == '/' || c == '>')
                return true;
            a.name.push_back(ascii_lower(char(c)));
        }
        while (m_pos < m_b.size() && is_ascii_space(byte()))
            ++m_pos;
        if (m_pos >= m_b.size())
            return out_of_bytes();
        if (byte() != '=')
            return true; // a name without a value; this byte begins what follows
        ++m_pos;
        return value(a);
    }

    bool value(Attribute& a)
    {
        while (m_pos < m_b.size() && is_ascii_space(byte()))
            ++m_pos;
        if (m_pos >= m_b.size())
            return out_of_bytes();
        // A quoted value runs to the matching quote and may hold spaces and '>'.
        const unsigned char quote = byte();
        if (quote == '"' || quote == '\'') {
            for (++m_pos; m_pos < m_b.size(); ++m_pos) {
                if (byte() == quote) {
                    ++m_pos;
                    return true;
                }
                // Values are lower-cased here, which charset_in_content and the comparisons in
                // meta depend on.
                a.value.push_back(ascii_lower(char(byte())));
            }
            return out_of_bytes();
        }
        // '>' right after '=' gives an empty value and is left for the next call to end the tag.
        if (quote == '>')
            return true;
        // An unquoted value ends at whitespace or '>'.
        for (; m_pos < m_b.size(); ++m_pos) {
            if (is_ascii_space(byte()) || byte() == '>')
                return true;
            a.value.push_back(ascii_lower(char(byte())));
        }
        return out_of_bytes();
    }

    std::string_view m_b;
    std::size_t m_pos = 0;
    // Set once the bytes run out inside a comment, tag or attribute; run and meta then give no
    // answer.
    bool m_exhausted = false;
};

// "Get an XML encoding": the encoding pseudo-attribute of an XML declaration at the very start.
std::optional<Encoding> xml_declaration_encoding(std::string_view b)
{
    // Only a lower-case "<?xml" at offset 0 counts.
    if (b.substr(0, 5) != "<?xml")
        return std::nullopt;
    // Everything up to the first '>' is searched, whether or not it lies inside quotes.
    const std::size_t end = b.find('>');
    if (end == std::string_view::npos)
        return std::nullopt;
    const std::string_view decl = b.substr(0, end);
    std::size_t i = decl.find("encoding");
    if (i == std::string_view::npos)
        return std::nullopt;
    i += 8;
    // Any byte up to 0x20 counts as whitespace here, more than is_ascii_space allows.
    while (i < decl.size() && static_cast<unsigned char>(decl[i]) <= 0x20)
        ++i;
    if (i >= decl.size() || decl[i] != '=')
        return std::nullopt;
    ++i;
    while (i < decl.size() && static_cast<unsigned char>(decl[i]) <= 0x20)
        ++i;
    if (i >= decl.size() || (decl[i] != '"' && decl[i] != '\''))
        return std::nullopt;
    const std::size_t close = decl.find(decl[i], i + 1);
    if (close == std::string_view::npos)
        return std::nullopt;
    const std::string_view label = decl.substr(i + 1, close - i - 1);
    // A label holding such a byte is rejected rather than trimmed.
    if (std::any_of(label.begin(), label.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20; }))
        return std::nullopt;
    // Example: <?xml version="1.0" encoding='Shift_JIS'?> gives ShiftJis; a declared UTF-16 is
    // taken as UTF-8.
    const std::optional<Encoding> e = encoding_for_label(label);
    if (e == Encoding::Utf16Be || e == Encoding::Utf16Le)
        return Encoding::Utf8;
    return e;
}

} // namespace

std::string_view encoding_name(Encoding encoding)
{
    // Ordered by enumerator value; the static_assert ties the count to encoding_count but cannot
    // check the order.
    static constexpr std::string_view names[] = {
        "UTF-8",        "IBM866",       "ISO-8859-2",   "ISO-8859-3",     "ISO-8859-4",     "ISO-8859-5",
        "ISO-8859-6",   "ISO-8859-7",   "ISO-8859-8",   "ISO-8859-8-I",   "ISO-8859-10",    "ISO-8859-13",
        "ISO-8859-14",  "ISO-8859-15",  "ISO-8859-16",  "KOI8-R",         "KOI8-U",         "macintosh",
        "windows-874",  "windows-1250", "windows-1251", "windows-1252",   "windows-1253",   "windows-1254",
        "windows-1255", "windows-1256", "windows-1257", "windows-1258",   "x-mac-cyrillic", "GBK",
        "gb18030",      "Big5",         "EUC-JP",       "ISO-2022-JP",    "Shift_JIS",      "EUC-KR",
        "replacement",  "UTF-16BE",     "UTF-16LE",     "x-user-defined",
    };
    static_assert(std::size(names) == encoding_count);
    return names[std::size_t(encoding)];
}

std::optional<Encoding> encoding_for_label(std::string_view label)
{
    // Example: " Latin1 " trims to "Latin1", which matches "latin1" and gives Windows1252.
    while (!label.empty() && is_ascii_space(static_cast<unsigned char>(label.front())))
        label.remove_prefix(1);
    while (!label.empty() && is_ascii_space(static_cast<unsigned char>(label.back())))
        label.remove_suffix(1);
    // A linear search of the label table; an unknown or empty label gives nullopt.
    for (const Label& l : labels) {
        if (equals_ignoring_case(label, l.label))
            return l.encoding;
    }
    return std::nullopt;
}

std::optional<Encoding> bom_encoding(std::string_view bytes, std::size_t* length)
{
    // length, when given, receives how many bytes to skip: 3 for UTF-8, 2 for either UTF-16, 0
    // when there is no BOM.
    std::size_t n = 0;
    std::optional<Encoding> e;
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        n = 3;
        e = Encoding::Utf8;
    } else if (bytes.substr(0, 2) == "\xFE\xFF") {
        n = 2;
        e = Encoding::Utf16Be;
    } else if (bytes.substr(0, 2) == "\xFF\xFE") {
        n = 2;
        e = Encoding::Utf16Le;
    }
    if (length)
        *length = n;
    return e;
}

std::optional<Encoding> content_type_charset(std::string_view content_type)
{
    const MimeType m = parse_mime_type(content_type);
    // An unknown label gives nullopt, just like a missing charset.
    return m.charset ? encoding_for_label(*m.charset) : std::nullopt;
}

std::optional<Encoding> prescan_meta_charset(std::string_view bytes)
{
    // Only the first 1024 bytes are read, and the meta prescan is tried before the XML
    // declaration.
    const std::string_view head = bytes.substr(0, 1024);
    if (const std::optional<Encoding> e = Prescan(head).run())
        return e;
    return xml_declaration_encoding(head);
}

std::string decode_to_utf8(std::string_view bytes, Encoding encoding)
{
    std::size_t bom = 0;
    // The BOM is dropped only when it names the encoding being decoded; a UTF-8 BOM decoded as
    // windows-1252 stays and becomes three characters.
    if (bom_encoding(bytes, &bom) != encoding)
        bom = 0;
    bytes.remove_prefix(bom);
    if (encoding == Encoding::Utf8) {
        // Most pages: one scan and one copy.
        if (sornex::text::is_valid(bytes))
            return std::string(bytes);
        // The extra 16 bytes leave room for replacements, which can be longer than the bytes they
        // replace.
        std::string out;
        out.reserve(bytes.size() + 16);
        decode_utf8(bytes, out);
        return out;
    }
    // Non-empty input in the replacement encoding decodes to a single replacement character,
    // whatever its length.
    if (encoding == Encoding::Replacement)
        return bytes.empty() ? std::string() : std::string(replacement_utf8);
    // Room for the usual growth: two-byte characters become three bytes, and most of a page in a
    // single-byte encoding is ASCII markup.
    const std::size_t n = bytes.size();
    // Example: 1000 bytes start with room for 1250 in a single-byte encoding and 1500 otherwise,
    // plus Utf8Out's 16 bytes of slack.
    Utf8Out out(single_byte_index(encoding) ? n + n / 4 : n + n / 2);
    switch (encoding) {
    case Encoding::Utf16Be:
    case Encoding::Utf16Le:
        decode_utf16(bytes, encoding == Encoding::Utf16Be, out);
        break;
    case Encoding::XUserDefined:
        decode_x_user_defined(bytes, out);
        break;
    // GBK and gb18030 share one decoder.
    case Encoding::Gbk:
    case Encoding::Gb18030:
        decode_gb18030(bytes, out);
        break;
    case Encoding::Big5:
        decode_big5(bytes, out);
        break;
    case Encoding::EucJp:
        decode_euc_jp(bytes, out);
        break;
    case Encoding::Iso2022Jp:
        decode_iso_2022_jp(bytes, out);
        break;
    case Encoding::ShiftJis:
        decode_shift_jis(bytes, out);
        break;
    case Encoding::EucKr:
        decode_euc_kr(bytes, out);
        break;
    // Every encoding still left has a single-byte index; UTF-8 and replacement returned above.
    default:
        decode_single_byte(bytes, single_byte_table(encoding), out);
        break;
    }
    return out.take();
}

Encoding output_encoding(Encoding encoding)
{
    // These three fall back to UTF-8, matching encode_code_point, which writes UTF-8 for them.
    switch (encoding) {
    case Encoding::Replacement:
    case Encoding::Utf16Be:
    case Encoding::Utf16Le:
        return Encoding::Utf8;
    default:
        return encoding;
    }
}

namespace {

// The first pointer (or the last one) of an index that holds code_point, from pointer `from` on.
template <typename T, std::size_t N>
std::optional<std::size_t> index_pointer(const T (&index)[N], char32_t code_point, std::size_t from = 0,
                                         bool last = false)
{
    // A linear scan from `from`; with last set it keeps going and returns the final match.
    std::optional<std::size_t> found;
    for (std::size_t p = from; p < N; ++p) {
        if (char32_t(index[p]) == code_point) {
            found = p;
            if (!last)
                break;
        }
    }
    return found;
}

void put_bytes(std::string& out, unsigned a, unsigned b)
{
    out += char(a);
    out += char(b);
}

bool encode_gb18030(char32_t cp, bool gbk, std::string& out)
{
    // U+E5E5 is never encoded in either encoding.
    if (cp == 0xE5E5)
        return false;
    // GBK writes U+20AC as the single byte 0x80, the inverse of the decoder.
    if (gbk && cp == 0x20AC) {
        out += char(0x80);
        return true;
    }
    if (const std::optional<std::size_t> pointer = index_pointer(index_gb18030, cp)) {
        // The inverse of the decoder's two-byte pointer: offsets below 0x3F add 0x40 and the rest
        // 0x41, so pointer 190 gives 0x82 0x40.
        const std::size_t trail = *pointer % 190;
        put_bytes(out, unsigned(*pointer / 190 + 0x81), unsigned(trail + (trail < 0x3F ? 0x40 : 0x41)));
        return true;
    }
    // GBK has no four-byte form.
    if (gbk)
        return false;
    std::size_t pointer;
    // The inverse of the decoder's special case for this pointer.
    if (cp == 0xE7C7) {
        pointer = 7457;
    } else {
        const auto* end = std::end(index_gb18030_ranges);
        // Rows are searched here by their code point column, giving the last row whose first code
        // point is not above cp.
        const auto* after = std::upper_bound(std::begin(index_gb18030_ranges), end, cp,
                                             [](char32_t c, const std::uint32_t(&r)[2]) { return c < r[1]; });
        const auto& range = *(after - 1);
        pointer = range[0] + (cp - range[1]);
    }
    // Splits the pointer into its four bytes: 13871 gives b1 = 1 with 1271 left, b2 = 1 with 11
    // left, so the output is 0x82 0x31 0x82 0x31.
    const std::size_t b1 = pointer / 12600;
    pointer %= 12600;
    const std::size_t b2 = pointer / 1260;
    pointer %= 1260;
    put_bytes(out, unsigned(b1 + 0x81), unsigned(b2 + 0x30));
    put_bytes(out, unsigned(pointer / 10 + 0x81), unsigned(pointer % 10 + 0x30));
    return true;
}

bool encode_big5(char32_t cp, std::string& out)
{
    // For these six code points the last matching pointer is used instead of the first.
    const bool last = cp == 0x2550 || cp == 0x255E || cp == 0x2561 || cp == 0x256A || cp == 0x5341 || cp == 0x5345;
    // The search starts at pointer (0xA1 - 0x81) * 157 = 5024, so leads 0x81 to 0xA0 are never
    // written.
    const std::optional<std::size_t> pointer = index_pointer(index_big5, cp, (0xA1 - 0x81) * 157, last);
    if (!pointer)
        return false;
    const std::size_t trail = *pointer % 157;
    // Pointer 5495 gives lead 35 + 0x81 = 0xA4 and trail 0 + 0x40.
    put_bytes(out, unsigned(*pointer / 157 + 0x81), unsigned(trail + (trail < 0x3F ? 0x40 : 0x62)));
    return true;
}

// The Shift_JIS and EUC-JP encoders' common start: true with *byte set for one-byte results.
bool jis_single(char32_t& cp, bool shift_jis, std::string& out)
{
    // cp is in and out: when false is returned, U+2212 has become U+FF0D for the caller's table
    // lookup.
    if (cp == 0xA5) {
        out += char(0x5C);
        return true;
    }
    if (cp == 0x203E) {
        out += char(0x7E);
        return true;
    }
    // U+FF61 to U+FF9F become one byte from 0xA1 to 0xDF, with 0x8E first in EUC-JP; U+FF61 is
    // 0xA1 in Shift_JIS and 0x8E 0xA1 in EUC-JP.
    if (cp >= 0xFF61 && cp <= 0xFF9F) {
        if (!shift_jis)
            out += char(0x8E);
        out += char(cp - 0xFF61 + 0xA1);
        return true;
    }
    if (cp == 0x2212)
        cp = 0xFF0D;
    return false;
}

bool encode_shift_jis(char32_t cp, std::string& out)
{
    if (cp == 0x80) {
        out += char(0x80);
        return true;
    }
    if (jis_single(cp, true, out))
        return true;
    std::optional<std::size_t> pointer;
    // Pointers 8272 to 8835 are skipped, so a code point found only there cannot be encoded.
    for (std::size_t p = 0; p < std::size(index_jis0208); ++p) {
        if (char32_t(index_jis0208[p]) == cp && !(p >= 8272 && p <= 8835)) {
            pointer = p;
            break;
        }
    }
    if (!pointer)
        return false;
    const std::size_t lead = *pointer / 188;
    const std::size_t trail = *pointer % 188;
    // Rows below 31 use leads from 0x81 and the rest leads from 0xC1, so row 31 starts at 0xE0;
    // pointer 188 gives 0x82 0x40.
    put_bytes(out, unsigned(lead + (lead < 0x1F ? 0x81 : 0xC1)), unsigned(trail + (trail < 0x3F ? 0x40 : 0x41)));
    return true;
}

bool encode_euc_jp(char32_t cp, std::string& out)
{
    if (jis_single(cp, false, out))
        return true;
    const std::optional<std::size_t> pointer = index_pointer(index_jis0208, cp);
    if (!pointer)
        return false;
    // pointer / 94 and pointer % 94 are row and column, each offset by 0xA1.
    put_bytes(out, unsigned(*pointer / 94 + 0xA1), unsigned(*pointer % 94 + 0xA1));
    return true;
}

} // namespace

// Appends the bytes for cp and returns true, or returns false with out unchanged when the encoding
// cannot represent it; the caller decides what to write instead.
bool encode_code_point(Encoding encoding, char32_t cp, std::string& out)
{
    // ASCII is written unchanged in every encoding except replacement, which goes to the UTF-8
    // branch below.
    if (cp < 0x80 && encoding != Encoding::Replacement) {
        out += char(cp);
        return true;
    }
    switch (encoding) {
    case Encoding::Utf8:
    case Encoding::Utf16Be:
    case Encoding::Utf16Le:
    case Encoding::Replacement:
        sornex::text::append_utf8(out, cp);
        return true;
    // The inverse of decode_x_user_defined.
    case Encoding::XUserDefined:
        if (cp >= 0xF780 && cp <= 0xF7FF) {
            out += char(cp - 0xF780 + 0x80);
            return true;
        }
        return false;
    case Encoding::Gbk:
    case Encoding::Gb18030:
        return encode_gb18030(cp, encoding == Encoding::Gbk, out);
    case Encoding::Big5:
        return encode_big5(cp, out);
    case Encoding::EucJp:
        return encode_euc_jp(cp, out);
    case Encoding::ShiftJis:
        return encode_shift_jis(cp, out);
    case Encoding::Iso2022Jp: {
        char32_t c = cp;
        // Each character is a whole escape-wrapped sequence that returns to ASCII, so consecutive
        // calls share no state.
        if (c == 0xA5 || c == 0x203E) {
            out += "\x1b(J";
            out += char(c == 0xA5 ? 0x5C : 0x7E);
            out += "\x1b(B";
            return true;
        }
        if (c == 0x2212)
            c = 0xFF0D;
        const std::optional<std::size_t> pointer = index_pointer(index_jis0208, c);
        if (!pointer)
            return false;
        out += "\x1b$B";
        // Row and column of the pointer, each offset by 0x21.
        put_bytes(out, unsigned(*pointer / 94 + 0x21), unsigned(*pointer % 94 + 0x21));
        out += "\x1b(B";
        return true;
    }
    case Encoding::EucKr: {
        const std::optional<std::size_t> pointer = index_pointer(index_euc_kr, cp);
        if (!pointer)
            return false;
        // The inverse of decode_euc_kr: pointer 9026 gives 47 + 0x81 = 0xB0 and 96 + 0x41 = 0xA1.
        put_bytes(out, unsigned(*pointer / 190 + 0x81), unsigned(*pointer % 190 + 0x41));
        return true;
    }
    default: {
        const std::uint16_t* index = single_byte_index(encoding);
        if (!index)
            return false;
        // A linear search of the 128 high bytes; the first match wins.
        for (std::size_t b = 0; b < 128; ++b) {
            if (index[b] != 0 && char32_t(index[b]) == cp) {
                out += char(0x80 + b);
                return true;
            }
        }
        return false;
    }
    }
}

PageEncoding sniff_page_encoding(std::string_view bytes, std::string_view content_type)
{
    // A BOM overrides every other source.
    if (const std::optional<Encoding> e = bom_encoding(bytes))
        return {*e, EncodingSource::ByteOrderMark};
    const MimeType m = parse_mime_type(content_type);
    // A charset with an unknown label is ignored and sniffing goes on.
    if (m.charset) {
        if (const std::optional<Encoding> e = encoding_for_label(*m.charset))
            return {*e, EncodingSource::ContentType};
    }
    // Without a usable Content-Type a browser sniffs the type, and a page that is HTML gets the
    // prescan; on anything else the prescan finds nothing.
    if (m.essence.empty() || m.essence == "text/html") {
        if (const std::optional<Encoding> e = prescan_meta_charset(bytes))
            return {*e, EncodingSource::MetaPrescan};
    }
    // Example: "text/plain" without a charset skips the prescan and ends here with UTF-8.
    return {Encoding::Utf8, EncodingSource::Default};
}

DecodedPage decode_page(std::string_view bytes, std::string_view content_type)
{
    DecodedPage page;
    // Sniffing and decoding read the same bytes, so a BOM that chose the encoding is then stripped
    // by decode_to_utf8.
    page.encoding = sniff_page_encoding(bytes, content_type);
    page.text = decode_to_utf8(bytes, page.encoding.encoding);
    return page;
}

} // namespace sornex::text
