#include "app/siteinfoview.h"

void show_siteinfo(QMainWindow*, Ui_MainWindow&, const SiteInfo&) {}
