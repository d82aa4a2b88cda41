#include "utils/export/tablebook.h"

#include <cstdint>

#include "utils/export/xlswriter.h"

namespace sornex::exports {
namespace {

void write_cell(XlsWorkbook& book, std::size_t sheet, std::size_t row, std::size_t column, const CellText& text)
{
    std::visit(
        [&](const auto& t) {
            book.write_text(sheet, static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column), t);
        },
        text);
}

} // namespace

void save_table_workbook(const std::string& path, const std::vector<CellText>& titles, std::size_t rows,
                         const CellAt& cell)
{
    const std::size_t sheets = rows == 0 ? 1 : (rows + table_rows_per_sheet - 1) / table_rows_per_sheet;

    XlsWorkbook book;
    for (std::size_t s = 0; s < sheets; ++s)
        book.add_sheet(s == 0 ? std::string("sheet") : "sheet" + std::to_string(s + 1));

    // The order of the writes decides the order of the shared strings in the file.
    for (std::size_t c = 0; c < titles.size(); ++c)
        for (std::size_t s = 0; s < sheets; ++s)
            write_cell(book, s, 0, c, titles[c]);
    for (std::size_t c = 0; c < titles.size(); ++c)
        for (std::size_t r = 0; r < rows; ++r)
            write_cell(book, r / table_rows_per_sheet, r % table_rows_per_sheet + 1, c, cell(r, c));
    book.save(path);
}

} // namespace sornex::exports
