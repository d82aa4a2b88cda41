#include "utils/text/jsoncodec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <optional>
#include <type_traits>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace sornex::json {
namespace {

// Largest stack the store's reader reserves up front for a value (it still grows beyond).
constexpr size_t kStackLimit = 16 * 1024 * 1024;

// Bytes copied into a string literal unchanged: printable ASCII except the quote and backslash.
constexpr std::array<bool, 256> make_plain_table()
{
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c <= 0x7E; ++c)
        table[c] = c != '"' && c != '\\';
    return table;
}
constexpr std::array<bool, 256> kPlain = make_plain_table();

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit)
{
    const char esc[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(esc, sizeof esc);
}

// Whether all eight bytes are copied unchanged (kPlain), tested on the word at once: none below
// the space, none at or above DEL, no quote and no backslash.
bool plain8(const unsigned char* p)
{
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    const auto has_zero = [&](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
    const uint64_t below_space = (w - kOnes * 0x20) & ~w & kHighs; // any byte < 0x20 (exact as a whole)
    return ((w & kHighs) | below_space | has_zero(w ^ (kOnes * 0x7F)) | has_zero(w ^ (kOnes * '"')) |
            has_zero(w ^ (kOnes * '\\'))) == 0;
}

void write_string(std::string& out, const char* text, size_t n)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text);
    out.push_back('"');
    size_t i = 0;
    while (i < n) {
        const size_t start = i;
        while (n - i >= 8 && plain8(s + i))
            i += 8;
        while (i < n && kPlain[s[i]])
            ++i;
        out.append(text + start, i - start);
        if (i == n)
            break;
        const unsigned char c = s[i];
        switch (c) {
        case '"':
            out.append("\\\"");
            ++i;
            continue;
        case '\\':
            out.append("\\\\");
            ++i;
            continue;
        case '\b':
            out.append("\\b");
            ++i;
            continue;
        case '\f':
            out.append("\\f");
            ++i;
            continue;
        case '\n':
            out.append("\\n");
            ++i;
            continue;
        case '\r':
            out.append("\\r");
            ++i;
            continue;
        case '\t':
            out.append("\\t");
            ++i;
            continue;
        default:
            break;
        }
        if (c < 0x80) { // other control characters and DEL
            append_u_escape(out, c);
            ++i;
            continue;
        }
        const std::optional<char32_t> decoded = utf8text::next_code_point(std::string_view(text, n), i);
        if (!decoded)
            throw Error("cannot write a string that is not valid UTF-8");
        unsigned cp = *decoded;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            append_u_escape(out, 0xD800 + (cp >> 10));
            append_u_escape(out, 0xDC00 + (cp & 0x3FF));
        } else {
            append_u_escape(out, cp);
        }
    }
    out.push_back('"');
}

template <typename T> void append_integer(std::string& out, T v)
{
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<size_t>(res.ptr - buf));
}

void write_double(std::string& out, double d)
{
    if (!std::isfinite(d))
        throw Error("cannot write a number that is not finite");
    char buf[40];
    const auto res = std::to_chars(buf, buf + sizeof buf, d);
    const std::string_view digits(buf, static_cast<size_t>(res.ptr - buf));
    out.append(digits);
    // A fraction stays a fraction when read back: 1.0 must not come back as the whole number 1.
    if (digits.find_first_of(".e") == std::string_view::npos)
        out.append(".0");
}

// The written length for plain ASCII text, found without looking at the characters. Reserving it
// up front saves the repeated growth of a large output, whose fresh pages cost more than the writing.
size_t estimate(const rapidjson::Value& v, unsigned depth, size_t per_line)
{
    switch (v.GetType()) {
    case rapidjson::kStringType:
        return v.GetStringLength() + 2;
    case rapidjson::kNumberType:
        return 20;
    case rapidjson::kArrayType:
    case rapidjson::kObjectType: {
        if (depth >= kMaxDepth)
            return 0;
        const size_t line = per_line ? per_line + 4 * (depth + 1) : 2;
        size_t total = 2 + line;
        if (v.IsArray()) {
            for (const auto& e : v.GetArray())
                total += line + estimate(e, depth + 1, per_line);
        } else {
            for (const auto& m : v.GetObject())
                total += line + m.name.GetStringLength() + 4 + estimate(m.value, depth + 1, per_line);
        }
        return total;
    }
    default:
        return 5;
    }
}

class Writer
{
public:
    Writer(std::string& out, bool indented, std::string_view eol) : out_(out), indented_(indented), eol_(eol) {}

    void value(const rapidjson::Value& v, unsigned depth)
    {
        switch (v.GetType()) {
        case rapidjson::kNullType:
            out_.append("null");
            return;
        case rapidjson::kFalseType:
            out_.append("false");
            return;
        case rapidjson::kTrueType:
            out_.append("true");
            return;
        case rapidjson::kStringType:
            write_string(out_, v.GetString(), v.GetStringLength());
            return;
        case rapidjson::kNumberType:
            if (v.IsInt64())
                append_integer(out_, v.GetInt64());
            else if (v.IsUint64())
                append_integer(out_, v.GetUint64());
            else
                write_double(out_, v.GetDouble());
            return;
        case rapidjson::kArrayType:
            enter(depth);
            if (v.Empty()) {
                out_.append("[]");
                return;
            }
            out_.push_back('[');
            for (auto it = v.Begin(); it != v.End(); ++it) {
                separator(it == v.Begin(), depth + 1);
                value(*it, depth + 1);
            }
            close(depth, ']');
            return;
        case rapidjson::kObjectType:
            enter(depth);
            if (v.MemberBegin() == v.MemberEnd()) {
                out_.append("{}");
                return;
            }
            out_.push_back('{');
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                separator(it == v.MemberBegin(), depth + 1);
                write_string(out_, it->name.GetString(), it->name.GetStringLength());
                out_.append(": ");
                value(it->value, depth + 1);
            }
            close(depth, '}');
            return;
        }
    }

private:
    static void enter(unsigned depth)
    {
        if (depth >= kMaxDepth)
            throw Error("cannot write a value nested deeper than 1000 levels");
    }

    void separator(bool first, unsigned depth)
    {
        if (!indented_) {
            if (!first)
                out_.append(", ");
            return;
        }
        if (!first)
            out_.push_back(',');
        newline(depth);
    }

    void close(unsigned depth, char bracket)
    {
        if (indented_)
            newline(depth);
        out_.push_back(bracket);
    }

    void newline(unsigned depth)
    {
        out_.append(eol_);
        out_.append(size_t{4} * depth, ' ');
    }

    std::string& out_;
    bool indented_;
    std::string_view eol_;
};

// Builds the document from the reader's events, refusing what the reader lets through but the
// program cannot hold: nesting beyond kMaxDepth, and \u escapes of lone surrogates (the reader
// turns those into the three-byte forms ED A0..BF xx, which are not UTF-8).
class Builder
{
public:
    explicit Builder(rapidjson::Document& doc) : doc_(doc) {}

    bool Null() { return doc_.Null(); }
    bool Bool(bool b) { return doc_.Bool(b); }
    bool Int(int i) { return doc_.Int(i); }
    bool Uint(unsigned i) { return doc_.Uint(i); }
    bool Int64(int64_t i) { return doc_.Int64(i); }
    bool Uint64(uint64_t i) { return doc_.Uint64(i); }
    bool Double(double d) { return doc_.Double(d); }
    bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return number(s, s + n); }
    bool String(const char* s, rapidjson::SizeType n, bool copy) { return whole(s, n) && doc_.String(s, n, copy); }
    bool Key(const char* s, rapidjson::SizeType n, bool copy) { return whole(s, n) && doc_.Key(s, n, copy); }
    bool StartObject() { return deeper() && doc_.StartObject(); }
    bool EndObject(rapidjson::SizeType n)
    {
        --depth_;
        return doc_.EndObject(n);
    }
    bool StartArray() { return deeper() && doc_.StartArray(); }
    bool EndArray(rapidjson::SizeType n)
    {
        --depth_;
        return doc_.EndArray(n);
    }

    const char* problem() const { return problem_; }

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
                return doc_.Int64(i);
            uint64_t u = 0;
            if (*s != '-' && std::from_chars(s, end, u).ec == std::errc())
                return doc_.Uint64(u);
        }
        double d = 0;
        const auto result = std::from_chars(s, end, d, std::chars_format::general);
        if (result.ec == std::errc())
            return doc_.Double(d);
        if (result.ec == std::errc::result_out_of_range && magnitude(s, end) < 0)
            return doc_.Double(*s == '-' ? -0.0 : 0.0); // too small for a double: zero, as the reader does
        problem_ = "a number too big to be stored in double";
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
        if (++depth_ <= kMaxDepth)
            return true;
        problem_ = "nested deeper than 1000 levels";
        return false;
    }

    bool whole(const char* s, rapidjson::SizeType n)
    {
        const auto* p = reinterpret_cast<const unsigned char*>(s);
        const auto* end = p + n;
        while ((p = static_cast<const unsigned char*>(std::memchr(p, 0xED, static_cast<size_t>(end - p))))) {
            if (end - p > 1 && p[1] >= 0xA0) {
                problem_ = "a \\u escape names a lone surrogate";
                return false;
            }
            ++p;
        }
        return true;
    }

    rapidjson::Document& doc_;
    unsigned depth_ = 0;
    const char* problem_ = nullptr;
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
    explicit ExactReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    // Where the first element of a top-level array ends, and the number of elements or members of
    // a top-level container that is not empty (after read() of such a text).
    const char* first_end() const { return first_end_; }
    size_t top_count() const { return top_count_; }
    // Also note where each of the first n elements of a top-level array ends (before read()).
    void note_leading(size_t n) { lead_max_ = n; }
    const std::vector<const char*>& leading_ends() const { return lead_ends_; }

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
                if (stack_.empty())
                    return p_ == end_;
                Frame& top = stack_.back();
                ++top.count;
                if (stack_.size() == 1 && top.count == 1)
                    first_end_ = p_;
                if (stack_.size() == 1 && top.count <= lead_max_)
                    lead_ends_.push_back(p_);
                if (end_ - p_ >= 2 && p_[0] == ',' && p_[1] == ' ') {
                    p_ += 2;
                    if (top.object && !key(doc))
                        return false;
                    break;
                }
                if (p_ == end_ || *p_ != (top.object ? '}' : ']'))
                    return false;
                ++p_;
                const bool closed = top.object ? doc.EndObject(top.count) : doc.EndArray(top.count);
                if (stack_.size() == 1)
                    top_count_ = top.count;
                stack_.pop_back();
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
        if (p_ == end_)
            return false;
        switch (*p_) {
        case '"': {
            const char* s = nullptr;
            size_t n = 0;
            return string(s, n) && doc.String(s, static_cast<rapidjson::SizeType>(n), true);
        }
        case '[':
        case '{': {
            const bool object = *p_ == '{';
            if (stack_.size() >= kMaxDepth)
                return false;
            if (end_ - p_ >= 2 && p_[1] == (object ? '}' : ']')) {
                p_ += 2;
                // An empty container is a whole value: it counts in its parent like a scalar.
                return object ? doc.StartObject() && doc.EndObject(0) : doc.StartArray() && doc.EndArray(0);
            }
            ++p_;
            if (!(object ? doc.StartObject() : doc.StartArray()))
                return false;
            stack_.push_back(Frame{object, 0});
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
        if (p_ == end_ || *p_ != '"')
            return false;
        const char* written = p_ + 1;
        const char* s = nullptr;
        size_t n = 0;
        if (!string(s, n) || end_ - p_ < 2 || p_[0] != ':' || p_[1] != ' ')
            return false;
        if constexpr (!std::is_same_v<Out, rapidjson::Document>) {
            if (stack_.size() == 1)
                doc.top_key(std::string_view(written, static_cast<size_t>(p_ - 1 - written)));
        }
        p_ += 2;
        return doc.Key(s, static_cast<rapidjson::SizeType>(n), true);
    }

    bool literal(std::string_view word)
    {
        if (static_cast<size_t>(end_ - p_) < word.size() || std::string_view(p_, word.size()) != word)
            return false;
        p_ += word.size();
        return true;
    }

    // Moves past the bytes that the writer copies into a string unchanged (kPlain). Never reads
    // beyond the end of the text.
    void skip_plain()
    {
        const auto* u = reinterpret_cast<const unsigned char*>(p_);
        const auto* end = reinterpret_cast<const unsigned char*>(end_);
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
                p_ = reinterpret_cast<const char*>(u + __builtin_ctz(static_cast<unsigned>(mask)));
                return;
            }
            u += 16;
        }
#endif
        while (end - u >= 8 && plain8(u))
            u += 8;
        while (u < end && kPlain[*u])
            ++u;
        p_ = reinterpret_cast<const char*>(u);
    }

    // At the opening quote. On success s/n is the decoded text and p_ is past the closing quote.
    bool string(const char*& s, size_t& n)
    {
        const char* start = ++p_;
        skip_plain();
        if (p_ == end_)
            return false;
        if (*p_ == '"') {
            s = start;
            n = static_cast<size_t>(p_ - start);
            ++p_;
            return true;
        }
        scratch_.assign(start, p_);
        for (;;) {
            if (p_ == end_)
                return false;
            if (*p_ == '"')
                break;
            if (*p_ != '\\' || end_ - p_ < 2)
                return false;
            // The short escapes, by the letter after the backslash.
            constexpr std::string_view kLetters = "\"\\bfnrt";
            constexpr std::string_view kCharacters = "\"\\\b\f\n\r\t";
            const char e = p_[1];
            p_ += 2;
            if (const size_t k = kLetters.find(e); k != std::string_view::npos)
                scratch_.push_back(kCharacters[k]);
            else if (e != 'u' || !unicode_escape())
                return false;
            const char* run = p_;
            skip_plain();
            scratch_.append(run, p_);
        }
        ++p_;
        s = scratch_.data();
        n = scratch_.size();
        return true;
    }

    // Four lower-case hexadecimal digits, as the writer writes them.
    bool hex4(unsigned& unit)
    {
        if (end_ - p_ < 4)
            return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = p_[k];
            unsigned digit = 0;
            if (c >= '0' && c <= '9')
                digit = static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f')
                digit = static_cast<unsigned>(c - 'a' + 10);
            else
                return false;
            unit = unit << 4 | digit;
        }
        p_ += 4;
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
            scratch_.push_back(static_cast<char>(unit));
            return true;
        }
        unsigned cp = unit;
        if (unit >= 0xDC00 && unit <= 0xDFFF)
            return false; // a low surrogate first
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            unsigned low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u')
                return false;
            p_ += 2;
            if (!hex4(low) || low < 0xDC00 || low > 0xDFFF)
                return false;
            cp = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        utf8text::append_utf8(scratch_, cp);
        return true;
    }

    static bool digit(char c)
    {
        return c >= '0' && c <= '9';
    }

    // The number's text must be the one the writer makes for the value it reads as.
    bool number(Out& doc)
    {
        const char* start = p_;
        const bool negative = *p_ == '-';
        if (negative)
            ++p_;
        if (p_ == end_ || !digit(*p_))
            return false;
        // The whole part's value on the way: a short whole number (every depth) needs no conversion.
        uint64_t whole = 0;
        const char* digits = p_;
        if (*p_ == '0')
            ++p_;
        else
            while (p_ != end_ && digit(*p_))
                whole = whole * 10 + static_cast<uint64_t>(*p_++ - '0');
        constexpr std::ptrdiff_t kShort = 18; // fits int64_t whatever the digits
        if (p_ - digits <= kShort && (p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E'))) {
            if (negative && whole == 0)
                return false; // written as 0
            return doc.Int64(negative ? -static_cast<int64_t>(whole) : static_cast<int64_t>(whole));
        }
        bool fraction = false;
        if (p_ != end_ && *p_ == '.') {
            fraction = true;
            ++p_;
            if (p_ == end_ || !digit(*p_))
                return false;
            while (p_ != end_ && digit(*p_))
                ++p_;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            fraction = true;
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-'))
                ++p_;
            if (p_ == end_ || !digit(*p_))
                return false;
            while (p_ != end_ && digit(*p_))
                ++p_;
        }
        const std::string_view text(start, static_cast<size_t>(p_ - start));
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
        written_.clear();
        write_double(written_, d);
        return written_ == text && doc.Double(d);
    }

    const char* p_;
    const char* end_;
    const char* first_end_ = nullptr;
    size_t top_count_ = 0;
    size_t lead_max_ = 0;
    std::vector<const char*> lead_ends_;
    std::vector<Frame> stack_;
    std::string scratch_;
    std::string written_;
};

// The events of ExactReader, taken without building anything: it only checks the layout, and
// notes which of some names are members of the top-level object.
class LayoutCheck
{
public:
    // found: one flag per different name of `names`.
    LayoutCheck(const MemberNames* names, std::vector<bool>* found) : names_(names), found_(found) {}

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
        if (!names_)
            return;
        const std::size_t k = names_->find(written);
        if (k != MemberNames::npos)
            (*found_)[k] = true;
    }

private:
    const MemberNames* names_;
    std::vector<bool>* found_;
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
// (utf8text::find_invalid, find_control).
constexpr unsigned kParseFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseNumbersAsStringsFlag;

} // namespace

std::string dumps(const rapidjson::Value& value)
{
    std::string out;
    out.reserve(estimate(value, 0, 0));
    Writer(out, false, {}).value(value, 0);
    return out;
}

std::string dumps_indented(const rapidjson::Value& value, std::string_view eol)
{
    std::string out;
    out.reserve(estimate(value, 0, eol.size()));
    Writer(out, true, eol).value(value, 0);
    return out;
}

namespace {

// terminated: text.data()[text.size()] is a zero byte, which lets the reader use its vectorised
// scans (they need the terminator).
rapidjson::Document parse(std::string_view text, bool terminated)
{
    const size_t bad = utf8text::find_invalid(text, utf8text::Nul::Invalid);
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

} // namespace

rapidjson::Document loads(std::string_view text)
{
    return parse(text, false);
}

rapidjson::Document loads_terminated(std::string_view text)
{
    return parse(text, true);
}

namespace {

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

std::optional<std::string> without_first_element(std::string_view text, const rapidjson::Value& first)
{
    const std::string head = dumps(first);
    if (text.size() < head.size() + 2 || text.front() != '[' || text.back() != ']' ||
        text.compare(1, head.size(), head) != 0)
        return std::nullopt;
    const std::string_view rest = text.substr(1 + head.size());
    if (rest == "]")
        return std::string("[]");
    if (rest.size() < 3 || rest[0] != ',' || rest[1] != ' ')
        return std::nullopt;
    std::string out;
    out.reserve(rest.size() - 1);
    out.push_back('[');
    out.append(rest.substr(2));
    return out;
}

void append_element(std::string& text, const rapidjson::Value& element)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        throw Error("append_element: not the text of an array");
    text.pop_back();
    if (text.size() > 1)
        text.append(", ");
    Writer(text, false, {}).value(element, 1);
    text.push_back(']');
}

void append_member(std::string& text, const rapidjson::Value& name, const rapidjson::Value& value)
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !name.IsString())
        throw Error("append_member: not the text of an object, or a name that is not text");
    text.pop_back();
    if (text.size() > 1)
        text.append(", ");
    write_string(text, name.GetString(), name.GetStringLength());
    text.append(": ");
    Writer(text, false, {}).value(value, 1);
    text.push_back('}');
}

MemberNames::MemberNames(const std::vector<std::string>& names)
{
    m_slot.reserve(names.size());
    m_written.reserve(names.size());
    std::unordered_map<std::string, std::size_t> seen;
    for (const std::string& name : names) {
        std::string written;
        write_string(written, name.data(), name.size());
        written = written.substr(1, written.size() - 2);
        const auto [it, added] = seen.emplace(written, m_written.size());
        m_slot.push_back(it->second);
        if (added)
            m_written.push_back(std::move(written));
    }
    // Past a few names one hash of each member name costs less than comparing it with every one.
    if (m_written.size() > kLinearNames) {
        m_index.reserve(m_written.size());
        for (std::size_t i = 0; i < m_written.size(); ++i)
            m_index.emplace(m_written[i], i);
    }
}

std::size_t MemberNames::find(std::string_view written) const
{
    if (m_index.empty()) {
        for (std::size_t i = 0; i < m_written.size(); ++i) {
            if (m_written[i].size() == written.size() && m_written[i] == written)
                return i;
        }
        return npos;
    }
    const auto it = m_index.find(written);
    return it == m_index.end() ? npos : it->second;
}

namespace {

std::optional<Outline> outline_of(std::string_view text, const MemberNames* names, std::vector<bool>* found,
                                  size_t leading = 0)
{
    if (text.size() < 2 || (text.front() != '[' && text.front() != '{'))
        return std::nullopt;
    LayoutCheck check(names, found);
    ExactReader<LayoutCheck> reader(text);
    if (text.front() == '[')
        reader.note_leading(leading);
    if (!reader.read(check))
        return std::nullopt;
    Outline out;
    out.object = text.front() == '{';
    if (text.size() == 2)
        return out;
    out.count = reader.top_count();
    if (!out.object)
        out.first = text.substr(1, static_cast<size_t>(reader.first_end() - text.data()) - 1);
    const char* begin = text.data() + 1;
    for (const char* end : reader.leading_ends()) {
        out.leading.emplace_back(begin, static_cast<size_t>(end - begin));
        begin = end + 2; // past ", "
    }
    return out;
}

} // namespace

std::optional<Outline> outline(std::string_view text)
{
    return outline_of(text, nullptr, nullptr);
}

std::optional<Outline> outline(std::string_view text, std::size_t leading)
{
    return outline_of(text, nullptr, nullptr, leading);
}

std::optional<Outline> outline(std::string_view text, const MemberNames& names, std::vector<bool>& found)
{
    std::vector<bool> different(names.different(), false);
    std::optional<Outline> out = outline_of(text, &names, &different);
    found.assign(names.size(), false);
    if (out && out->object) {
        for (std::size_t k = 0; k < names.size(); ++k)
            found[k] = different[names.slot(k)];
    }
    return out;
}

std::string without_first_element(std::string_view text, const Outline& outline)
{
    if (outline.count <= 1)
        return "[]";
    const std::string_view rest = text.substr(1 + outline.first.size() + 2);
    std::string out;
    out.reserve(rest.size() + 1);
    out.push_back('[');
    out.append(rest);
    return out;
}

std::string without_element(std::string_view text, const Outline& outline, std::size_t k)
{
    if (outline.count <= 1)
        return "[]";
    const std::string_view element = outline.leading.at(k);
    const auto begin = static_cast<std::size_t>(element.data() - text.data());
    std::string out;
    out.reserve(text.size() - element.size());
    if (k + 1 < outline.count) {
        // The element and the ", " after it.
        out.append(text.substr(0, begin));
        out.append(text.substr(begin + element.size() + 2));
    } else {
        // The last element and the ", " before it.
        out.append(text.substr(0, begin - 2));
        out.push_back(']');
    }
    return out;
}

} // namespace sornex::json
