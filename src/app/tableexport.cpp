#include "app/tableexport.h"

#include <exception>
#include <string>
#include <utility>

#include <QAbstractItemModel>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QTableWidget>

#include "utils/base/trace.h"
#include "utils/export/xlswriter.h"

namespace tableexport {
namespace {

SaveNamePrompt& save_name_prompt()
{
    static SaveNamePrompt prompt;
    return prompt;
}

InfoNotice& info_notice()
{
    static InfoNotice notice;
    return notice;
}

QString ask_save_name(QWidget* parent)
{
    const QString caption = QStringLiteral("Save File");
    const QString filter = QStringLiteral(".xls(*.xls)");
    if (save_name_prompt())
        return save_name_prompt()(parent, caption, QString(), filter);
    return QFileDialog::getSaveFileName(parent, caption, QString(), filter);
}

void tell_saved(QWidget* parent)
{
    const QString title = QStringLiteral("Information");
    const QString text = QStringLiteral("File saved successfully!");
    if (info_notice())
        info_notice()(parent, title, text);
    else
        QMessageBox::information(parent, title, text);
}

void write_cell(sornex::XlsWorkbook& book, int sheet, int row, int column, const QString& text)
{
    book.write_text(
        static_cast<std::size_t>(sheet), static_cast<std::uint32_t>(row), static_cast<std::uint32_t>(column),
        std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())));
}

} // namespace

void set_save_name_prompt(SaveNamePrompt prompt)
{
    save_name_prompt() = std::move(prompt);
}

void set_info_notice(InfoNotice notice)
{
    info_notice() = std::move(notice);
}

void export_table(const QTableWidget& table, const QString& path)
{
    const int rows = table.rowCount();
    const int columns = table.columnCount();
    const int sheets = rows == 0 ? 1 : (rows + rows_per_sheet - 1) / rows_per_sheet;

    sornex::XlsWorkbook book;
    for (int s = 0; s < sheets; ++s)
        book.add_sheet(s == 0 ? std::string("sheet") : "sheet" + std::to_string(s + 1));

    // The titles as the header shows them, then the table column by column.
    const QAbstractItemModel* model = table.model();
    for (int c = 0; c < columns; ++c) {
        const QString title = model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString();
        for (int s = 0; s < sheets; ++s)
            write_cell(book, s, 0, c, title);
    }
    for (int c = 0; c < columns; ++c) {
        for (int r = 0; r < rows; ++r) {
            const QTableWidgetItem* item = table.item(r, c);
            write_cell(book, r / rows_per_sheet, r % rows_per_sheet + 1, c, item ? item->text() : QString());
        }
    }
    book.save(path.toStdString());
}

} // namespace tableexport

void export_table_dialog(QWidget* parent, const QTableWidget& table, const std::function<void()>& before_reading)
{
    const QString name = tableexport::ask_save_name(parent);
    if (name.isEmpty())
        return;
    try {
        // No event is handled from here until the workbook is saved: it holds the table as it stands now.
        if (before_reading)
            before_reading();
        tableexport::export_table(table, name);
        tableexport::tell_saved(parent);
    } catch (const std::exception& e) {
        sornex::print_trace("table2xls", e);
    }
}
