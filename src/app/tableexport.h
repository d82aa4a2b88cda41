#pragma once
// Export of the results table to an Excel 97-2003 workbook, behind the main window's
// "Export to Excel" button.

#include <functional>

#include "utils/export/tablebook.h"

class QString;
class QTableWidget;
class QWidget;

// Asks for a file name, writes the table there and confirms; on failure only a trace.
// before_reading runs once a name has been chosen, right before the table is read: the table's
// owner adds what it held back while the dialog was open.
void export_table_dialog(QWidget* parent, const QTableWidget& table, const std::function<void()>& before_reading = {});

namespace tableexport {

// Findings on one sheet: its first row holds the column titles.
constexpr int rows_per_sheet = static_cast<int>(sornex::exports::table_rows_per_sheet);

// Writes the table as a workbook at path: the sheet "sheet" (then "sheet2", "sheet3", ... when
// the findings outgrow one sheet), each with the column titles in row 0 and the findings below,
// every cell a text cell. Throws sornex::Error; nothing is written unless the whole file is.
void export_table(const QTableWidget& table, const QString& path);

// Stand-ins for the two dialogs of the export, for tests. An empty function (the default) means
// the real dialog: QFileDialog::getSaveFileName with these arguments, and
// QMessageBox::information with an OK button.
using SaveNamePrompt =
    std::function<QString(QWidget* parent, const QString& caption, const QString& dir, const QString& filter)>;
using InfoNotice = std::function<void(QWidget* parent, const QString& title, const QString& text)>;
void set_save_name_prompt(SaveNamePrompt prompt);
void set_info_notice(InfoNotice notice);

} // namespace tableexport
