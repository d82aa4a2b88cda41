#pragma once
// The settings dialog: search-engine templates, depth limit, black and white lists, proxies and
// the colour theme. Built anew for every opening, so it always shows what is stored at that moment.

#include <memory>

#include <QDialog>

namespace settings {
class Ui_Dialog;
}

class SettingsDlg final : public QDialog
{
    Q_OBJECT
public:
    explicit SettingsDlg(QWidget* parent = nullptr);
    ~SettingsDlg() override;
    Q_DISABLE_COPY_MOVE(SettingsDlg)

    std::unique_ptr<settings::Ui_Dialog> ui;

public slots:
    // OK: saves the six values (stopping at the first failure, with a warning), closes the dialog
    // and applies the theme in the box, whether or not saving succeeded.
    void acceptfunc();
    // Cancel: closes the dialog; nothing is saved.
    void rejectedfunc();
};
