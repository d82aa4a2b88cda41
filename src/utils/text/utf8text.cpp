#include "utils/text/utf8text.h"

#include <cstring>

#include <QChar>
#include <QString>

namespace sornex::text {
namespace {

// Length of the continuation and the range of the first continuation byte for a lead byte;
// need < 0 for a byte that cannot begin a character.
struct Lead
{
    int need;
    unsigned char lo;
    unsigned char hi;
};

inline Lead lead_of(unsigned char b)
{
    if (b >= 0xC2 && b <= 0xDF)
        return {1, 0x80, 0xBF};
    if (b == 0xE0)
        return {2, 0xA0, 0xBF};
    if (b == 0xED)
        return {2, 0x80, 0x9F};
    if (b >= 0xE1 && b <= 0xEF)
        return {2, 0x80, 0xBF};
    if (b == 0xF0)
        return {3, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3)
        return {3, 0x80, 0xBF};
    if (b == 0xF4)
        return {3, 0x80, 0x8F};
    return {-1, 0, 0};
}

inline bool ascii_word(const unsigned char* p)
{
    std::uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return (w & 0x8080808080808080ULL) == 0;
}

// Calls emit(code_point, begin, end, valid) for each character, with U+FFFD and valid false for
// each maximal invalid subsequence.
template <typename Emit> void decode(std::string_view bytes, Emit&& emit)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            emit(char32_t(b), i, i + 1, true);
            ++i;
            continue;
        }
        const Lead lead = lead_of(b);
        if (lead.need < 0) {
            emit(char32_t(0xFFFD), i, i + 1, false);
            ++i;
            continue;
        }
        char32_t cp = b & (0x3F >> lead.need);
        std::size_t j = i + 1;
        int got = 0;
        unsigned char lo = lead.lo, hi = lead.hi;
        while (got < lead.need && j < n && s[j] >= lo && s[j] <= hi) {
            cp = (cp << 6) | (s[j] & 0x3F);
            ++j;
            ++got;
            lo = 0x80;
            hi = 0xBF;
        }
        const bool valid = got == lead.need;
        emit(valid ? cp : char32_t(0xFFFD), i, j, valid);
        i = j;
    }
}

// Letters with case, for the final-sigma rule: the three cased letter categories and the code
// points that Unicode marks Other_Lowercase or Other_Uppercase.
bool is_cased(char32_t c)
{
    switch (QChar::category(uint(c))) {
    case QChar::Letter_Uppercase:
    case QChar::Letter_Lowercase:
    case QChar::Letter_Titlecase:
        return true;
    default:
        break;
    }
    static const char32_t ranges[][2] = {
        {0xAA, 0xAA},       {0xBA, 0xBA},       {0x2B0, 0x2B8},     {0x2C0, 0x2C1},   {0x2E0, 0x2E4},
        {0x345, 0x345},     {0x37A, 0x37A},     {0x1D2C, 0x1D6A},   {0x1D78, 0x1D78}, {0x1D9B, 0x1DBF},
        {0x2071, 0x2071},   {0x207F, 0x207F},   {0x2090, 0x209C},   {0x2160, 0x217F}, {0x24B6, 0x24E9},
        {0x2C7C, 0x2C7D},   {0xA69C, 0xA69D},   {0xA770, 0xA770},   {0xA7F8, 0xA7F9}, {0xAB5C, 0xAB5F},
        {0x1F130, 0x1F149}, {0x1F150, 0x1F169}, {0x1F170, 0x1F189},
    };
    for (const auto& r : ranges) {
        if (c >= r[0] && c <= r[1])
            return true;
    }
    return false;
}

// Characters that the final-sigma rule looks through: marks, format characters, modifier letters
// and symbols, and the apostrophes, dots and colons that may stand inside a word.
bool is_case_ignorable(char32_t c)
{
    switch (QChar::category(uint(c))) {
    case QChar::Mark_NonSpacing:
    case QChar::Mark_Enclosing:
    case QChar::Other_Format:
    case QChar::Letter_Modifier:
    case QChar::Symbol_Modifier:
        return true;
    default:
        break;
    }
    switch (c) {
    case 0x27:
    case 0x2E:
    case 0x3A:
    case 0xB7:
    case 0x387:
    case 0x55F:
    case 0x5F4:
    case 0x2018:
    case 0x2019:
    case 0x2024:
    case 0x2027:
    case 0xFE13:
    case 0xFE52:
    case 0xFE55:
    case 0xFF07:
    case 0xFF0E:
    case 0xFF1A:
        return true;
    default:
        return false;
    }
}

bool final_sigma(const std::u32string& cps, std::size_t i)
{
    std::size_t j = i;
    char32_t c = 0;
    bool found = false;
    while (j > 0) {
        c = cps[--j];
        if (!is_case_ignorable(c)) {
            found = true;
            break;
        }
    }
    if (!found || !is_cased(c))
        return false;
    for (j = i + 1; j < cps.size(); ++j) {
        if (!is_case_ignorable(cps[j]))
            return !is_cased(cps[j]);
    }
    return true;
}

void lower_segment(std::string& out, const std::u32string& cps, std::size_t from, std::size_t to)
{
    if (from >= to)
        return;
    const QString seg = QString::fromUcs4(cps.data() + from, int(to - from)).toLower();
    const QByteArray bytes = seg.toUtf8();
    out.append(bytes.constData(), std::size_t(bytes.size()));
}

} // namespace

bool Validator::feed(const char* data, std::size_t size)
{
    if (!m_ok)
        return false;
    const auto* s = reinterpret_cast<const unsigned char*>(data);
    std::size_t i = 0;
    while (i < size) {
        if (m_state == 0) {
            while (i + 8 <= size && ascii_word(s + i))
                i += 8;
            if (i >= size)
                break;
            const unsigned char b = s[i++];
            if (b < 0x80)
                continue;
            const Lead lead = lead_of(b);
            if (lead.need < 0) {
                m_ok = false;
                return false;
            }
            m_state = lead.need;
            m_lo = lead.lo;
            m_hi = lead.hi;
        } else {
            const unsigned char b = s[i++];
            if (b < m_lo || b > m_hi) {
                m_ok = false;
                return false;
            }
            --m_state;
            m_lo = 0x80;
            m_hi = 0xBF;
        }
    }
    return true;
}

std::size_t find_invalid(std::string_view bytes, Nul nul)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    const bool refuse_nul = nul == Nul::Invalid;
    std::size_t i = 0;
    while (i < n) {
        // Eight ASCII bytes at a time (and, when zero bytes are refused, none of them zero).
        if (n - i >= 8) {
            std::uint64_t w;
            std::memcpy(&w, s + i, sizeof w);
            const std::uint64_t zero = refuse_nul ? (w - 0x0101010101010101ULL) & ~w : 0;
            if (((w | zero) & 0x8080808080808080ULL) == 0) {
                i += 8;
                continue;
            }
        }
        const unsigned char b = s[i];
        if (b < 0x80) {
            if (b == 0 && refuse_nul)
                return i;
            ++i;
            continue;
        }
        std::size_t j = i;
        if (!next_code_point(bytes, j))
            return i;
        i = j;
    }
    return std::string_view::npos;
}

bool is_valid(std::string_view bytes)
{
    return find_invalid(bytes) == std::string_view::npos;
}

std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& i)
{
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
    const std::size_t n = bytes.size();
    if (i >= n)
        return std::nullopt;
    const unsigned char b = s[i];
    if (b < 0x80)
        return char32_t(s[i++]);
    const Lead lead = lead_of(b);
    if (lead.need < 0 || n - i <= std::size_t(lead.need))
        return std::nullopt;
    char32_t cp = b & (0x3F >> lead.need);
    unsigned char lo = lead.lo, hi = lead.hi;
    for (int k = 1; k <= lead.need; ++k) {
        const unsigned char c = s[i + std::size_t(k)];
        if (c < lo || c > hi)
            return std::nullopt;
        cp = (cp << 6) | (c & 0x3F);
        lo = 0x80;
        hi = 0xBF;
    }
    i += std::size_t(lead.need) + 1;
    return cp;
}

std::string decode_lossy(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    decode(bytes, [&](char32_t, std::size_t b, std::size_t e, bool valid) {
        if (valid)
            out.append(bytes.data() + b, e - b);
        else
            out.append("\xEF\xBF\xBD");
    });
    return out;
}

std::u32string to_utf32(std::string_view text)
{
    std::u32string out;
    out.reserve(text.size());
    decode(text, [&](char32_t cp, std::size_t, std::size_t, bool) { out.push_back(cp); });
    return out;
}

void append_utf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out.push_back(char(cp));
    } else if (cp < 0x800) {
        out.push_back(char(0xC0 | (cp >> 6)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(char(0xE0 | (cp >> 12)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(char(0xF0 | (cp >> 18)));
        out.push_back(char(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(char(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(char(0x80 | (cp & 0x3F)));
    }
}

std::string from_utf32(std::u32string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (char32_t c : text)
        append_utf8(out, c);
    return out;
}

std::string to_lower(std::string_view text)
{
    std::string out;
    to_lower_into(out, text);
    return out;
}

void to_lower_into(std::string& out, std::string_view text)
{
    out.assign(text.data(), text.size());
    bool ascii = true;
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        else if (static_cast<unsigned char>(c) >= 0x80)
            ascii = false;
    }
    if (ascii)
        return;
    // Lower the runs between capital sigmas as a whole; each capital sigma takes its final or
    // its ordinary small form from the letters around it.
    const std::u32string cps = to_utf32(text);
    out.clear();
    std::size_t from = 0;
    for (std::size_t i = 0; i < cps.size(); ++i) {
        if (cps[i] != 0x3A3)
            continue;
        lower_segment(out, cps, from, i);
        append_utf8(out, final_sigma(cps, i) ? 0x3C2 : 0x3C3);
        from = i + 1;
    }
    lower_segment(out, cps, from, cps.size());
}

} // namespace sornex::text
