#pragma once
// JSON text to RapidJSON values. loads accepts any valid JSON text (strict UTF-8) and keeps member
// order; loads_stored also reads the data store's own texts, which are exactly what
// jsonwriter's dumps() writes, in a faster pass that recognises that layout, and exact_layout is
// that pass without building the value. Used by sqlite3help (the data store), json2file (the
// settings file), the crawl core's stores and crawl/storetext (the window's store working on a
// stored text without decoding it).
//
// Every reader stops at kMaxDepth levels of nesting, as the writer does.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <rapidjson/document.h>

#include "utils/text/jsonwriter.h"

namespace sornex::text::json {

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

// The top level of a text in the writer's compact layout, as exact_layout finds it.
struct TopLevel
{
    std::size_t count = 0; // elements or members
    // Where each of the first elements of an array ends, as many as were asked for (at most count):
    // the offset one past its last byte.
    std::vector<std::size_t> element_ends;
};

// The fast pass of loads_stored over `text` without building the value: true when the text is
// byte for byte what dumps() writes for an array or an object. `top` then holds its count and the
// ends of its first `elements` elements (an array's), and `member_name`, when given, has seen each
// member name of a top-level object as written between its quotes (every string's quotes then stand
// unescaped only at its ends, so the pass knows exactly which bytes are names at the top level).
// Reads the bytes of `text` alone.
bool exact_layout(std::string_view text, std::size_t elements, TopLevel& top,
                  const std::function<void(std::string_view)>& member_name = nullptr);

} // namespace sornex::text::json
