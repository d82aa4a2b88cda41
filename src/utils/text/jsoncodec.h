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

#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace sornex::json {

constexpr unsigned kMaxDepth = 1000;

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
// general reader; any other valid text is read by the general reader.
rapidjson::Document loads_stored(std::string_view text, bool* exact);

// Edits at the ends of the compact text of an array or object, for a long value that changed only
// there. Given the dumps() text of a value, each gives the dumps() text of the changed value without
// writing the rest again.
// The array's text without its first element `first`; nothing when the text does not start with
// that element.
std::optional<std::string> without_first_element(std::string_view text, const rapidjson::Value& first);
// Adds an element at the end of an array's text, or a member at the end of an object's text.
// Throw sornex::Error as dumps() does, and when `text` is not an array's or an object's text.
void append_element(std::string& text, const rapidjson::Value& element);
void append_member(std::string& text, const rapidjson::Value& name, const rapidjson::Value& value);

} // namespace sornex::json
