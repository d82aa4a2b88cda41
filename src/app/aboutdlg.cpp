#include "app/aboutdlg.h"

#include <QDate>
#include <QLabel>

#include "app/defaults.h"
#include "forms/ui_about.h"
#include "utils/base/trace.h"

namespace {
QString fill(const QString& tmpl, const QString& value)
{
    return QString::fromStdString(sornex::format(tmpl.toStdString(), value.toStdString()));
}
} // namespace

// The year is read from the local date each time a dialog is built, so a dialog opened after the
// clock has moved into another year shows the new one.
AboutDlg::AboutDlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<about::Ui_Dialog>())
{
    ui->setupUi(this);
    ui->label_3->setText(fill(ui->label_3->text(), crawl::version));
    ui->label_4->setText(fill(ui->label_4->text(), QString::number(QDate::currentDate().year())));
}

AboutDlg::~AboutDlg() = default;
