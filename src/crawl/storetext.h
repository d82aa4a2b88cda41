#pragma once
// The window's store (crawl/windowstore) works on the stored texts of its long values, the queue and
// the findings, without decoding them: when a text is byte for byte what sornex::text::json::dumps() writes,
// an outline in one pass tells what a worker's step needs, and the step's change is made by editing
// the text at its ends, which gives the same bytes as writing the changed value. Used by that store
// alone.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

namespace crawl {

// A look at the compact text of an array or an object without decoding it.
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
// Throw sornex::Error as dumps() does, and when `text` is not an array's or an object's text; the
// text is then left as it was.
void append_element(std::string& text, const rapidjson::Value& element);
void append_member(std::string& text, const rapidjson::Value& name, const rapidjson::Value& value);

} // namespace crawl
