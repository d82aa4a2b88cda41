// The windows as they are drawn, in the plain look and in every theme: the main window (with a
// few results), the settings dialog, a menu, the theme list and a warning box are rendered under
// the offscreen platform and sampled where the theme's colours must show.
//
// With SORNEX_SCREENSHOTS set to a folder, every rendering is also saved there as PNG
// (scripts/screenshots does this); without it nothing is written. With SORNEX_README_SHOT set to a
// file, the window is also shot in the middle of a real task over a generated site on a local
// nginx, for the README (scripts/screenshots --readme).

#include <QAbstractItemView>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QHeaderView>
#include <QMenu>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QRegularExpression>
#include <QStatusBar>
#include <QStyleFactory>
#include <QTableWidget>
#include <QtTest>

#include "app/aboutdlg.h"
#include "app/mymainform.h"
#include "app/settingsdlg.h"
#include "app/themes.h"
#include "forms/ui_main.h"
#include "forms/ui_settings.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"

namespace {

QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

QColor headerColour(const QString& key)
{
    const QString header = app().styleSheet().section(QLatin1Char('\n'), 0, 0);
    const QRegularExpression re(QLatin1String("\\b") + key + QLatin1String(" (#[0-9a-f]{6})"));
    return QColor(re.match(header).captured(1));
}

QImage render(QWidget* w)
{
    return w->grab().toImage();
}

// The colour of the widget's pixel at `at` (widget coordinates) in the rendering of `top`.
QColor pixel(const QImage& image, QWidget* top, QWidget* w, QPoint at)
{
    const qreal dpr = image.devicePixelRatio();
    const QPoint p = w->mapTo(top, at) * dpr;
    return image.pixelColor(p);
}

void save(const QImage& image, const QString& name)
{
    const QString folder = qEnvironmentVariable("SORNEX_SCREENSHOTS");
    if (folder.isEmpty())
        return;
    QDir().mkpath(folder);
    QVERIFY(image.save(QDir(folder).filePath(name + QLatin1String(".png"))));
}

void fillResults(MyMainForm& w)
{
    const char* const rows[][3] = {
        {"info@example.org", "https://www.example.org/contact", "keyword1"},
        {"sales@example.com", "https://shop.example.com/about-us", "keyword1"},
        {"press@example.net", "https://news.example.net/press/2024/05/release.html", "keyword2"},
        {"jobs@example.org", "https://www.example.org/careers", "keyword1"},
        {"help@example.com", "https://www.example.com/support", ""},
        {"team@example.net", "https://blog.example.net/team", "keyword2"},
    };
    for (const auto& r : rows) {
        FindingNotice notice;
        notice.data = QLatin1String(r[0]);
        notice.url = QLatin1String(r[1]);
        notice.kwd = QLatin1String(r[2]);
        notice.depth = 2;
        w.updateitemsign(notice);
    }
    SiteInfo info;
    info.upgradebtn = true;
    info.info = QStringLiteral("A newer version is available: 1.0.0.3");
    info.doclist = {
        {QStringLiteral("Getting started"), QStringLiteral("https://www.example.com/docs/start")},
        {QStringLiteral("Writing patterns for phone numbers"), QStringLiteral("https://www.example.com/docs/phone")}};
    w.siteinfocheck_success(info);
    w.ui->tableWidget_result->selectRow(1);
    w.ui->radioButton_email->setChecked(true);
    w.ui->statusbar->showMessage(QStringLiteral("Extracting https://news.example.net/press (keyword2, depth 2), "
                                                "37 pages waiting"));
}

} // namespace

class TestLooks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The images are loaded by bare file name from the folder beside the executable.
        QVERIFY(QDir::setCurrent(sornex_test::binaryDir() + QLatin1String("/bin")));
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QApplication::setFont(QFont(QStringLiteral("Cambria"), 11));
    }

    void windows_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::newRow("plain") << "";
        for (const char* t : {"dark_amber", "dark_pink", "dark_red", "dark_teal", "light_amber", "light_blue",
                              "light_red", "light_teal"})
            QTest::newRow(t) << t;
    }
    void windows()
    {
        QFETCH(QString, theme);
        sornex_test::ScratchFiles files;
        const QString look = theme.isEmpty() ? QStringLiteral("plain") : theme;
        if (theme.isEmpty()) {
            app().setStyleSheet(QString());
            QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
            QApplication::setPalette(QApplication::style()->standardPalette());
        } else {
            apply_theme(app(), theme);
            QVERIFY(!app().styleSheet().isEmpty());
        }

        MyMainForm w;
        fillResults(w);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        const QImage main = render(&w);
        save(main, QLatin1String("main_") + look);

        // While a task runs the inputs are disabled and the button reads "Stop".
        Ui_MainWindow& ui = *w.ui;
        for (QWidget* input : std::initializer_list<QWidget*>{ui.plainTextEdit_kwds, ui.plainTextEdit_regularexpression,
                                                              ui.radioButton_email, ui.radioButton_phone,
                                                              ui.radioButton_uszip, ui.radioButton_custom})
            input->setEnabled(false);
        ui.pushButton_Extract->setText(QStringLiteral("Stop"));
        const QImage running = render(&w);
        save(running, QLatin1String("running_") + look);

        QMenu* menu = w.ui->menuHelp;
        menu->popup(w.mapToGlobal(QPoint(60, 30)));
        QVERIFY(QTest::qWaitForWindowExposed(menu));
        save(render(menu), QLatin1String("menu_") + look);
        menu->hide();

        SettingsDlg dialog(&w);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        const QImage settings = render(&dialog);
        save(settings, QLatin1String("settings_") + look);

        dialog.ui->comboBox_2->showPopup();
        QWidget* popup = dialog.ui->comboBox_2->view()->window();
        QVERIFY(QTest::qWaitForWindowExposed(popup));
        save(render(popup), QLatin1String("themelist_") + look);
        dialog.ui->comboBox_2->hidePopup();

        QMessageBox box(QMessageBox::Warning, QStringLiteral("Warning"),
                        QStringLiteral("Failed to save settings! Please check that the correct value is entered!"),
                        QMessageBox::Ok, &dialog);
        box.show();
        QVERIFY(QTest::qWaitForWindowExposed(&box));
        save(render(&box), QLatin1String("warning_") + look);
        box.hide();

        AboutDlg about(&w);
        about.show();
        QVERIFY(QTest::qWaitForWindowExposed(&about));
        save(render(&about), QLatin1String("about_") + look);
        about.hide();
        dialog.hide();

        if (theme.isEmpty())
            return;

        // Each kind of surface shows its role's colour.
        const QColor field = headerColour(QStringLiteral("field"));
        const QColor window = headerColour(QStringLiteral("window"));
        const QColor control = headerColour(QStringLiteral("control"));
        QWidget* kwds = ui.plainTextEdit_kwds->viewport();
        QCOMPARE(pixel(main, &w, kwds, QPoint(kwds->width() - 6, kwds->height() - 6)), field);
        QCOMPARE(pixel(running, &w, kwds, QPoint(kwds->width() - 6, kwds->height() - 6)), window);
        QWidget* table = ui.tableWidget_result->viewport();
        QCOMPARE(pixel(main, &w, table, QPoint(table->width() - 6, table->height() - 6)), field);
        QHeaderView* header = ui.tableWidget_result->horizontalHeader();
        QCOMPARE(pixel(main, &w, header, QPoint(header->sectionViewportPosition(2) + header->sectionSize(2) - 6, 6)),
                 control);
        QCOMPARE(pixel(main, &w, ui.centralwidget, QPoint(2, 2)), window);
        QCOMPARE(pixel(main, &w, ui.statusbar, QPoint(ui.statusbar->width() - 30, ui.statusbar->height() / 2)),
                 control);
        QWidget* black = dialog.ui->plainTextEdit_black->viewport();
        QCOMPARE(pixel(settings, &dialog, black, QPoint(black->width() - 6, black->height() - 6)), field);
        QCOMPARE(pixel(settings, &dialog, &dialog, QPoint(2, 2)), window);
    }

    void readmeShot()
    {
        const QString file = qEnvironmentVariable("SORNEX_README_SHOT");
        if (file.isEmpty())
            QSKIP("SORNEX_README_SHOT names no file");
        app().setStyleSheet(QString());
        QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
        QApplication::setPalette(QApplication::style()->standardPalette());

        // A slow site, so that the shot shows a task at work rather than its end.
        sornex_test::NginxServer web;
        web.addLocation(QStringLiteral("location /p/ { limit_rate 60k; }"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        QProcess gensite;
        gensite.start(sornex_test::systemPython(), {sornex_test::sourceDir() + QStringLiteral("/bench/gensite.py"),
                                                    web.documentRoot(), web.url(QString()), QStringLiteral("400")});
        QVERIFY(gensite.waitForFinished(60000) && gensite.exitCode() == 0);

        sornex_test::ScratchFiles files;
        MyMainForm w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        // Only the typed address: a keyword line would ask the search engines on the internet.
        w.ui->plainTextEdit_kwds->setPlainText(web.url(QStringLiteral("/p/0.html")));
        w.ui->radioButton_email->click();
        w.ui->pushButton_Extract->click();
        // While notices pour in, the table and the status line are repainted in bursts: shoot
        // between two of them, when both draw again.
        QVERIFY(sornex_test::waitUntil(
            [&] {
                return w.ui->tableWidget_result->rowCount() >= 40 && w.ui->tableWidget_result->updatesEnabled() &&
                       w.ui->statusbar->updatesEnabled();
            },
            120000));
        const QImage shot = render(&w);
        QVERIFY(shot.save(file));
    }
};

QTEST_MAIN(TestLooks)
#include "test_looks.moc"
