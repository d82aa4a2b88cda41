#include "app/aboutdlg.h"

AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent) {}
