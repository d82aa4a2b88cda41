#pragma once
// A findings table (each finding with the page where it was first seen, the keyword that led there
// and the page's depth) written to a file, in the format its name asks for: the Excel workbook of
// the window's Export to Excel, RFC 4180 CSV that a spreadsheet opens safely, or JSON lines in the
// data store's layout. The harvester's --output writes these; the window's results table and its
// workbook use the same column titles.

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

namespace sornex::exports {

// The column titles of a findings table: the window's results table and every export.
constexpr std::array<const char*, 3> findings_titles{"Data", "Url", "Keyword"};

enum class FindingsFormat
{
    Xls,
    Csv,
    Jsonl,
};

// The format that a file name's ending asks for (.xls, .csv, .jsonl, in any letter case).
std::optional<FindingsFormat> findings_format(std::string_view path);

struct FindingRow
{
    std::string_view data;
    std::string_view url;
    std::string_view kwd;
    std::int64_t depth = 0;
};
// Calls its argument for each row, in order; a row's texts are valid during that call only.
using FindingRows = std::function<void(const std::function<void(const FindingRow&)>&)>;

// Writes the rows as the whole file (through a temporary file that replaces it at the end). Throws
// sornex::Error ("cannot write: ...") when the file cannot be written.
void export_findings(const std::string& path, FindingsFormat format, const FindingRows& rows);

// {"data": ..., "url": ..., "kwd": ..., "depth": N} and a line feed, in the data store's JSON
// layout (pure ASCII). Throws sornex::Error when a text is not UTF-8.
std::string json_line(std::string_view data, std::string_view url, std::string_view kwd, std::int64_t depth);

// One RFC 4180 record with its CRLF: a field that holds a comma, a double quote, a carriage
// return or a line feed is quoted, with its double quotes doubled.
std::string csv_record(std::string_view a, std::string_view b, std::string_view c);

// The fields, each written by append_field, between separators and ended by end: one line of a
// findings file or of the harvester's standard output.
std::string record_line(std::initializer_list<std::string_view> fields, char separator, std::string_view end,
                        void (*append_field)(std::string&, std::string_view));

// The CSV record of a finding, safe to open in a spreadsheet: a field that begins with "=", "+",
// "-", "@", a tab or a carriage return gets a single quote in front, so that a text taken from a
// web page is never run as a formula (the usual defence against CSV injection). The .jsonl and
// .xls exports keep the exact texts.
std::string csv_finding(std::string_view data, std::string_view url, std::string_view kwd);

} // namespace sornex::exports
