#include "utils/text/jsonwriter.h"

#include <charconv>
#include <cmath>
#include <optional>

#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace sornex::text::json {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned unit)
{
    const char esc[6] = {
        '\\', 'u', kHex[(unit >> 12) & 0xF], kHex[(unit >> 8) & 0xF], kHex[(unit >> 4) & 0xF], kHex[unit & 0xF]};
    out.append(esc, sizeof esc);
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
        const std::optional<char32_t> decoded = sornex::text::next_code_point(std::string_view(text, n), i);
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
    Writer(std::string& out, bool indented, std::string_view eol) : m_out(out), m_indented(indented), m_eol(eol) {}

    void value(const rapidjson::Value& v, unsigned depth)
    {
        switch (v.GetType()) {
        case rapidjson::kNullType:
            m_out.append("null");
            return;
        case rapidjson::kFalseType:
            m_out.append("false");
            return;
        case rapidjson::kTrueType:
            m_out.append("true");
            return;
        case rapidjson::kStringType:
            write_string(m_out, v.GetString(), v.GetStringLength());
            return;
        case rapidjson::kNumberType:
            if (v.IsInt64())
                append_integer(m_out, v.GetInt64());
            else if (v.IsUint64())
                append_integer(m_out, v.GetUint64());
            else
                write_double(m_out, v.GetDouble());
            return;
        case rapidjson::kArrayType:
            enter(depth);
            if (v.Empty()) {
                m_out.append("[]");
                return;
            }
            m_out.push_back('[');
            for (auto it = v.Begin(); it != v.End(); ++it) {
                separator(it == v.Begin(), depth + 1);
                value(*it, depth + 1);
            }
            close(depth, ']');
            return;
        case rapidjson::kObjectType:
            enter(depth);
            if (v.MemberBegin() == v.MemberEnd()) {
                m_out.append("{}");
                return;
            }
            m_out.push_back('{');
            for (auto it = v.MemberBegin(); it != v.MemberEnd(); ++it) {
                separator(it == v.MemberBegin(), depth + 1);
                write_string(m_out, it->name.GetString(), it->name.GetStringLength());
                m_out.append(": ");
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
        if (!m_indented) {
            if (!first)
                m_out.append(", ");
            return;
        }
        if (!first)
            m_out.push_back(',');
        newline(depth);
    }

    void close(unsigned depth, char bracket)
    {
        if (m_indented)
            newline(depth);
        m_out.push_back(bracket);
    }

    void newline(unsigned depth)
    {
        m_out.append(m_eol);
        m_out.append(size_t{4} * depth, ' ');
    }

    std::string& m_out;
    bool m_indented;
    std::string_view m_eol;
};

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

void append_string(std::string& out, std::string_view s)
{
    write_string(out, s.data(), s.size());
}

void append_compact(std::string& out, const rapidjson::Value& value, unsigned depth)
{
    Writer(out, false, {}).value(value, depth);
}

void append_fraction(std::string& out, double d)
{
    write_double(out, d);
}

} // namespace sornex::text::json
