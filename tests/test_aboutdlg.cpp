// The About dialog: its form, its texts and their rich-text form, the year read from the clock at
// each opening, the bounded legal notice, and closing it by every route without changing anything.

#include <QAction>
#include <QCryptographicHash>
#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QSpacerItem>
#include <QTextBlock>
#include <QTextBrowser>
#include <QTextCursor>
#include <QTextDocument>
#include <QVBoxLayout>
#include <QtTest>

#include "app/aboutdlg.h"
#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/siteinfocheckthread.h"
#include "forms/ui_about.h"
#include "forms/ui_main.h"
#include "support/offlinewindow.h"
#include "support/testsupport.h"

namespace {

QByteArray fileDigest(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray();
    return QCryptographicHash::hash(file.readAll(), QCryptographicHash::Sha256);
}

// The faked clock of libfaketime: Debian installs it under the multiarch library folder.
QString fakeTimeLibrary()
{
    const QStringList found = QDir(QStringLiteral("/usr/lib")).entryList(QDir::Dirs | QDir::NoDotAndDotDot);
    for (const QString& sub : found) {
        const QString candidate = QStringLiteral("/usr/lib/%1/faketime/libfaketimeMT.so.1").arg(sub);
        if (QFileInfo::exists(candidate))
            return candidate;
    }
    return QString();
}

void writeFakeTime(const QString& path, const QByteArray& stamp)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(stamp + '\n');
}

int yearShown(const AboutDlg& dialog)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\\b(\\d{4})\\b")).match(dialog.ui->label_4->text());
    return m.hasMatch() ? m.captured(1).toInt() : -1;
}

} // namespace

class TestAboutDlg : public QObject
{
    Q_OBJECT
private slots:
    void form()
    {
        AboutDlg dialog;
        QCOMPARE(dialog.objectName(), QStringLiteral("Dialog"));
        QCOMPARE(dialog.windowTitle(), QStringLiteral("About"));
        QCOMPARE(dialog.size(), QSize(612, 605));

        const about::Ui_Dialog& ui = *dialog.ui;
        QCOMPARE(dialog.layout(), ui.gridLayout);
        QCOMPARE(ui.gridLayout->count(), 1);
        QCOMPARE(ui.gridLayout->itemAtPosition(0, 0)->layout(), ui.verticalLayout);

        QCOMPARE(ui.verticalLayout->count(), 6);
        QCOMPARE(ui.verticalLayout->itemAt(0)->layout(), ui.horizontalLayout_2);
        QCOMPARE(ui.verticalLayout->itemAt(1)->spacerItem(), ui.verticalSpacer);
        QCOMPARE(ui.verticalLayout->itemAt(2)->widget(), ui.label_5);
        QCOMPARE(ui.verticalLayout->itemAt(3)->widget(), ui.textBrowser);
        QCOMPARE(ui.verticalLayout->itemAt(4)->widget(), ui.textBrowser_2);
        QCOMPARE(ui.verticalLayout->itemAt(5)->layout(), ui.horizontalLayout);

        QCOMPARE(ui.verticalSpacer->sizeHint(), QSize(37, 17));
        QCOMPARE(ui.verticalSpacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(ui.verticalSpacer->sizePolicy().verticalPolicy(), QSizePolicy::Minimum);

        QCOMPARE(ui.horizontalLayout_2->count(), 2);
        QCOMPARE(ui.horizontalLayout_2->itemAt(0)->widget(), ui.label);
        QCOMPARE(ui.horizontalLayout_2->itemAt(1)->layout(), ui.verticalLayout_2);
        QCOMPARE(ui.verticalLayout_2->count(), 3);
        QCOMPARE(ui.verticalLayout_2->itemAt(0)->widget(), ui.label_4);
        QCOMPARE(ui.verticalLayout_2->itemAt(1)->widget(), ui.label_3);
        QCOMPARE(ui.verticalLayout_2->itemAt(2)->widget(), ui.label_2);

        QCOMPARE(ui.horizontalLayout->count(), 2);
        QSpacerItem* spacer = ui.horizontalLayout->itemAt(0)->spacerItem();
        QVERIFY(spacer);
        QCOMPARE(spacer->sizeHint(), QSize(40, 20));
        QCOMPARE(spacer->sizePolicy().horizontalPolicy(), QSizePolicy::Expanding);
        QCOMPARE(ui.horizontalLayout->itemAt(1)->widget(), ui.buttonBox);

        QCOMPARE(ui.buttonBox->orientation(), Qt::Horizontal);
        QCOMPARE(ui.buttonBox->standardButtons(), QDialogButtonBox::StandardButtons(QDialogButtonBox::Close));
        QCOMPARE(ui.buttonBox->sizePolicy().horizontalPolicy(), QSizePolicy::Minimum);
        QCOMPARE(ui.buttonBox->sizePolicy().verticalPolicy(), QSizePolicy::Fixed);
        QCOMPARE(ui.buttonBox->sizePolicy().horizontalStretch(), 0);
        QCOMPARE(ui.buttonBox->sizePolicy().verticalStretch(), 0);

        QVERIFY(ui.label_5->wordWrap());
        for (QTextBrowser* box : {ui.textBrowser, ui.textBrowser_2}) {
            QVERIFY(box->isReadOnly());
            QVERIFY(box->isEnabled());
        }
        QCOMPARE(ui.textBrowser_2->maximumHeight(), 100);
    }

    void icon()
    {
        AboutDlg dialog;
        QLabel* label = dialog.ui->label;
        QVERIFY(label->text().isEmpty());
        QVERIFY(!label->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(label->pixmap(Qt::ReturnByValue).width() > 60); // the image itself is larger; the label scales it down
        QVERIFY(label->hasScaledContents());
        QCOMPARE(label->minimumSize(), QSize(0, 0));
        QCOMPARE(label->maximumSize(), QSize(60, 60));
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QVERIFY(label->width() <= 60);
        QVERIFY(label->height() <= 60);
    }

    void iconMissing()
    {
        QTemporaryDir empty;
        const QString saved = QDir::currentPath();
        QDir::setCurrent(empty.path());
        AboutDlg dialog;
        QDir::setCurrent(saved);
        QVERIFY(dialog.ui->label->pixmap(Qt::ReturnByValue).isNull());
        QVERIFY(dialog.ui->label->text().isEmpty());
    }

    void texts_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::addColumn<QString>("expected");
        QTest::newRow("version") << "label_3"
                                 << "Version: 1.0.0.2";
        QTest::newRow("product") << "label_2"
                                 << "Product: Sornex";
        QTest::newRow("thanks") << "label_5"
                                << "Thanks to the following people for their contribution in improving this product:";
    }
    void texts()
    {
        QFETCH(QString, widget);
        QFETCH(QString, expected);
        AboutDlg dialog;
        auto* label = dialog.findChild<QLabel*>(widget);
        QVERIFY(label);
        QCOMPARE(label->text(), expected);
    }

    void versionIsTheProgramVersion()
    {
        AboutDlg dialog;
        QCOMPARE(dialog.ui->label_3->text(), QStringLiteral("Version: ") + crawl::version);
    }

    void yearIsToday()
    {
        AboutDlg dialog;
        const QString text = dialog.ui->label_4->text();
        QVERIFY(!text.contains(QStringLiteral("{}")));
        QCOMPARE(yearShown(dialog), QDate::currentDate().year());
    }

    // Runs yearFollowsFakedClock in a child process whose clock libfaketime controls.
    void yearFollowsClock()
    {
        const QString library = fakeTimeLibrary();
        if (library.isEmpty())
            QFAIL("libfaketime is missing: run scripts/setup");
        QTemporaryDir dir;
        const QString stampFile = dir.filePath(QStringLiteral("faketime"));
        writeFakeTime(stampFile, "@2031-06-15 12:00:00");

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("LD_PRELOAD"), library);
        env.insert(QStringLiteral("FAKETIME_TIMESTAMP_FILE"), stampFile);
        env.insert(QStringLiteral("FAKETIME_NO_CACHE"), QStringLiteral("1"));
        env.insert(QStringLiteral("FAKETIME_DONT_FAKE_MONOTONIC"), QStringLiteral("1"));
        env.insert(QStringLiteral("SORNEX_TEST_FAKETIME_FILE"), stampFile);
        QProcess child;
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {QStringLiteral("yearFollowsFakedClock")});
        QVERIFY(child.waitForFinished(120000));
        const QByteArray output = child.readAll();
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0, output.constData());
        QVERIFY2(output.contains("PASS   : TestAboutDlg::yearFollowsFakedClock"), output.constData());
    }

    // Only meaningful under the faked clock set up by yearFollowsClock.
    void yearFollowsFakedClock()
    {
        const QString stampFile = qEnvironmentVariable("SORNEX_TEST_FAKETIME_FILE");
        if (stampFile.isEmpty())
            QSKIP("runs inside yearFollowsClock");
        {
            AboutDlg first;
            QCOMPARE(yearShown(first), 2031);
        }
        writeFakeTime(stampFile, "@2034-02-01 09:00:00");
        AboutDlg second;
        QCOMPARE(yearShown(second), 2034);
    }

    void richText_data()
    {
        QTest::addColumn<QString>("widget");
        QTest::newRow("contributors") << "textBrowser";
        QTest::newRow("legal notice") << "textBrowser_2";
    }
    void richText()
    {
        QFETCH(QString, widget);
        AboutDlg dialog;
        auto* box = dialog.findChild<QTextBrowser*>(widget);
        QVERIFY(box);
        checkRichParagraph(*box->document());
        QVERIFY(!box->toPlainText().trimmed().isEmpty());
    }

    void contributorsOneParagraph()
    {
        AboutDlg dialog;
        const QStringList names = dialog.ui->textBrowser->toPlainText().split(QStringLiteral(", "));
        QVERIFY(names.size() >= 2);
        for (const QString& name : names) {
            QVERIFY(!name.isEmpty());
            QCOMPARE(name.trimmed(), name);
            QVERIFY(!name.contains(QLatin1Char(',')));
        }
    }

    void legalNotice()
    {
        AboutDlg dialog;
        const QString text = dialog.ui->textBrowser_2->toPlainText();
        QVERIFY(text.contains(QStringLiteral("protected"), Qt::CaseInsensitive));
        QVERIFY(text.contains(QStringLiteral("reverse-engineer"), Qt::CaseInsensitive));
        QVERIFY(text.contains(QStringLiteral("legal"), Qt::CaseInsensitive) ||
                text.contains(QStringLiteral("proceedings"), Qt::CaseInsensitive));
    }

    void closeToolTip()
    {
        AboutDlg dialog;
        const QString tip = dialog.ui->buttonBox->toolTip();
        QVERIFY(Qt::mightBeRichText(tip));
        QTextDocument doc;
        doc.setHtml(tip);
        QCOMPARE(doc.toPlainText(), QStringLiteral("Close the About dialog"));
        checkRichParagraph(doc);
        QTextCursor cursor(&doc);
        cursor.setPosition(QStringLiteral("Close the A").size());
        QVERIFY(tip.contains(QStringLiteral("font-weight:600;\">About</span>")));
        QVERIFY(cursor.charFormat().fontWeight() > int(QFont::Normal));
        cursor.setPosition(QStringLiteral("Close").size());
        QCOMPARE(cursor.charFormat().fontWeight(), int(QFont::Normal));
    }

    // However tall the dialog gets, the legal notice stays within 100 pixels and scrolls.
    void legalNoticeHeightLimit()
    {
        AboutDlg dialog;
        QTextBrowser* box = dialog.ui->textBrowser_2;
        QString longText;
        for (int i = 0; i < 60; ++i)
            longText += QStringLiteral("Line %1 of a long notice\n").arg(i);
        box->setPlainText(longText);
        dialog.resize(612, 1600);
        dialog.show();
        QVERIFY(QTest::qWaitForWindowExposed(&dialog));
        QCoreApplication::processEvents();
        QVERIFY2(box->height() <= 100, qPrintable(QString::number(box->height())));
        QVERIFY(box->height() > 0);
        QVERIFY(box->verticalScrollBar()->maximum() > 0);
        QVERIFY(dialog.ui->textBrowser->height() > 100); // the contributors take the room left over
    }

    void closeRejects_data()
    {
        QTest::addColumn<int>("route");
        QTest::newRow("Close button") << 0;
        QTest::newRow("Escape key") << 1;
        QTest::newRow("window close") << 2;
    }
    void closeRejects()
    {
        QFETCH(int, route);
        AboutDlg dialog;
        QSignalSpy accepted(&dialog, &QDialog::accepted);
        QTimer::singleShot(0, &dialog, [&] { closeBy(dialog, route); });
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(accepted.count(), 0);
    }

    // Opening About from the main window and closing it by each route leaves the window, the data
    // store and the settings file as they were.
    void closingFromMainWindowChangesNothing_data() { closeRejects_data(); }
    void closingFromMainWindowChangesNothing()
    {
        QFETCH(int, route);
        MyMainForm window;
        window.siteinfocheckthread->wait();
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        const QByteArray store = fileDigest(sornex::l_cfg);
        const bool settingsExisted = QFileInfo::exists(sornex::g_cfg);
        const QString kwds = window.ui->plainTextEdit_kwds->toPlainText();
        const QString regex = window.ui->plainTextEdit_regularexpression->toPlainText();
        const QString tip = window.ui->label_upgradetip->text();

        bool seen = false;
        QTimer::singleShot(0, &window, [&] {
            auto* dialog = qobject_cast<AboutDlg*>(QApplication::activeModalWidget());
            if (!dialog)
                return;
            seen = dialog->parent() == &window;
            closeBy(*dialog, route);
        });
        window.ui->actionAbout->trigger();
        QVERIFY(seen);
        QVERIFY(!QApplication::activeModalWidget());
        QVERIFY(window.findChildren<AboutDlg*>().isEmpty());
        QCOMPARE(fileDigest(sornex::l_cfg), store);
        QCOMPARE(QFileInfo::exists(sornex::g_cfg), settingsExisted);
        QCOMPARE(window.ui->plainTextEdit_kwds->toPlainText(), kwds);
        QCOMPARE(window.ui->plainTextEdit_regularexpression->toPlainText(), regex);
        QCOMPARE(window.ui->label_upgradetip->text(), tip);
        QVERIFY(window.isVisible());
    }

private:
    static void closeBy(AboutDlg& dialog, int route)
    {
        switch (route) {
        case 0:
            QTest::mouseClick(dialog.ui->buttonBox->button(QDialogButtonBox::Close), Qt::LeftButton);
            break;
        case 1:
            QTest::keyClick(&dialog, Qt::Key_Escape);
            break;
        default:
            dialog.close();
            break;
        }
    }

    static void checkRichParagraph(const QTextDocument& doc)
    {
        QCOMPARE(doc.blockCount(), 1);
        const QTextBlock block = doc.firstBlock();
        const QTextBlockFormat format = block.blockFormat();
        QCOMPARE(format.topMargin(), 0.0);
        QCOMPARE(format.bottomMargin(), 0.0);
        QCOMPARE(format.leftMargin(), 0.0);
        QCOMPARE(format.rightMargin(), 0.0);
        QCOMPARE(format.indent(), 0);
        QCOMPARE(format.textIndent(), 0.0);
        QTextCursor cursor(const_cast<QTextDocument*>(&doc));
        cursor.setPosition(1);
        const QTextCharFormat chars = cursor.charFormat();
        QCOMPARE(chars.fontFamily(), QStringLiteral("SimSun"));
        QCOMPARE(chars.fontPointSize(), 9.0);
        QCOMPARE(chars.fontItalic(), false);
        QVERIFY(doc.toHtml().contains(QStringLiteral("pre-wrap")));
    }

    sornex_test::OfflineWindowEnv m_env;
};

QTEST_MAIN(TestAboutDlg)
#include "test_aboutdlg.moc"
