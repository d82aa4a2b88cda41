#pragma once
// JSON text <-> RapidJSON values, in the two layouts the program stores:
//  - dumps: the data store's compact layout: ", " and ": " separators, members in insertion order,
//    every character outside printable ASCII escaped as lower-case \uXXXX (surrogate pairs above
//    U+FFFF; \b \f \n \r \t \" \\ for their characters), so the text is pure ASCII;
//  - dumps_indented: the settings file's layout, four spaces per level, eol between lines, no final
//    line break, same escapes.
// loads accepts any valid JSON text (strict UTF-8) and keeps member order.
//
// Both directions stop at kMaxDepth levels of nesting: RapidJSON values are freed recursively, so
// a deeper value would exhaust the stack instead of failing cleanly.
// Used by sqlite3help (the data store) and json2file (the settings file).

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

namespace sornex::json {

constexpr unsigned kMaxDepth = 1000;

// A string value holding a copy of s, made with alloc.
inline rapidjson::Value string_value(std::string_view s, rapidjson::Document::AllocatorType& alloc)
{
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// Throw sornex::Error when a string is not valid UTF-8, a number is not finite or the value is
// nested deeper than kMaxDepth.
std::string dumps(const rapidjson::Value& value);
std::string dumps_indented(const rapidjson::Value& value, std::string_view eol);

// Throws sornex::Error with a one-line description on invalid JSON, invalid UTF-8, a \u escape of a
// lone surrogate (UTF-8 text cannot hold it) or nesting deeper than kMaxDepth.
rapidjson::Document loads(std::string_view text);
// The same for a text followed by a zero byte (text.data()[text.size()] == 0, as in a std::string
// or SQLite's column text), which is read faster.
rapidjson::Document loads_terminated(std::string_view text);
// The same, for a text as the data store holds it; `exact` tells whether the text is byte for byte
// what dumps() writes for the result. The store's own texts are, and are read faster than by the
// general reader; any other valid text is read by the general reader. Reads the bytes of `text`
// alone: it may be a view into a longer text.
rapidjson::Document loads_stored(std::string_view text, bool* exact);
// The same for a whole string, which has its zero byte after the text: a text that is not the
// writer's is read by the terminated reader.
rapidjson::Document loads_stored(const std::string& text, bool* exact);

// A look at the compact text of an array or an object without decoding it, for a worker's step on a
// long stored value: one pass that proves the text is byte for byte what dumps() writes (every
// string's quotes then stand unescaped only at its ends, so the pass knows exactly which bytes are
// member names at the top level) and notes what the step needs.
struct Outline
{
    bool object = false;
    std::size_t count = 0;  // elements or members at the top level
    std::string_view first; // an array's first element as written; empty for an object or []
    // An array's first elements as written, as many as were asked for (at most count).
    std::vector<std::string_view> leading;
};

// Names to look up among the members of an object's text, kept as the writer writes them between
// the quotes: in the exact layout each name has exactly one written form.
class MemberNames
{
public:
    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Throws sornex::Error as dumps() does for a name that is not valid UTF-8.
    explicit MemberNames(const std::vector<std::string>& names);
    // The index points into the names it holds.
    MemberNames(const MemberNames&) = delete;
    MemberNames& operator=(const MemberNames&) = delete;
    std::size_t size() const { return m_slot.size(); }
    // The names given once each: the k-th name given is different name slot(k).
    std::size_t different() const { return m_written.size(); }
    std::size_t slot(std::size_t k) const { return m_slot[k]; }
    // The different name written as `written`, or npos.
    std::size_t find(std::string_view written) const;

private:
    static constexpr std::size_t kLinearNames = 8;
    std::vector<std::string> m_written;                        // each different name once
    std::vector<std::size_t> m_slot;                           // per name given: its index in m_written
    std::unordered_map<std::string_view, std::size_t> m_index; // past kLinearNames names
};

// The outline of `text`, or nothing when it is not exactly dumps() of an array or an object (the
// caller then decodes it). The second form also sets found[k] when names' k-th name is a member of
// the object (all false for an array or when nothing is returned).
std::optional<Outline> outline(std::string_view text);
std::optional<Outline> outline(std::string_view text, const MemberNames& names, std::vector<bool>& found);
// The outline with up to `leading` first elements of an array noted, for a step that may remove one
// of them.
std::optional<Outline> outline(std::string_view text, std::size_t leading);

// Edits at the ends of the compact text of an array or object, for a long value that changed only
// there. Given the dumps() text of a value, each gives the dumps() text of the changed value without
// writing the rest again.
// The array's text without its first element `first`; nothing when the text does not start with
// that element.
std::optional<std::string> without_first_element(std::string_view text, const rapidjson::Value& first);
// The same for an array's text whose outline is known: the first element goes without being read.
std::string without_first_element(std::string_view text, const Outline& outline);
// The array's text without its k-th element (k < outline.leading.size()).
std::string without_element(std::string_view text, const Outline& outline, std::size_t k);
// Adds an element at the end of an array's text, or a member at the end of an object's text.
// Throw sornex::Error as dumps() does, and when `text` is not an array's or an object's text.
void append_element(std::string& text, const rapidjson::Value& element);
void append_member(std::string& text, const rapidjson::Value& name, const rapidjson::Value& value);

} // namespace sornex::json
