#include "app/settingsdlg.h"

SettingsDlg::SettingsDlg(QWidget* parent) : QDialog(parent) {}
