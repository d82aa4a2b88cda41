#pragma once
// Writer of Excel 97-2003 workbooks (.xls) that hold text cells: the BIFF8 record stream of the
// workbook, every text in its shared-string table, inside a compound file. The export of the
// main window's results table builds one workbook per export with it.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace sornex::exports {

class XlsWorkbook final
{
public:
    static constexpr std::uint32_t max_rows = 65536;      // rows 0 to 65535 of a sheet
    static constexpr std::uint32_t max_columns = 256;     // columns 0 to 255
    static constexpr std::size_t max_text_length = 32767; // UTF-16 code units in one cell
    static constexpr std::size_t max_sheet_name_length = 31;
    static constexpr std::size_t max_sheets = 4112; // the tab order of all sheets fits one record

    XlsWorkbook();
    ~XlsWorkbook();
    XlsWorkbook(const XlsWorkbook&) = delete;
    XlsWorkbook& operator=(const XlsWorkbook&) = delete;

    // Appends an empty sheet and returns its index (0 for the first). The name (UTF-8) must have
    // 1 to 31 characters, none of : \ / ? * [ ], must not begin or end with an apostrophe and must
    // differ from the names of the other sheets regardless of case. A workbook holds at most
    // max_sheets sheets. Throws sornex::Error.
    std::size_t add_sheet(std::string_view name);
    std::size_t sheet_count() const;

    // Writes a text cell; a later write to the same cell replaces the earlier text. The text is
    // UTF-8 (an invalid sequence becomes U+FFFD) or UTF-16 and is stored exactly, never read as a
    // number or a date. Throws sornex::Error for an unknown sheet, a row or column beyond the
    // sheet, or a text longer than max_text_length code units.
    void write_text(std::size_t sheet, std::uint32_t row, std::uint32_t column, std::string_view text);
    void write_text(std::size_t sheet, std::uint32_t row, std::uint32_t column, std::u16string_view text);

    // Writes the workbook as the file at path (UTF-8). The new file is written beside the target
    // and renamed over it only when complete, so a failure leaves any earlier file untouched; an
    // existing file keeps its permissions, and a symbolic link keeps pointing to its target, which
    // gets the new content. Where the folder refuses new files but the file itself is writable,
    // the file is rewritten in place instead. Throws sornex::Error when the file cannot be written.
    void save(const std::string& path) const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace sornex::exports
