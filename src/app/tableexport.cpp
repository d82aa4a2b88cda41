#include "app/tableexport.h"

#include <exception>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <QAbstractItemModel>
#include <QFileDialog>
#include <QMessageBox>
#include <QString>
#include <QTableWidget>
#include <QVector>

#include "utils/base/trace.h"
#include "utils/export/tablebook.h"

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

std::u16string_view utf16(const QString& text)
{
    return std::u16string_view(reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size()));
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

    // The titles as the header shows them.
    const QAbstractItemModel* model = table.model();
    QVector<QString> titles;
    std::vector<sornex::exports::CellText> title_cells;
    for (int c = 0; c < columns; ++c)
        titles.append(model->headerData(c, Qt::Horizontal, Qt::DisplayRole).toString());
    for (const QString& title : qAsConst(titles))
        title_cells.emplace_back(utf16(title));

    QString held;
    sornex::exports::save_table_workbook(path.toStdString(), title_cells, static_cast<std::size_t>(rows),
                                         [&](std::size_t r, std::size_t c) -> sornex::exports::CellText {
                                             const QTableWidgetItem* item =
                                                 table.item(static_cast<int>(r), static_cast<int>(c));
                                             held = item ? item->text() : QString();
                                             return utf16(held);
                                         });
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
