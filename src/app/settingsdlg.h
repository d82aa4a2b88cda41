#pragma once
// The settings dialog: search-engine templates, depth limit, black and white lists, proxies and
// the colour theme.

#include <QDialog>

class SettingsDlg final : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsDlg(QWidget* parent = nullptr);
};
