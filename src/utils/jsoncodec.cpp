#include "utils/jsoncodec.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>

#include <rapidjson/error/en.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "utils/trace.h"

namespace sornex::json {
namespace {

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

// Decodes the UTF-8 sequence that starts at s[i] (a byte >= 0x80) and moves i past it. Overlong
// forms, surrogates and code points above U+10FFFF are refused.
unsigned decode_utf8(const unsigned char* s, size_t n, size_t& i)
{
    const unsigned lead = s[i];
    size_t len = 0;
    unsigned cp = 0;
    unsigned min = 0;
    if (lead >= 0xC2 && lead <= 0xDF) {
        len = 2;
        cp = lead & 0x1F;
        min = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        len = 3;
        cp = lead & 0x0F;
        min = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        len = 4;
        cp = lead & 0x07;
        min = 0x10000;
    } else {
        throw Error("cannot write a string that is not valid UTF-8");
    }
    if (n - i < len)
        throw Error("cannot write a string that is not valid UTF-8");
    for (size_t k = 1; k < len; ++k) {
        const unsigned c = s[i + k];
        if ((c & 0xC0) != 0x80)
            throw Error("cannot write a string that is not valid UTF-8");
        cp = (cp << 6) | (c & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
        throw Error("cannot write a string that is not valid UTF-8");
    i += len;
    return cp;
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
        unsigned cp = decode_utf8(s, n, i);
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

// Offset of the first byte that is not part of strict UTF-8 text without zero bytes, or npos.
// A zero byte is never valid in JSON text, and the reader would take it for the end of the text.
// Checking here, eight ASCII bytes at a time, is several times faster than the reader's own
// per-character validation, which matters for the queue and the findings on every step.
size_t find_invalid_byte(std::string_view text)
{
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    constexpr uint64_t kOnes = 0x0101010101010101ULL;
    constexpr uint64_t kHighs = 0x8080808080808080ULL;
    size_t i = 0;
    while (i < n) {
        if (n - i >= 8) {
            uint64_t w;
            std::memcpy(&w, s + i, sizeof w);
            if (((w | ((w - kOnes) & ~w)) & kHighs) == 0) { // all ASCII, none zero
                i += 8;
                continue;
            }
        }
        const unsigned c = s[i];
        if (c == 0)
            return i;
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t len = 0;
        unsigned lo = 0x80;
        unsigned hi = 0xBF;
        if (c >= 0xC2 && c <= 0xDF) {
            len = 2;
        } else if (c >= 0xE0 && c <= 0xEF) {
            len = 3;
            if (c == 0xE0)
                lo = 0xA0; // overlong
            else if (c == 0xED)
                hi = 0x9F; // surrogates
        } else if (c >= 0xF0 && c <= 0xF4) {
            len = 4;
            if (c == 0xF0)
                lo = 0x90; // overlong
            else if (c == 0xF4)
                hi = 0x8F; // above U+10FFFF
        } else {
            return i;
        }
        if (n - i < len || s[i + 1] < lo || s[i + 1] > hi)
            return i;
        for (size_t k = 2; k < len; ++k)
            if ((s[i + k] & 0xC0) != 0x80)
                return i;
        i += len;
    }
    return std::string_view::npos;
}

// Text is checked for UTF-8 before the reader sees it (find_invalid_byte).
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
    const size_t bad = find_invalid_byte(text);
    if (bad != std::string_view::npos)
        throw Error(format("invalid JSON at byte {}: {}", std::to_string(bad),
                           text[bad] == '\0' ? "a zero byte" : "not valid UTF-8"));
    rapidjson::Document doc;
    rapidjson::ParseResult result;
    const char* problem = nullptr;
    auto generate = [&](rapidjson::Document& target) {
        Builder builder(target);
        rapidjson::Reader reader;
        if (terminated) {
            // The text holds no zero byte (checked above), so the reader stops at the terminator
            // exactly where a bounded stream would end.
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

} // namespace sornex::json
