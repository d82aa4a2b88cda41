#pragma once
// The About dialog: icon, year, version, product, contributors and a legal notice.

#include <QDialog>

class AboutDlg final : public QDialog
{
    Q_OBJECT
public:
    explicit AboutDlg(QWidget* parent = nullptr);
};
