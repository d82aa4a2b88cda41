#pragma once
// The texts the harvester writes for one finding: a tab-separated line, a JSON line and a CSV
// record. Standard output and the .jsonl and .csv exports use them.

#include <cstdint>
#include <string>
#include <string_view>

namespace harvest {

// "data<TAB>url<TAB>kwd\n" with \\, \t, \n and \r written for a backslash, tab, line feed and
// carriage return inside a field.
std::string tsv_line(std::string_view data, std::string_view url, std::string_view kwd);

// {"data": ..., "url": ..., "kwd": ..., "depth": N} and a line feed, in the data store's JSON
// layout (pure ASCII). Throws sornex::Error when a text is not UTF-8.
std::string json_line(std::string_view data, std::string_view url, std::string_view kwd, std::int64_t depth);

// One RFC 4180 record with its CRLF: a field that holds a comma, a double quote, a carriage
// return or a line feed is quoted, with its double quotes doubled.
std::string csv_record(std::string_view a, std::string_view b, std::string_view c);

// The CSV record of a finding, safe to open in a spreadsheet: a field that begins with "=", "+",
// "-", "@", a tab or a carriage return gets a single quote in front, so that a text taken from a
// web page is never run as a formula (the usual defence against CSV injection). The .jsonl and
// .xls exports keep the exact texts.
std::string csv_finding(std::string_view data, std::string_view url, std::string_view kwd);

} // namespace harvest
