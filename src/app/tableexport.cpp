#include "app/tableexport.h"

void export_table_dialog(QWidget*, const QTableWidget&) {}
