#include "utils/text/jsonreader.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <type_traits>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace sornex::text::json {
namespace {

// Largest stack the store's reader reserves up front for a value (it still grows beyond).
constexpr size_t kStackLimit = 16 * 1024 * 1024;

// Builds the document from the reader's events, refusing what the reader lets through but the
// program cannot hold: nesting beyond kMaxDepth, and \u escapes of lone surrogates (the reader
// turns those into the three-byte forms ED A0..BF xx, which are not UTF-8).
class Builder
{
public:
    explicit Builder(rapidjson::Document& doc) : m_doc(doc) {}

    bool Null() { return m_doc.Null(); }
    bool Bool(bool b) { return m_doc.Bool(b); }
    bool Int(int i) { return m_doc.Int(i); }
    bool Uint(unsigned i) { return m_doc.Uint(i); }
    bool Int64(int64_t i) { return m_doc.Int64(i); }
    bool Uint64(uint64_t i) { return m_doc.Uint64(i); }
    bool Double(double d) { return m_doc.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return number(s, s + n); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return whole(s, n) && m_doc.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return whole(s, n) && m_doc.Key(s, n, copy); }
    bool StartObject() { return deeper() && m_doc.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --m_depth;
        return m_doc.EndObject(n);
    }
    bool StartArray() { return deeper() && m_doc.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --m_depth;
        return m_doc.EndArray(n);
    }

    const char* problem() const { return m_problem; }

private:
    // Numbers arrive as their text (kParseNumbersAsStringsFlag) and are converted here, exactly:
    // RapidJSON's own full-precision conversion reads a zero with a large exponent ("0e300") as
    // an arbitrary number and rounds some others wrongly ("1e300"). Whole numbers that fit 64 bits
    // stay whole numbers; the others become doubles, as the reader would make them.
    bool number(const char* s, const char* end)
    {
        const bool fraction = std::find_if(s, end, [](char c) { return c == '.' || c == 'e' || c == 'E'; }) != end;
        if (!fraction) {
            int64_t i = 0;
            if (std::from_chars(s, end, i).ec == std::errc())
                return m_doc.Int64(i);
            uint64_t u = 0;
            if (*s != '-' && std::from_chars(s, end, u).ec == std::errc())
                return m_doc.Uint64(u);
        }
        double d = 0;
        const auto result = std::from_chars(s, end, d, std::chars_format::general);
        if (result.ec == std::errc())
            return m_doc.Double(d);
        if (result.ec == std::errc::result_out_of_range && magnitude(s, end) < 0)
            return m_doc.Double(*s == '-' ? -0.0 : 0.0); // too small for a double: zero, as the reader does
        m_problem = "a number too big to be stored in double";
        return false;
    }

    // The power of ten of the first non-zero digit of a number text (valid JSON grammar).
    static int64_t magnitude(const char* s, const char* end)
    {
        if (*s == '-')
            ++s;
        const char* point = std::find(s, end, '.');
        const char* exp = std::find_if(s, end, [](char c) { return c == 'e' || c == 'E'; });
        if (point > exp)
            point = exp;
        int64_t e = 0;
        if (exp != end) {
            const char* digits = exp + 1;
            const bool negative = digits != end && *digits == '-';
            if (digits != end && (*digits == '-' || *digits == '+'))
                ++digits;
            if (std::from_chars(digits, end, e).ec != std::errc() || e > 1000000000)
                e = 1000000000;
            if (negative)
                e = -e;
        }
        for (const char* p = s; p != exp; ++p) {
            if (*p >= '1' && *p <= '9')
                return e + (p < point ? point - p - 1 : point - p);
        }
        return 0;
    }

    bool deeper()
    {
        if (++m_depth <= kMaxDepth)
            return true;
        m_problem = "nested deeper than 1000 levels";
        return false;
    }

    bool whole(const char* s, rapidjson::SizeType n)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(s);
        const auto* end = p + n;
        while ((p = static_cast<const unsigned char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p))))) {
            if (end - p > 1 && p[1] >= 0xA0) {
                m_problem = "a \\u escape names a lone surrogate";
                return false;
            }
            ++p;
        }
        return true;
    }

    rapidjson::Document& m_doc;
    unsigned m_depth = 0;
    const char* m_problem = nullptr;
};

// Reads text that is exactly in the layout dumps() writes and feeds the document the same events
// as the general reader would, but without its copies and checks: a string without escapes is
// handed over where it lies in the text, and bytes that the writer never writes outside a string's
// plain run (non-ASCII, control characters) need no UTF-8 check since they end the attempt.
// read() is false at the first byte where the text departs from that layout, valid JSON or not;
// the caller then reads the text with the general reader.
template <typename Out> class ExactReader
{
public:
    explicit ExactReader(std::string_view text) : m_p(text.data()), m_end(text.data() + text.size()) {}

    // Where the first element of a top-level array ends, and the number of elements or members of
    // a top-level container that is not empty (after read() of such a text).
    const char* first_end() const { return m_first_end; }
    size_t top_count() const { return m_top_count; }
    // Also note where each of the first n elements of a top-level array ends (before read()).
    void note_leading(size_t n) { m_lead_max = n; }
    const std::vector<const char*>& leading_ends() const { return m_lead_ends; }

    bool read(Out& doc)
    {
        for (;;) {
            bool opened = false;
            if (!value(doc, opened))
                return false;
            if (opened)
                continue; // a container's first element comes next
            // After a value: the next one in the same container, the container's end, or the end.
            for (;;) {
                if (m_stack.empty())
                    return m_p == m_end;
                Frame& top = m_stack.back();
                ++top.count;
                if (m_stack.size() == 1 && top.count == 1)
                    m_first_end = m_p;
                if (m_stack.size() == 1 && top.count <= m_lead_max)
                    m_lead_ends.push_back(m_p);
                if (m_end - m_p >= 2 && m_p[0] == ',' && m_p[1] == ' ') {
                    m_p += 2;
                    if (top.object && !key(doc))
                        return false;
                    break;
                }
                if (m_p == m_end || *m_p != (top.object ? '}' : ']'))
                    return false;
                ++m_p;
                const bool closed = top.object ? doc.EndObject(top.count) : doc.EndArray(top.count);
                if (m_stack.size() == 1)
                    m_top_count = top.count;
                m_stack.pop_back();
                if (!closed)
                    return false;
            }
        }
    }

private:
    struct Frame
    {
        bool object;
        rapidjson::SizeType count;
    };

    // A scalar or an empty container as a whole; of any other container only its start (and for an
    // object the first member's name), with `opened` set.
    bool value(Out& doc, bool& opened)
    {
        if (m_p == m_end)
            return false;
        switch (*m_p) {
        case '"': {
            const char* s = nullptr;
            size_t n = 0;
            return string(s, n) && doc.String(s, static_cast<rapidjson::SizeType>(n), true);
        }
        case '[':
        case '{': {
            const bool object = *m_p == '{';
            if (m_stack.size() >= kMaxDepth)
                return false;
            if (m_end - m_p >= 2 && m_p[1] == (object ? '}' : ']')) {
                m_p += 2;
                // An empty container is a whole value: it counts in its parent like a scalar.
                return object ? doc.StartObject() && doc.EndObject(0) : doc.StartArray() && doc.EndArray(0);
            }
            ++m_p;
            if (!(object ? doc.StartObject() : doc.StartArray()))
                return false;
            m_stack.push_back(Frame{object, 0});
            opened = true;
            return !object || key(doc);
        }
        case 't':
            return literal("true") && doc.Bool(true);
        case 'f':
            return literal("false") && doc.Bool(false);
        case 'n':
            return literal("null") && doc.Null();
        default:
            return number(doc);
        }
    }

    // A member's name and the ": " after it.
    bool key(Out& doc)
    {
        if (m_p == m_end || *m_p != '"')
            return false;
        const char* written = m_p + 1;
        const char* s = nullptr;
        size_t n = 0;
        if (!string(s, n) || m_end - m_p < 2 || m_p[0] != ':' || m_p[1] != ' ')
            return false;
        if constexpr (!std::is_same_v<Out, rapidjson::Document>) {
            if (m_stack.size() == 1)
                doc.top_key(std::string_view(written, static_cast<size_t>(m_p - 1 - written)));
        }
        m_p += 2;
        return doc.Key(s, static_cast<rapidjson::SizeType>(n), true);
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(m_end - m_p) < word.size() || std::string_view(m_p, word.size()) != word)
            return false;
        m_p += word.size();
        return true;
    }

    // Moves past the bytes that the writer copies into a string unchanged (kPlain). Never reads
    // beyond the end of the text.
    void skip_plain()
    {
        const auto* u = reinterpret_cast<const unsigned char*>(m_p);
        const auto* end = reinterpret_cast<const unsigned char*>(m_end);
#ifdef __SSE2__
        // Sixteen bytes at a time: bytes below the space and from 0x80 up are the signed bytes
        // below 0x20.
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i space = _mm_set1_epi8(0x20);
        const __m128i del = _mm_set1_epi8(0x7F);
        while (end - u >= 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(u));
            const __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)),
                                                 _mm_or_si128(_mm_cmplt_epi8(x, space), _mm_cmpeq_epi8(x, del)));
            const int mask = _mm_movemask_epi8(special);
            if (mask != 0) {
                m_p = reinterpret_cast<const char*>(u + __builtin_ctz(static_cast<unsigned>(mask)));
                return;
            }
            u += 16;
        }
#endif
        while (end - u >= 8 && plain8(u))
            u += 8;
        while (u < end && kPlain[*u])
            ++u;
        m_p = reinterpret_cast<const char*>(u);
    }

    // At the opening quote. On success s/n is the decoded text and m_p is past the closing quote.
    bool string(const char*& s, size_t& n)
    {
        const char* start = ++m_p;
        skip_plain();
        if (m_p == m_end)
            return false;
        if (*m_p == '"') {
            s = start;
            n = static_cast<size_t>(m_p - start);
            ++m_p;
            return true;
        }
        m_scratch.assign(start, m_p);
        for (;;) {
            if (m_p == m_end)
                return false;
            if (*m_p == '"')
                break;
            if (*m_p != '\\' || m_end - m_p < 2)
                return false;
            // The short escapes, by the letter after the backslash.
            constexpr std::string_view kLetters = "\"\\bfnrt";
            constexpr std::string_view kCharacters = "\"\\\b\f\n\r\t";
            const char e = m_p[1];
            m_p += 2;
            if (const size_t k = kLetters.find(e); k != std::string_view::npos)
                m_scratch.push_back(kCharacters[k]);
            else if (e != 'u' || !unicode_escape())
                return false;
            const char* run = m_p;
            skip_plain();
            m_scratch.append(run, m_p);
        }
        ++m_p;
        s = m_scratch.data();
        n = m_scratch.size();
        return true;
    }

    // Four lower-case hexadecimal digits, as the writer writes them.
    bool hex4(unsigned& unit)
    {
        if (m_end - m_p < 4)
            return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = m_p[k];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else
                return false;
            unit = unit << 4 | digit;
        }
        m_p += 4;
        return true;
    }

    // After "\u": only the escapes that write_string() makes.
    bool unicode_escape()
    {
        unsigned unit = 0;
        if (!hex4(unit))
            return false;
        if (unit < 0x80) {
            // Control characters without a short escape, and DEL; everything else is written plain
            // or with its short escape.
            const bool has_short = unit == '\b' || unit == '\f' || unit == '\n' || unit == '\r' || unit == '\t';
            if ((unit >= 0x20 && unit != 0x7F) || has_short)
                return false;
            m_scratch.push_back(static_cast<char>(unit));
            return true;
        }
        unsigned cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate first
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (m_end - m_p < 2 || m_p[0] != '\\' || m_p[1] != 'u')
                return false;
            m_p += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        sornex::text::append_utf8(m_scratch, cp);
        return true;
    }

    static bool digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // The number's text must be the one the writer makes for the value it reads as.
    bool number(Out& doc)
    {
        const char* start = m_p;
        const bool negative = *m_p == '-';
        if (negative)
            ++m_p;
        if (m_p == m_end || !digit(*m_p))
            return false;
        // The whole part's value on the way: a short whole number (every depth) needs no conversion.
        uint64_t whole = 0;
        const char* digits = m_p;
        if (*m_p == '0')
            ++m_p;
        else
            while (m_p != m_end && digit(*m_p))
                whole = whole * 10 + static_cast<uint64_t>(*m_p++ - '0');
        constexpr std::ptrdiff_t kShort = 18; // fits int64_t whatever the digits
        if (m_p - digits <= kShort && (m_p == m_end || (*m_p != '.' && *m_p != 'e' && *m_p != 'E'))) {
            if (negative && whole == 0)
                return false; // written as 0
            return doc.Int64(negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole));
        }
        bool fraction = false;
        if (m_p != m_end && *m_p == '.') {
            fraction = true;
            ++m_p;
            if (m_p == m_end || !digit(*m_p))
                return false;
            while (m_p != m_end && digit(*m_p))
                ++m_p;
        }
        if (m_p != m_end && (*m_p == 'e' || *m_p == 'E')) {
            fraction = true;
            ++m_p;
            if (m_p != m_end && (*m_p == '+' || *m_p == '-'))
                ++m_p;
            if (m_p == m_end || !digit(*m_p))
                return false;
            while (m_p != m_end && digit(*m_p))
                ++m_p;
        }
        const std::string_view text(start, static_cast<size_t>(m_p - start));
        if (!fraction) {
            if (text == "-0")
                return false; // written as 0
            int64_t i = 0;
            if (std::from_chars(text.data(), text.data() + text.size(), i).ec == std::errc())
                return doc.Int64(i);
            uint64_t u = 0;
            if (text[0] != '-' && std::from_chars(text.data(), text.data() + text.size(), u).ec == std::errc())
                return doc.Uint64(u);
            return false; // beyond 64 bits: a double, written with ".0"
        }
        double d = 0;
        if (std::from_chars(text.data(), text.data() + text.size(), d, std::chars_format::general).ec != std::errc() ||
            !std::isfinite(d))
            return false;
        m_written.clear();
        append_fraction(m_written, d);
        return m_written == text && doc.Double(d);
    }

    const char* m_p;
    const char* m_end;
    const char* m_first_end = nullptr;
    size_t m_top_count = 0;
    size_t m_lead_max = 0;
    std::vector<const char*> m_lead_ends;
    std::vector<Frame> m_stack;
    std::string m_scratch;
    std::string m_written;
};

// The events of ExactReader, taken without building anything: it only checks the layout, and
// hands each member name of the top-level object to the caller.
class LayoutCheck
{
public:
    explicit LayoutCheck(const std::function<void(std::string_view)>* member_name) : m_member_name(member_name) {}

    bool Null() { return true; }
    bool Bool(bool) { return true; }
    bool Int64(int64_t) { return true; }
    bool Uint64(uint64_t) { return true; }
    bool Double(double) { return true; }
    bool String(const char*, rapidjson::SizeType, bool) { return true; }
    bool Key(const char*, rapidjson::SizeType, bool) { return true; }
    bool StartObject() { return true; }
    bool EndObject(rapidjson::SizeType) { return true; }
    bool StartArray() { return true; }
    bool EndArray(rapidjson::SizeType) { return true; }

    void top_key(std::string_view written)
    {
        if (m_member_name)
            (*m_member_name)(written);
    }

private:
    const std::function<void(std::string_view)>* m_member_name;
};

// Bytes below the space that are JSON nowhere: tab, line feed and carriage return are white space
// between tokens, and inside a string every control character must be escaped.
constexpr std::array<bool, 256> make_control_table()
{
    std::array<bool, 256> table{};
    for (unsigned c = 0; c < 0x20; ++c)
        table[c] = c != '\t' && c != '\n' && c != '\r';
    return table;
}
constexpr std::array<bool, 256> kControl = make_control_table();

// The first kControl byte of text, or npos. The reader cannot be left to find them: RapidJSON 1.1's
// vectorised scan of a string's plain run (the terminated reader's) lets 0x1A..0x1F through.
size_t find_control(std::string_view text)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    size_t i = 0;
    for (;;) {
        // Eight bytes at a time while none is below the space (exact as a whole, as in plain8).
        while (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s + i, sizeof w);
            if (((w - kOnes * 0x20) & ~w & kHighs) != 0)
                break;
            i += 8;
        }
        // The word with a byte below the space (white space, mostly), or the last bytes.
        for (const size_t end = std::min(n, i + 8); i < end; ++i) {
            if (kControl[s[i]])
                return i;
        }
        if (i == n)
            return std::string_view::npos;
    }
}

// Text is checked for UTF-8 and for control characters before the reader sees it
// (sornex::text::find_invalid, find_control).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

// terminated: text.data()[text.size()] is a zero byte, which lets the reader use its vectorised
// scans (they need the terminator).
rapidjson::Document parse(std::string_view text, bool terminated)
{
    const size_t bad = sornex::text::find_invalid(text, sornex::text::Nul::Invalid);
    if (bad != std::string_view::npos)
        throw Error(format("invalid JSON at byte {}: {}", std::to_string(bad),
                           text[bad] == '\0' ? "a zero byte" : "not valid UTF-8"));
    const size_t control = find_control(text);
    if (control != std::string_view::npos)
        throw Error(
            format("invalid JSON at byte {}: a control character that is not escaped", std::to_string(control)));
    rapidjson::Document doc;
    rapidjson::ParseResult result;
    const char* problem = nullptr;
    auto generate = [&](rapidjson::Document& target) {
        Builder builder(target);
        rapidjson::Reader reader;
        if (terminated) {
            // The text holds no zero byte (checked above), so the reader stops at the terminator
            // exactly where a bounded stream would end; nor a control character, which the
            // vectorised scans would take for a plain one.
            rapidjson::StringStream stream(text.data());
            result = reader.Parse<kParseFlags>(stream, builder);
        } else {
            rapidjson::MemoryStream stream(text.data(), text.size());
            result = reader.Parse<kParseFlags>(stream, builder);
        }
        problem = builder.problem();
        return !result.IsError();
    };
    doc.Populate(generate);
    if (result.IsError()) {
        const char* what = problem ? problem : rapidjson::GetParseError_En(result.Code());
        throw Error(format("invalid JSON at byte {}: {}", std::to_string(result.Offset()), what));
    }
    return doc;
}

// terminated as for parse().
rapidjson::Document read_stored(std::string_view text, bool* exact, bool terminated)
{
    // Values wait on the document's stack until their container ends; the stack starts large
    // enough for a long queue or findings list instead of growing step by step from 1 KB.
    rapidjson::Document doc(nullptr, std::min<size_t>(text.size() / 4, kStackLimit) + 1024);
    bool read = false;
    auto generate = [&](rapidjson::Document& target) {
        read = ExactReader<rapidjson::Document>(text).read(target);
        return read;
    };
    doc.Populate(generate);
    if (exact)
        *exact = read;
    return read ? std::move(doc) : parse(text, terminated);
}

} // namespace

rapidjson::Document loads(std::string_view text)
{
    return parse(text, false);
}

rapidjson::Document loads_terminated(std::string_view text)
{
    return parse(text, true);
}

rapidjson::Document loads_stored(std::string_view text, bool* exact)
{
    // Bounded: the text may be a view into a longer one (an element of a stored queue), with no zero
    // byte after it, and bytes there that would change the result.
    return read_stored(text, exact, false);
}

rapidjson::Document loads_stored(const std::string& text, bool* exact)
{
    return read_stored(text, exact, true);
}

bool exact_layout(std::string_view text, std::size_t elements, TopLevel& top,
                  const std::function<void(std::string_view)>& member_name)
{
    if (text.size() < 2 || (text.front() != '[' && text.front() != '{'))
        return false;
    LayoutCheck check(member_name ? &member_name : nullptr);
    ExactReader<LayoutCheck> reader(text);
    if (text.front() == '[')
        reader.note_leading(elements);
    if (!reader.read(check))
        return false;
    top.count = reader.top_count();
    top.element_ends.clear();
    for (const char* end : reader.leading_ends())
        top.element_ends.push_back(static_cast<std::size_t>(end - text.data()));
    return true;
}

} // namespace sornex::text::json
