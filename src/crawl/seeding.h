#pragma once
// Turning the keyword box into the first queue entries, and the line-list rule shared by every
// multi-line setting.

#include <cstdint>
#include <string_view>

#include <rapidjson/document.h>

#include <QString>
#include <QStringList>

// Splits at every line feed, strips carriage returns, line feeds, double quotes and spaces from
// both ends of each piece, and drops the pieces that are then empty.
QStringList line_list(const QString& text);

// UTF-8 percent-encoding of a keyword: letters, digits, "_", ".", "-", "~" and "/" stay, every
// other byte becomes %XX with upper-case hex digits (a space is %20).
QString percent_encode_keyword(const QString& keyword);

// A queue entry as the data store holds it: {"url", "source_kwd", "depth"}, made with alloc.
rapidjson::Value queue_record(std::string_view url, std::string_view source_kwd, int64_t depth,
                              rapidjson::Document::AllocatorType& alloc);

// The seed entries for a keyword box: an address line becomes one entry of its own, every other
// line one entry per search-engine template (lower-cased, "{keyword}" replaced).
rapidjson::Document make_seeds(const QString& keywords, const QString& search_engines);
