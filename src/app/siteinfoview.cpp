#include "app/siteinfoview.h"

#include <QLabel>
#include <QMainWindow>
#include <QPushButton>
#include <QVBoxLayout>

#include "forms/ui_main.h"
#include "utils/base/trace.h"

const QString doclink_template = QStringLiteral(
    "\n"
    "            <html>\n"
    "                <table>\n"
    "                  <tr>\n"
    "                    <td style=\"vertical-align:middle\"><img src=\"document.png\" width=\"24\" "
    "height=\"24\"></td>\n"
    "                    <td style=\"text-align:left\"><a style=\"color: #5b96f5\" href=\"{}\">{}</a></td>\n"
    "                  </tr>\n"
    "                </table>\n"
    "            </html>            \n"
    "            ");

void show_siteinfo(QMainWindow* window, Ui_MainWindow& ui, const SiteInfo& info)
{
    ui.label_upgradetip->setText(info.info);
    ui.pushButton_upgradenow->setVisible(info.upgradebtn);
    ui.pushButton_upgradenow->setEnabled(info.upgradebtn);

    const std::string tmpl = doclink_template.toStdString();
    for (const DocLink& doc : info.doclist) {
        // A document whose title is empty would be an invisible link; its address stands in.
        const QString& shown = doc.title.isEmpty() ? doc.link : doc.title;
        auto* label = new QLabel(window);
        label->setTextFormat(Qt::RichText);
        label->setText(QString::fromStdString(sornex::format(tmpl, doc.link.toStdString(), shown.toStdString())));
        label->setOpenExternalLinks(true);
        label->setWordWrap(true);
        ui.verticalLayout_5->addWidget(label);
    }
}
