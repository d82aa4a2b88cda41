#include "crawl/storetext.h"

#include <algorithm>
#include <functional>

#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace crawl {
namespace {

// Writes what `write` appends before the closing bracket of an array's or object's text, after ", "
// unless it is empty. When `write` throws, the text is left as it was.
template <typename Write> void append_last(std::string& text, Write write)
{
    const char close = text.back();
    const std::size_t end = text.size() - 1;
    text.pop_back();
    try {
        if (end > 1)
            text.append(", ");
        write();
    } catch (...) {
        text.resize(end);
        text.push_back(close);
        throw;
    }
    text.push_back(close);
}

std::optional<Outline> outline_of(std::string_view text, const MemberNames* names, std::vector<bool>* found,
                                  std::size_t leading = 0)
{
    std::function<void(std::string_view)> member_name;
    if (names) {
        member_name = [names, found](std::string_view written) {
            const std::size_t k = names->find(written);
            if (k != MemberNames::npos)
                (*found)[k] = true;
        };
    }
    sornex::text::json::TopLevel top;
    // The first element is always noted, as the step that takes it needs it.
    if (!sornex::text::json::exact_layout(text, std::max<std::size_t>(leading, 1), top, member_name))
        return std::nullopt;
    Outline out;
    out.object = text.front() == '{';
    out.count = top.count;
    std::size_t begin = 1;
    for (std::size_t k = 0; k < top.element_ends.size(); ++k) {
        const std::string_view element = text.substr(begin, top.element_ends[k] - begin);
        if (k == 0)
            out.first = element;
        if (k < leading)
            out.leading.push_back(element);
        begin = top.element_ends[k] + 2; // past ", "
    }
    return out;
}

} // namespace

MemberNames::MemberNames(const std::vector<std::string>& names)
{
    m_slot.reserve(names.size());
    m_written.reserve(names.size());
    std::unordered_map<std::string, std::size_t> seen;
    for (const std::string& name : names) {
        std::string written;
        sornex::text::json::append_string(written, name);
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

std::optional<std::string> without_first_element(std::string_view text, const rapidjson::Value& first)
{
    const std::string head = sornex::text::json::dumps(first);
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

void append_element(std::string& text, const rapidjson::Value& element)
{
    if (text.size() < 2 || text.front() != '[' || text.back() != ']')
        throw sornex::Error("append_element: not the text of an array");
    append_last(text, [&] { sornex::text::json::append_compact(text, element, 1); });
}

void append_member(std::string& text, const rapidjson::Value& name, const rapidjson::Value& value)
{
    if (text.size() < 2 || text.front() != '{' || text.back() != '}' || !name.IsString())
        throw sornex::Error("append_member: not the text of an object, or a name that is not text");
    append_last(text, [&] {
        sornex::text::json::append_string(text, std::string_view(name.GetString(), name.GetStringLength()));
        text.append(": ");
        sornex::text::json::append_compact(text, value, 1);
    });
}

} // namespace crawl
