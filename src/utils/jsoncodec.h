#pragma once
// JSON text <-> RapidJSON values, in the two layouts the program stores:
//  - dumps: the data store's compact layout: ", " and ": " separators, members in insertion order,
//    every character outside printable ASCII escaped as lower-case \uXXXX (surrogate pairs above
//    U+FFFF), so the text is pure ASCII;
//  - dumps_indented: the settings file's layout, four spaces per level, eol between lines, no final
//    line break, same escapes.
// loads accepts any valid JSON text (strict UTF-8) and keeps member order.

#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace sornex::json {

std::string dumps(const rapidjson::Value& value);
std::string dumps_indented(const rapidjson::Value& value, std::string_view eol);

// Throws sornex::Error with a one-line description on invalid JSON or invalid UTF-8.
rapidjson::Document loads(std::string_view text);

} // namespace sornex::json
