#pragma once
// Shows the result of the version and documents check in the main window.

#include "app/notices.h"

class QMainWindow;
class Ui_MainWindow;

void show_siteinfo(QMainWindow* window, Ui_MainWindow& ui, const SiteInfo& info);
