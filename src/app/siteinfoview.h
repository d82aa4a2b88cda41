#pragma once
// Shows the result of the version and documents check in the main window.

#include <QString>

#include "app/notices.h"

class QMainWindow;
class Ui_MainWindow;

// The rich text of one document label; the first "{}" takes the address, the second the title,
// both inserted as they are.
extern const QString doclink_template;

// Sets the version line and the "Upgrade Now" button from info, then appends one link label per
// document to the "Documents" group. Labels are never removed.
void show_siteinfo(QMainWindow* window, Ui_MainWindow& ui, const SiteInfo& info);
