#include "app/settingsdlg.h"

#include <exception>

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QMessageBox>
#include <QPlainTextEdit>

#include "app/appstore.h"
#include "app/defaults.h"
#include "app/editortext.h"
#include "app/themes.h"
#include "crawl/tasksettings.h"
#include "crawl/windowsettings.h"
#include "forms/ui_settings.h"
#include "utils/base/trace.h"

namespace {

// The depth box holds a whole number; anything else is refused.
qint64 depth_limit(const QString& text)
{
    const std::optional<qint64> value = crawl::whole_number(text);
    if (!value)
        throw sornex::Error("search depth is not a whole number: '" + text.toStdString() + "'");
    return *value;
}

} // namespace

SettingsDlg::SettingsDlg(QWidget* parent) : QDialog(parent), ui(std::make_unique<settings::Ui_Dialog>())
{
    ui->setupUi(this);
    connect(ui->buttonBox, &QDialogButtonBox::accepted, this, &SettingsDlg::acceptfunc);
    connect(ui->buttonBox, &QDialogButtonBox::rejected, this, &SettingsDlg::rejectedfunc);

    ui->comboBox_2->setCurrentText(appstore::config_get_text(appstore::theme_key, sornex::default_theme));
    const crawl::WindowSettings settings(sornex::l_cfg.toStdString());
    ui->plainTextEdit->setPlainText(settings.search_engines());
    ui->comboBox_3->setCurrentText(QString::number(settings.searchdepth()));
    ui->plainTextEdit_black->setPlainText(settings.blacklist());
    ui->plainTextEdit_white->setPlainText(settings.whitelist());
    ui->plainTextEdit_proxies->setPlainText(settings.proxies());
}

SettingsDlg::~SettingsDlg() = default;

void SettingsDlg::acceptfunc()
{
    const QString theme = ui->comboBox_2->currentText();
    try {
        appstore::config_set_text(appstore::theme_key, theme);
        const crawl::WindowSettings settings(sornex::l_cfg.toStdString());
        settings.set_search_engines(editor_text(ui->plainTextEdit));
        settings.set_searchdepth(depth_limit(ui->comboBox_3->currentText()));
        settings.set_blacklist(editor_text(ui->plainTextEdit_black));
        settings.set_whitelist(editor_text(ui->plainTextEdit_white));
        settings.set_proxies(editor_text(ui->plainTextEdit_proxies));
    } catch (const std::exception& e) {
        sornex::print_trace("SettingsDlg.acceptfunc", e);
        QMessageBox::warning(this, QStringLiteral("Warning"),
                             QStringLiteral("Failed to save settings! Please check that the correct value is entered!"),
                             QMessageBox::Ok);
    }
    close();
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance()))
        apply_theme(*app, theme);
}

void SettingsDlg::rejectedfunc()
{
    close();
}
