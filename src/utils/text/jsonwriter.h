#pragma once
// RapidJSON values to JSON text, in the two layouts the program stores:
//  - dumps: the data store's compact layout: ", " and ": " separators, members in insertion order,
//    every character outside printable ASCII escaped as lower-case \uXXXX (surrogate pairs above
//    U+FFFF; \b \f \n \r \t \" \\ for their characters), so the text is pure ASCII;
//  - dumps_indented: the settings file's layout, four spaces per level, eol between lines, no final
//    line break, same escapes.
// Used by every module that stores a value (sqlite3help, json2file and the crawl core's stores), by
// jsonreader, whose fast reader recognises the compact layout, and by crawl/storetext, which edits a
// compact text at its ends.
//
// The writer stops at kMaxDepth levels of nesting, as the readers do: RapidJSON values are freed
// recursively, so a deeper value would exhaust the stack instead of failing cleanly.

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

namespace sornex::text::json {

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

// ---- Pieces of the compact layout, for code that reads it exactly or edits a written text.

// Appends s as the writer writes a string: quoted and escaped. Throws sornex::Error as dumps() does.
void append_string(std::string& out, std::string_view s);
// Appends the compact text of value as it stands `depth` levels down in a written value (1 for an
// element or a member's value of a top-level array or object). Throws sornex::Error as dumps() does.
void append_compact(std::string& out, const rapidjson::Value& value, unsigned depth);
// Appends a finite number that is not whole as the writer writes it (a fraction stays a fraction:
// 1.0 is written "1.0"). Throws sornex::Error for a number that is not finite.
void append_fraction(std::string& out, double d);

// The bytes a string keeps as they are in its written text: printable ASCII except the quote and
// the backslash. Every other byte is escaped.
inline constexpr std::array<bool, 256> kPlain = [] {
    std::array<bool, 256> table{};
    for (unsigned c = 0x20; c <= 0x7E; ++c)
        table[c] = c != '"' && c != '\\';
    return table;
}();

// Whether all eight bytes at p are kPlain bytes, tested on the word at once: none below the space,
// none at or above DEL, no quote and no backslash.
inline bool plain8(const unsigned char* p)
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

} // namespace sornex::text::json
