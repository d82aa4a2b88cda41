#pragma once
// The workbook layout of an exported results table: the column titles at the top of every sheet
// and the rows below them, 65,535 to a sheet. Both exports of the findings use it: the main
// window's "Export to Excel" (from its table) and the command-line harvester (from the store), so
// that both write the same file for the same findings.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace sornex::exports {

// Rows of the table on one sheet; the sheet's first row holds the column titles.
constexpr std::size_t table_rows_per_sheet = 65535;

// A cell's text, UTF-8 or UTF-16 (the same text gives the same file either way).
using CellText = std::variant<std::string_view, std::u16string_view>;
// The text of table cell (row, column); it must stay valid until the next call.
using CellAt = std::function<CellText(std::size_t row, std::size_t column)>;

// Writes the table as a workbook at path: the sheet "sheet" (then "sheet2", "sheet3", ... when the
// rows outgrow one sheet), each with the titles in row 0 and its rows below, every cell a text
// cell. The titles are written first, then the table column by column. Throws sornex::Error;
// nothing is written unless the whole file is.
void save_table_workbook(const std::string& path, const std::vector<CellText>& titles, std::size_t rows,
                         const CellAt& cell);

} // namespace sornex::exports
