#pragma once
// The About dialog: icon, year, version, product, contributors and a legal notice.

#include <memory>

#include <QDialog>

namespace about {
class Ui_Dialog;
}

class AboutDlg final : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDlg(QWidget* parent = nullptr);
    ~AboutDlg() override;
    Q_DISABLE_COPY_MOVE(AboutDlg)

    std::unique_ptr<about::Ui_Dialog> ui;
};
