// The settings dialog under the offscreen platform, against a real data store and a real settings
// file in a scratch folder: what a first opening shows, what OK stores (and in which order it gives
// up), the warning, the theme applied after OK, and that Cancel, Escape and closing store nothing.

#include <QApplication>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest>

#include "app/appstore.h"
#include "app/defaults.h"
#include "app/settingsdlg.h"
#include "crawl/matchfuncs.h"
#include "crawl/seeding.h"
#include "crawl/windowsettings.h"
#include "crawl/windowstore.h"
#include "forms/ui_settings.h"
#include "support/guisupport.h"
#include "support/testsupport.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonwriter.h"

using sornex_test::ScratchFiles;

namespace {

const QString warningText = QStringLiteral("Failed to save settings! Please check that the correct value is entered!");
const QStringList storeKeys = {"search_engines", "searchdepth", "blacklist", "whitelist", "proxies"};

QApplication& app()
{
    return *qobject_cast<QApplication*>(QCoreApplication::instance());
}

// The stored value of a data-store key as compact JSON text; "null" when the key is not stored.
QString stored(const QString& key)
{
    return QString::fromStdString(sornex::text::json::dumps(sornex::storage::get_value(
        sornex::l_cfg.toStdString(), key.toStdString(), rapidjson::Value(rapidjson::kNullType))));
}

QString jsonText(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    return QString::fromStdString(sornex::text::json::dumps(
        rapidjson::Value(rapidjson::StringRef(utf8.constData(), static_cast<size_t>(utf8.size())))));
}

// The settings file as the program writes it when it holds only the theme.
QByteArray themeFile(const QString& theme)
{
    return "{\n    \"theme\": " + jsonText(theme).toUtf8() + "\n}";
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}

void writeFile(const QString& path, const QByteArray& bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// What an editor shows, character for character (toPlainText() would turn a non-breaking space
// into a plain one), with each line break, a line separator included, as a line feed.
QString shown(const QPlainTextEdit* edit)
{
    return edit->document()
        ->toRawText()
        .replace(QChar::ParagraphSeparator, QLatin1Char('\n'))
        .replace(QChar::LineSeparator, QLatin1Char('\n'));
}

struct Edits
{
    QString theme;
    QString engines;
    QString depth;
    QString black;
    QString white;
    QString proxies;
};

void type(SettingsDlg& d, const Edits& e)
{
    settings::Ui_Dialog& ui = *d.ui;
    ui.comboBox_2->lineEdit()->setText(e.theme);
    ui.plainTextEdit->setPlainText(e.engines);
    ui.comboBox_3->lineEdit()->setText(e.depth);
    ui.plainTextEdit_black->setPlainText(e.black);
    ui.plainTextEdit_white->setPlainText(e.white);
    ui.plainTextEdit_proxies->setPlainText(e.proxies);
}

// Texts with empty lines, blanks at the ends of lines, double quotes, tabs, a non-breaking space
// and a line separator, to be stored as shown: as typed, the line separator being a new line.
Edits sampleEdits(const QString& theme, const QString& depth)
{
    return {theme,
            QStringLiteral("https://search.example/find?q={keyword}\n\n  \"https://b.example/?s={keyword}\"  \n"),
            depth,
            QStringLiteral("*.png\n\n*.jpg  \n\t*.gif\u00a0\u2028*.bmp"),
            QStringLiteral(" *example.com"),
            QStringLiteral("http://127.0.0.1:3128\nsocks5://127.0.0.1:1080")};
}

// The black list of sampleEdits as stored: the non-breaking space kept, the line separator a line feed.
const QString sampleBlackStored = QStringLiteral("*.png\n\n*.jpg  \n\t*.gif\u00a0\n*.bmp");

void clickOk(SettingsDlg& d)
{
    d.ui->buttonBox->button(QDialogButtonBox::Ok)->click();
}

// Answers the next message box with OK and records what it showed and whether the dialog was
// still on screen at that moment.
class WarningWatch
{
public:
    explicit WarningWatch(QWidget* dialog)
    {
        m_timer.setInterval(5);
        QObject::connect(&m_timer, &QTimer::timeout, [this, dialog] {
            auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
            if (!box || !box->isVisible())
                return;
            m_timer.stop();
            shown = true;
            dialogVisible = dialog->isVisible();
            title = box->windowTitle();
            text = box->text();
            icon = box->icon();
            parent = box->parentWidget();
            buttons = box->standardButtons();
            box->button(QMessageBox::Ok) ? box->button(QMessageBox::Ok)->click() : box->reject();
        });
        m_timer.start();
    }

    bool shown = false;
    bool dialogVisible = true;
    QString title;
    QString text;
    QMessageBox::Icon icon = QMessageBox::NoIcon;
    QWidget* parent = nullptr;
    QMessageBox::StandardButtons buttons;

private:
    QTimer m_timer;
};

} // namespace

class TestSettingsDlg : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // The dialog's icon is loaded by bare file name from the folder beside the executable.
        QVERIFY(QDir::setCurrent(sornex_test::binaryDir() + QLatin1String("/bin")));
        QApplication::setFont(QFont(QStringLiteral("Cambria"), 11));
    }

    void init() { app().setStyleSheet(QString()); }

    void firstOpeningShowsDefaults()
    {
        ScratchFiles files;
        SettingsDlg d(nullptr);
        settings::Ui_Dialog& ui = *d.ui;

        QCOMPARE(d.objectName(), QStringLiteral("Dialog"));
        QCOMPARE(d.windowTitle(), QStringLiteral("Settings"));
        QCOMPARE(d.size(), QSize(1102, 708));
        QVERIFY(!d.windowIcon().isNull());

        QCOMPARE(ui.comboBox_2->currentText(), QStringLiteral("No Skin"));
        QVERIFY(ui.comboBox_2->findText(QStringLiteral("No Skin")) < 0);
        QCOMPARE(ui.plainTextEdit->toPlainText(),
                 QStringLiteral("https://www.bing.com/search?q={keyword}\nhttps://www.google.com/search?q={keyword}"));
        QCOMPARE(ui.comboBox_3->currentText(), QStringLiteral("5"));
        const QStringList black = ui.plainTextEdit_black->toPlainText().split(QLatin1Char('\n'));
        QCOMPARE(black.size(), 13);
        QCOMPARE(black.first(), QStringLiteral("*.png"));
        QCOMPARE(black.last(), QStringLiteral("*.js"));
        QCOMPARE(ui.plainTextEdit_white->toPlainText(), QString());
        QCOMPARE(ui.plainTextEdit_proxies->toPlainText(), QString());

        // Reading creates no settings file.
        QVERIFY(!QFile::exists(sornex::g_cfg));

        QStringList depthItems, themeItems;
        for (int i = 0; i < ui.comboBox_3->count(); ++i)
            depthItems << ui.comboBox_3->itemText(i);
        for (int i = 0; i < ui.comboBox_2->count(); ++i)
            themeItems << ui.comboBox_2->itemText(i);
        QCOMPARE(depthItems,
                 QStringList({"1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "20", "30", "40", "50", "100"}));
        QCOMPARE(themeItems, QStringList({"No skin (Restart program required)", "dark_amber", "dark_pink", "dark_red",
                                          "dark_teal", "light_amber", "light_blue", "light_red", "light_teal"}));
        QVERIFY(ui.comboBox_2->isEditable());
        QVERIFY(ui.comboBox_3->isEditable());

        QCOMPARE(ui.groupBox->title(), QStringLiteral("Search engines"));
        QCOMPARE(ui.groupBox_2->title(), QStringLiteral("Proxies"));
        QCOMPARE(ui.groupBox_3->title(), QStringLiteral("Black list"));
        QCOMPARE(ui.groupBox_4->title(), QStringLiteral("White list"));
        QCOMPARE(ui.label_3->text(), QStringLiteral("Search depth:"));
        QCOMPARE(ui.label_2->text(), QStringLiteral("Current skin in use:"));
        QCOMPARE(ui.label->text(), QStringLiteral("Format: One Url per line\nFor example: "
                                                  "https://www.bing.com/search?q={keyword} means use the Microsoft "
                                                  "Bing search engine and replace the {keyword} with the actual "
                                                  "keyword"));
        QCOMPARE(ui.label_6->text(),
                 QStringLiteral("The software will randomly select a proxy from the list below to connect to the "
                                "website.\nFormat: One proxy per line\nFor example: \nhttp://192.0.2.10:80\n"
                                "https://192.0.2.10:800\nsocks5://192.0.2.10:1600\nsocks4://192.0.2.10:1800"));
        QCOMPARE(ui.label_4->text(), QStringLiteral("Format: One item per line\nFor example: *.jpg means that data "
                                                    "will be ignored if it successfully matches *.jpg with "
                                                    "wildcards"));
        QCOMPARE(ui.label_5->text(), QStringLiteral("Format: One item per line\nFor example: *example.com means "
                                                    "that only data that successfully matches *example.com is "
                                                    "collected"));
        for (QLabel* l : {ui.label, ui.label_6, ui.label_4, ui.label_5})
            QVERIFY(l->wordWrap());

        QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::Ok | QDialogButtonBox::Cancel);

        // Layout: one column in the grid; in it the two equal columns, the spacer, the buttons.
        QCOMPARE(ui.gridLayout->itemAtPosition(0, 0)->layout(), ui.verticalLayout);
        QCOMPARE(ui.verticalLayout->count(), 3);
        QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout);
        QSpacerItem* spacer = ui.verticalLayout->itemAt(1)->spacerItem();
        QVERIFY(spacer);
        QCOMPARE(spacer->sizeHint(), QSize(20, 40));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(spacer->sizePolicy().verticalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(ui.verticalLayout->itemAt(2)->widget(), ui.buttonBox);
        QCOMPARE(ui.horizontalLayout->stretch(0), 1);
        QCOMPARE(ui.horizontalLayout->stretch(1), 1);
        auto widgetsOf = [](QLayout* l) {
            QList<QWidget*> ws;
            for (int i = 0; i < l->count(); ++i)
                ws << l->itemAt(i)->widget();
            return ws;
        };
        QCOMPARE(widgetsOf(ui.horizontalLayout->itemAt(0)->layout()), QList<QWidget*>({ui.groupBox, ui.groupBox_2}));
        QCOMPARE(widgetsOf(ui.horizontalLayout->itemAt(1)->layout()),
                 QList<QWidget*>({ui.groupBox_3, ui.groupBox_4, ui.label_3, ui.comboBox_3, ui.label_2, ui.comboBox_2}));
        QCOMPARE(widgetsOf(ui.groupBox->layout()), QList<QWidget*>({ui.label, ui.plainTextEdit}));
        QCOMPARE(widgetsOf(ui.groupBox_2->layout()), QList<QWidget*>({ui.label_6, ui.plainTextEdit_proxies}));
        QCOMPARE(widgetsOf(ui.groupBox_3->layout()), QList<QWidget*>({ui.label_4, ui.plainTextEdit_black}));
        QCOMPARE(widgetsOf(ui.groupBox_4->layout()), QList<QWidget*>({ui.label_5, ui.plainTextEdit_white}));
    }

    void okStoresTheSixValues_data()
    {
        QTest::addColumn<QString>("theme");
        QTest::addColumn<QString>("depth");
        QTest::addColumn<qint64>("storedDepth");
        QTest::addColumn<bool>("restyles");
        QTest::newRow("7") << "dark_teal"
                           << "7" << qint64(7) << true;
        QTest::newRow("blanks around 7") << "light_amber"
                                         << " 7 " << qint64(7) << true;
        QTest::newRow("negative") << "dark_red"
                                  << "-3" << qint64(-3) << true;
        QTest::newRow("plus sign") << "light_blue"
                                   << "+4" << qint64(4) << true;
        QTest::newRow("zero") << "light_teal"
                              << "0" << qint64(0) << true;
        QTest::newRow("not an item") << "dark_pink"
                                     << "250" << qint64(250) << true;
        QTest::newRow("typed dark theme in mixed case") << "Dark_Amber"
                                                        << "2" << qint64(2) << true;
        QTest::newRow("typed name that is no theme")
            << QStringLiteral("m\u00fcnchen skin") << "1" << qint64(1) << false;
    }
    void okStoresTheSixValues()
    {
        QFETCH(QString, theme);
        QFETCH(QString, depth);
        QFETCH(qint64, storedDepth);
        QFETCH(bool, restyles);

        ScratchFiles files;
        const Edits edits = sampleEdits(theme, depth);
        {
            SettingsDlg d(nullptr);
            d.show();
            type(d, edits);
            WarningWatch warning(&d);
            clickOk(d);
            QVERIFY(!warning.shown);
            QVERIFY(!d.isVisible());
            QCOMPARE(d.result(), int(QDialog::Accepted));
        }

        QCOMPARE(fileBytes(sornex::g_cfg), themeFile(theme));
        QCOMPARE(stored(QStringLiteral("search_engines")), jsonText(edits.engines));
        QCOMPARE(stored(QStringLiteral("searchdepth")), QString::number(storedDepth));
        QCOMPARE(stored(QStringLiteral("blacklist")), jsonText(sampleBlackStored));
        QCOMPARE(stored(QStringLiteral("whitelist")), jsonText(edits.white));
        QCOMPARE(stored(QStringLiteral("proxies")), jsonText(edits.proxies));

        if (restyles)
            QVERIFY(app().styleSheet().contains(theme.toLower() + QLatin1String(".xml")));
        else
            QVERIFY(app().styleSheet().isEmpty());

        // The next opening shows what was stored, a depth that is no item included.
        SettingsDlg again(nullptr);
        QCOMPARE(again.ui->comboBox_2->currentText(), theme);
        QCOMPARE(shown(again.ui->plainTextEdit), edits.engines);
        QCOMPARE(again.ui->comboBox_3->currentText(), QString::number(storedDepth));
        QCOMPARE(shown(again.ui->plainTextEdit_black), sampleBlackStored);
        QCOMPARE(shown(again.ui->plainTextEdit_white), edits.white);
        QCOMPARE(shown(again.ui->plainTextEdit_proxies), edits.proxies);
    }

    // Shift+Enter puts a line separator into an editor, which shows it as a new line: OK stores it
    // as a line feed, so that a task reads the two lines as two entries.
    void shiftEnterSeparatesEntries()
    {
        ScratchFiles files;
        const QString engine1 = QStringLiteral("https://a.test/search?q={keyword}");
        const QString engine2 = QStringLiteral("https://b.test/find?k={keyword}");
        const QString black1 = QStringLiteral("*.png");
        const QString black2 = QStringLiteral("*@spam.test");
        const QString white1 = QStringLiteral("*@keep.test");
        const QString white2 = QStringLiteral("*.org");
        const QString proxy1 = QStringLiteral("http://127.0.0.1:3128");
        const QString proxy2 = QStringLiteral("socks5://127.0.0.1:1080");
        {
            SettingsDlg d(nullptr);
            d.show();
            QVERIFY(QTest::qWaitForWindowExposed(&d));
            settings::Ui_Dialog& ui = *d.ui;
            const struct
            {
                QPlainTextEdit* editor;
                QString first, second;
            } typed[] = {{ui.plainTextEdit, engine1, engine2},
                         {ui.plainTextEdit_black, black1, black2},
                         {ui.plainTextEdit_white, white1, white2},
                         {ui.plainTextEdit_proxies, proxy1, proxy2}};
            for (const auto& t : typed) {
                t.editor->setFocus();
                t.editor->selectAll();
                QTest::keyClick(t.editor, Qt::Key_Delete);
                QTest::keyClicks(t.editor, t.first);
                QTest::keyClick(t.editor, Qt::Key_Return, Qt::ShiftModifier);
                QTest::keyClicks(t.editor, t.second);
                // One paragraph with a line separator in it, shown as two lines.
                QCOMPARE(t.editor->document()->toRawText(), t.first + QChar(QChar::LineSeparator) + t.second);
            }
            WarningWatch warning(&d);
            clickOk(d);
            QVERIFY(!warning.shown);
        }

        QCOMPARE(stored(QStringLiteral("search_engines")), jsonText(engine1 + QLatin1Char('\n') + engine2));
        QCOMPARE(stored(QStringLiteral("blacklist")), jsonText(black1 + QLatin1Char('\n') + black2));
        QCOMPARE(stored(QStringLiteral("whitelist")), jsonText(white1 + QLatin1Char('\n') + white2));
        QCOMPARE(stored(QStringLiteral("proxies")), jsonText(proxy1 + QLatin1Char('\n') + proxy2));

        // As a task reads them: a keyword line is seeded once per template ...
        const crawl::WindowSettings settings(sornex::l_cfg.toStdString());
        rapidjson::Document seeds(rapidjson::kArrayType);
        for (const crawl::QueueEntry& e : crawl::make_seeds(QStringLiteral("new york"), settings.search_engines()))
            seeds.PushBack(crawl::queue_record(e.url, e.source_kwd, e.depth, seeds.GetAllocator()),
                           seeds.GetAllocator());
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(seeds)),
                 QStringLiteral(R"([{"url": "https://a.test/search?q=new%20york", "source_kwd": "new york", )"
                                R"("depth": 1}, {"url": "https://b.test/find?k=new%20york", "source_kwd": )"
                                R"("new york", "depth": 1}])"));
        // ... each wildcard of the black and white lists matches a finding of its own ...
        const auto wildcards = [](const QString& text) {
            std::vector<std::string> out;
            for (const QString& line : crawl::line_list(text))
                out.push_back(line.toStdString());
            return out;
        };
        const std::vector<std::string> black = wildcards(settings.blacklist());
        const std::vector<std::string> white = wildcards(settings.whitelist());
        QCOMPARE(black.size(), size_t(2));
        QVERIFY(crawl::match_string_inlist("logo@2x.png", black));
        QVERIFY(crawl::match_string_inlist("joe@spam.test", black));
        QCOMPARE(white.size(), size_t(2));
        QVERIFY(crawl::match_string_inlist("ann@keep.test", white));
        QVERIFY(crawl::match_string_inlist("info@example.org", white));
        // ... and the proxy list holds two proxies.
        QCOMPARE(crawl::line_list(settings.proxies()), (QStringList{proxy1, proxy2}));
    }

    void failedSaveStopsWarnsAndStillApplies_data()
    {
        QTest::addColumn<QString>("settingsFile"); // "fresh", "under a file", "array"
        QTest::addColumn<bool>("storeUnopenable");
        QTest::addColumn<QString>("depth");
        QTest::addColumn<bool>("themeSaved");
        QTest::addColumn<QStringList>("savedKeys");
        const QStringList engines = {QStringLiteral("search_engines")};
        QTest::newRow("letters") << "fresh" << false << "seven" << true << engines;
        QTest::newRow("empty") << "fresh" << false << "" << true << engines;
        QTest::newRow("fraction") << "fresh" << false << "7.5" << true << engines;
        QTest::newRow("hexadecimal") << "fresh" << false << "0x1F" << true << engines;
        QTest::newRow("sign alone") << "fresh" << false << "-" << true << engines;
        QTest::newRow("blank inside") << "fresh" << false << "1 2" << true << engines;
        QTest::newRow("beyond 64 bits") << "fresh" << false << "99999999999999999999" << true << engines;
        QTest::newRow("settings folder is a file") << "under a file" << false << "7" << false << QStringList();
        QTest::newRow("settings file holds an array") << "array" << false << "7" << false << QStringList();
        QTest::newRow("store cannot be opened") << "fresh" << true << "7" << true << QStringList();
    }
    void failedSaveStopsWarnsAndStillApplies()
    {
        QFETCH(QString, settingsFile);
        QFETCH(bool, storeUnopenable);
        QFETCH(QString, depth);
        QFETCH(bool, themeSaved);
        QFETCH(QStringList, savedKeys);

        ScratchFiles files;
        // Root ignores permission bits: a path below a regular file cannot be created by anybody.
        const QString plainFile = files.dir() + QLatin1String("/plainfile");
        writeFile(plainFile, "not a folder");
        if (settingsFile == QLatin1String("under a file"))
            sornex::g_cfg = plainFile + QLatin1String("/Sornex_config.json");
        const QByteArray array = "[1, 2]";
        if (settingsFile == QLatin1String("array"))
            writeFile(sornex::g_cfg, array);
        const QString goodStore = sornex::l_cfg;
        if (storeUnopenable)
            sornex::l_cfg = plainFile + QLatin1String("/mydata");

        const Edits edits = sampleEdits(QStringLiteral("dark_red"), depth);
        SettingsDlg d(nullptr);
        d.show();
        type(d, edits);
        WarningWatch warning(&d);
        clickOk(d);

        QVERIFY(warning.shown);
        QCOMPARE(warning.title, QStringLiteral("Warning"));
        QCOMPARE(warning.text, warningText);
        QCOMPARE(warning.icon, QMessageBox::Warning);
        QCOMPARE(warning.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));
        QCOMPARE(warning.parent, &d);
        QVERIFY2(!warning.dialogVisible, "the warning appeared before the dialog had closed");
        QVERIFY(!d.isVisible());

        // The theme in the box is applied all the same.
        QVERIFY(app().styleSheet().contains(QLatin1String("dark_red.xml")));

        if (themeSaved)
            QCOMPARE(fileBytes(sornex::g_cfg), themeFile(edits.theme));
        else if (settingsFile == QLatin1String("array"))
            QCOMPARE(fileBytes(sornex::g_cfg), array);
        else
            QVERIFY(!QFileInfo::exists(sornex::g_cfg));

        sornex::l_cfg = goodStore;
        const QStringList texts = {edits.engines, QString(), sampleBlackStored, edits.white, edits.proxies};
        for (int i = 0; i < storeKeys.size(); ++i) {
            const QString key = storeKeys.at(i);
            QCOMPARE(stored(key), savedKeys.contains(key) ? jsonText(texts.at(i)) : QStringLiteral("null"));
        }
    }

    void leavingWithoutOkStoresNothing_data()
    {
        QTest::addColumn<QString>("how");
        QTest::newRow("Cancel button") << "cancel";
        QTest::newRow("Escape key") << "escape";
        QTest::newRow("window close button") << "close";
    }
    void leavingWithoutOkStoresNothing()
    {
        QFETCH(QString, how);
        ScratchFiles files;
        {
            SettingsDlg first(nullptr);
            first.show();
            type(first, sampleEdits(QStringLiteral("dark_teal"), QStringLiteral("3")));
            clickOk(first);
        }
        QMap<QString, QString> before;
        for (const QString& key : storeKeys)
            before[key] = stored(key);
        const QByteArray settingsBefore = fileBytes(sornex::g_cfg);
        const QString lookBefore = app().styleSheet();
        QVERIFY(lookBefore.contains(QLatin1String("dark_teal.xml")));

        SettingsDlg d(nullptr);
        d.show();
        QVERIFY(QTest::qWaitForWindowExposed(&d));
        type(d, {QStringLiteral("light_amber"), QStringLiteral("a"), QStringLiteral("9"), QStringLiteral("b"),
                 QStringLiteral("c"), QStringLiteral("d")});
        WarningWatch warning(&d);
        if (how == QLatin1String("cancel"))
            d.ui->buttonBox->button(QDialogButtonBox::Cancel)->click();
        else if (how == QLatin1String("escape"))
            QTest::keyClick(d.ui->plainTextEdit_black, Qt::Key_Escape);
        else
            d.close();

        QVERIFY(!d.isVisible());
        QCOMPARE(d.result(), int(QDialog::Rejected));
        QVERIFY(!warning.shown);
        for (const QString& key : storeKeys)
            QCOMPARE(stored(key), before[key]);
        QCOMPARE(fileBytes(sornex::g_cfg), settingsBefore);
        QCOMPARE(app().styleSheet(), lookBefore);
    }

    // "No skin" is stored as chosen but keeps the look of this run; a theme chosen later applies.
    void noSkinKeepsTheCurrentLook()
    {
        ScratchFiles files;
        auto choose = [](int item) {
            SettingsDlg d(nullptr);
            d.show();
            d.ui->comboBox_2->setCurrentIndex(item);
            WarningWatch warning(&d);
            clickOk(d);
            QVERIFY(!warning.shown);
        };
        choose(4); // dark_teal
        const QString darkTeal = app().styleSheet();
        QVERIFY(darkTeal.contains(QLatin1String("dark_teal.xml")));

        choose(0);
        QCOMPARE(fileBytes(sornex::g_cfg), themeFile(QStringLiteral("No skin (Restart program required)")));
        QCOMPARE(app().styleSheet(), darkTeal);

        choose(5);
        QCOMPARE(fileBytes(sornex::g_cfg), themeFile(QStringLiteral("light_amber")));
        QVERIFY(app().styleSheet().contains(QLatin1String("light_amber.xml")));
    }
};

QTEST_MAIN(TestSettingsDlg)
#include "test_settingsdlg.moc"
