#pragma once
// Export of the results table to an Excel 97-2003 workbook, behind the main window's
// "Export to Excel" button.

class QTableWidget;
class QWidget;

// Asks for a file name, writes the table there and confirms; on failure only a trace.
void export_table_dialog(QWidget* parent, const QTableWidget& table);
