// The export of the results table: the save-file dialog, the workbook written (read back by
// python3-xlrd), the confirmation, what cancelling and failures leave behind, and an export made
// while a task over a local nginx site keeps finding.

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <mutex>
#include <set>

#include <fcntl.h>
#include <unistd.h>

#include <QApplication>
#include <QFileDialog>
#include <QJsonArray>
#include <QJsonObject>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTemporaryFile>
#include <QTimer>
#include <QtTest>

#include "app/mymainform.h"
#include "app/tableexport.h"
#include "crawl/checkthread.h"
#include "forms/ui_main.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/xlsreadback.h"

namespace {

using Rows = QVector<QStringList>;

const QStringList titles{QStringLiteral("Data"), QStringLiteral("Url"), QStringLiteral("Keyword")};

// The results table as the main window builds it: three titled columns, a text item per cell.
void fillTable(QTableWidget& table, const Rows& rows)
{
    table.clear();
    table.setColumnCount(3);
    table.setHorizontalHeaderLabels(titles);
    table.setRowCount(rows.size());
    for (int r = 0; r < rows.size(); ++r)
        for (int c = 0; c < 3; ++c)
            table.setItem(r, c, new QTableWidgetItem(rows[r].value(c)));
}

void appendRow(QTableWidget& table, const QStringList& cells)
{
    const int row = table.rowCount();
    table.insertRow(row);
    for (int c = 0; c < 3; ++c)
        table.setItem(row, c, new QTableWidgetItem(cells.value(c)));
}

QJsonObject sheet(const QString& name, const Rows& rows, int from, int to)
{
    QJsonArray grid{sornex_test::textRow(titles)};
    for (int r = from; r < to; ++r)
        grid.append(sornex_test::textRow(rows[r]));
    return {{QStringLiteral("name"), name}, {QStringLiteral("rows"), grid}};
}

QString repeatedTo(const QString& piece, int length)
{
    QString out;
    out.reserve(length);
    while (out.size() < length)
        out += piece;
    out.truncate(length);
    return out;
}

// Collects what the program writes to the error stream (the failure traces) meanwhile.
class ErrorStreamCapture
{
public:
    ErrorStreamCapture()
    {
        m_file.open();
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~ErrorStreamCapture() { release(); }
    ErrorStreamCapture(const ErrorStreamCapture&) = delete;
    ErrorStreamCapture& operator=(const ErrorStreamCapture&) = delete;

    QString text()
    {
        release();
        m_file.seek(0);
        return QString::fromUtf8(m_file.readAll());
    }

private:
    void release()
    {
        if (m_saved < 0)
            return;
        std::fflush(stderr);
        ::dup2(m_saved, STDERR_FILENO);
        ::close(m_saved);
        m_saved = -1;
    }
    QTemporaryFile m_file;
    int m_saved = -1;
};

// Answers the real dialogs from the event loop: enters fileName in the save-file dialog (or
// cancels it when empty), confirms replacing a file, and closes every other message box with
// OK, recording each dialog it saw.
class DialogDriver : public QObject
{
public:
    struct Seen
    {
        QString kind;
        QString title;
        QString text;
        QWidget* parent;
        QStringList filters;
        QMessageBox::Icon icon;
        QMessageBox::StandardButtons buttons;
    };

    QString fileName;
    std::function<void()> whileFileDialogOpen;
    QVector<Seen> seen;

    DialogDriver()
    {
        connect(&m_timer, &QTimer::timeout, this, &DialogDriver::poll);
        m_timer.start(10);
    }

    int count(const QString& kind) const
    {
        return static_cast<int>(std::count_if(seen.begin(), seen.end(), [&](const Seen& s) { return s.kind == kind; }));
    }

private:
    void poll()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (!modal || m_handled.contains(modal))
            return;
        m_handled.append(modal);
        if (auto* dialog = qobject_cast<QFileDialog*>(modal)) {
            seen.push_back({QStringLiteral("file dialog"), dialog->windowTitle(), QString(), dialog->parentWidget(),
                            dialog->nameFilters(), QMessageBox::NoIcon, QMessageBox::NoButton});
            if (whileFileDialogOpen)
                whileFileDialogOpen();
            if (fileName.isEmpty()) {
                QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
            } else {
                auto* edit = dialog->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                if (edit)
                    edit->setText(fileName);
                QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
            }
        } else if (auto* box = qobject_cast<QMessageBox*>(modal)) {
            const bool replace = box->text().contains(QStringLiteral("already exists"));
            seen.push_back({replace ? QStringLiteral("replace question") : QStringLiteral("message box"),
                            box->windowTitle(), box->text(), box->parentWidget(), QStringList(), box->icon(),
                            box->standardButtons()});
            QAbstractButton* button = box->button(replace ? QMessageBox::Yes : QMessageBox::Ok);
            if (!button)
                button = box->buttons().value(0);
            QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
        }
    }

    QTimer m_timer;
    QList<QPointer<QWidget>> m_handled;
};

struct PromptCall
{
    QWidget* parent;
    QString caption;
    QString dir;
    QString filter;
};

struct NoticeCall
{
    QWidget* parent;
    QString title;
    QString text;
};

} // namespace

Q_DECLARE_METATYPE(Rows)

class TestTable2Xls : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;
    QMainWindow window;
    QTableWidget* table = nullptr;
    QVector<PromptCall> prompts;
    QVector<NoticeCall> notices;

    QString path(const QString& name) const { return scratch.filePath(name); }

    // Replaces the two dialogs: the file dialog answers name, the confirmation is recorded.
    void useSeams(const QString& name)
    {
        prompts.clear();
        notices.clear();
        tableexport::set_save_name_prompt(
            [this, name](QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
                prompts.push_back({parent, caption, dir, filter});
                return name;
            });
        tableexport::set_info_notice([this](QWidget* parent, const QString& title, const QString& text) {
            notices.push_back({parent, title, text});
        });
    }

    QStringList scratchEntries() const
    {
        return QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
    }

    void verifyPromptAndNotice(int expectedNotices) { verifyPromptAndNotice(expectedNotices, &window); }

    void verifyPromptAndNotice(int expectedNotices, QWidget* parent)
    {
        QCOMPARE(prompts.size(), 1);
        QCOMPARE(prompts[0].parent, parent);
        QCOMPARE(prompts[0].caption, QStringLiteral("Save File"));
        QCOMPARE(prompts[0].dir, QString());
        QCOMPARE(prompts[0].filter, QStringLiteral(".xls(*.xls)"));
        QCOMPARE(notices.size(), expectedNotices);
        for (const NoticeCall& n : notices) {
            QCOMPARE(n.parent, parent);
            QCOMPARE(n.title, QStringLiteral("Information"));
            QCOMPARE(n.text, QStringLiteral("File saved successfully!"));
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(scratch.isValid());
        table = new QTableWidget(&window);
        window.setCentralWidget(table);
        window.show();
    }

    void cleanup()
    {
        tableexport::set_save_name_prompt({});
        tableexport::set_info_notice({});
        for (const QString& name : scratchEntries())
            QFileInfo(path(name)).isDir() ? QDir(path(name)).removeRecursively() : QFile::remove(path(name));
    }

    void writesTable_data()
    {
        QTest::addColumn<Rows>("rows");
        const auto row = [](const char* data, const char* url, const char* kwd) {
            return QStringList{QString::fromUtf8(data), QString::fromUtf8(url), QString::fromUtf8(kwd)};
        };
        QTest::newRow("empty table: the title row only") << Rows{};
        QTest::newRow("two rows in table order")
            << Rows{row("b@example.org", "https://example.org/contact", "keyword2"),
                    row("a@example.com", "https://example.com/", "")};
        QTest::newRow("ZIP codes stay text, leading zeros and all")
            << Rows{row("02134", "https://example.com/zip", "boston"), row("00501", "https://example.com/", "00501"),
                    row("1e3", "=A1", "0.50")};
        QTest::newRow("CJK and emoji") << Rows{
            row("\xE6\x95\xB0\xE6\x8D\xAE@\xE4\xBE\x8B\xE5\xAD\x90.\xE4\xB8\xAD\xE5\x9B\xBD",
                "https://example.com/\xE8\xB7\xAF\xE5\xBE\x84", "\xF0\x9F\x98\x80 smile \xF0\x9F\x93\xA7")};
        QTest::newRow("a 5,000-character cell")
            << Rows{{repeatedTo(QStringLiteral("0123456789abcdef\u00e9"), 5000), QStringLiteral("https://example.com/"),
                     QStringLiteral("long")}};
        QTest::newRow("a 32,767-character cell, the most a cell holds")
            << Rows{{repeatedTo(QStringLiteral("\u4e2d"), 32767), QStringLiteral("u"), QStringLiteral("k")}};
    }

    void writesTable()
    {
        QFETCH(Rows, rows);
        fillTable(*table, rows);
        const QString file = path(QStringLiteral("export.xls"));
        useSeams(file);

        ErrorStreamCapture errors;
        export_table_dialog(&window, *table);
        QVERIFY2(!errors.text().contains(QStringLiteral("Traceback")), qPrintable(errors.text()));

        verifyPromptAndNotice(1);
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference =
            sornex_test::sheetsDiffer(back, QJsonArray{sheet(QStringLiteral("sheet"), rows, 0, rows.size())});
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // The main window's "Export to Excel" button exports its results table, as edited on screen.
    void exportButtonOfMainWindow()
    {
        sornex_test::ScratchFiles files;
        MyMainForm main;
        QTableWidget* results = main.ui->tableWidget_result;
        const Rows rows{
            {QStringLiteral("x@example.com"), QStringLiteral("https://example.com/a"), QStringLiteral("k1")},
            {QStringLiteral("01234"), QStringLiteral("https://example.com/b"), QString()}};
        appendRow(*results, {QStringLiteral("before edit"), rows[0][1], rows[0][2]});
        appendRow(*results, rows[1]);
        results->item(0, 0)->setText(rows[0][0]);
        const QString file = path(QStringLiteral("window.xls"));
        useSeams(file);

        main.ui->pushButton_exporttoexcel->click();

        verifyPromptAndNotice(1, &main);
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference =
            sornex_test::sheetsDiffer(back, QJsonArray{sheet(QStringLiteral("sheet"), rows, 0, rows.size())});
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }

    // Export during a task whose findings keep coming while the save-file dialog is open: the
    // workbook holds the table as it stood when it was written, and that table holds every finding
    // stored before the dialog was accepted.
    void exportWhileTaskFinds()
    {
        sornex_test::NginxServer web;
        // Pages of 40 KB at 20 KB/s: each takes about a second, so the task goes on finding for a
        // while after its first rows.
        web.addLocation(QStringLiteral("location /t/ { limit_rate 20k; }"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        const sornex_test::SiteTree site =
            sornex_test::writeSiteTree(web, QStringLiteral("t"), QStringLiteral("site.test"), 8, 4, 40000);

        sornex_test::ScratchFiles files;
        // Findings counted on the workers' threads as they are sent, before the window handles them.
        // Declared before the window, whose end joins the workers that use them.
        std::mutex sentMutex;
        std::condition_variable sentChanged;
        int sent = 0;
        QObject counter;
        MyMainForm main;
        QTableWidget* results = main.ui->tableWidget_result;
        main.ui->plainTextEdit_kwds->setPlainText(site.rootUrl);
        for (CheckThread* worker : main.checkthreads) {
            connect(
                worker, &CheckThread::updateitemsign, &counter,
                [&](const FindingNotice&) {
                    {
                        const std::lock_guard<std::mutex> guard(sentMutex);
                        ++sent;
                    }
                    sentChanged.notify_all();
                },
                Qt::DirectConnection);
        }

        QTest::mouseClick(main.ui->pushButton_Extract, Qt::LeftButton);
        QVERIFY(sornex_test::waitUntil([&] { return results->rowCount() > 0; }, 60000));

        const QString file = path(QStringLiteral("running.xls"));
        std::set<QString> storedAtOpen;
        std::set<QString> storedAtAccept;
        bool sentBeforeAccept = false;
        tableexport::set_save_name_prompt([&](QWidget*, const QString&, const QString&, const QString&) {
            storedAtOpen = sornex_test::datalistKeys();
            // The dialog is open and the window handles the task's notices while more findings are
            // stored.
            sornex_test::waitUntil([&] { return sornex_test::datalistKeys().size() > storedAtOpen.size(); }, 60000);
            // The user accepts while notices of findings wait in the queue ahead of the click: wait,
            // handling no event, until a worker has sent one more, then let the queue deliver them.
            {
                std::unique_lock<std::mutex> guard(sentMutex);
                const int before = sent;
                sentBeforeAccept = sentChanged.wait_for(guard, std::chrono::seconds(60), [&] { return sent > before; });
            }
            storedAtAccept = sornex_test::datalistKeys();
            QCoreApplication::sendPostedEvents();
            return file;
        });
        Rows atWriting;
        bool confirmed = false;
        tableexport::set_info_notice([&](QWidget*, const QString&, const QString&) {
            // Right after the workbook was saved, with no event handled since the table was read.
            confirmed = true;
            for (int r = 0; r < results->rowCount(); ++r)
                atWriting.push_back(
                    {results->item(r, 0)->text(), results->item(r, 1)->text(), results->item(r, 2)->text()});
        });

        main.ui->pushButton_exporttoexcel->click();

        QVERIFY(sentBeforeAccept);
        QVERIFY2(storedAtAccept.size() > storedAtOpen.size(),
                 qPrintable(QStringLiteral("%1 findings stored when the dialog opened, %2 when it was accepted")
                                .arg(storedAtOpen.size())
                                .arg(storedAtAccept.size())));
        QVERIFY(confirmed);
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference =
            sornex_test::sheetsDiffer(back, QJsonArray{sheet(QStringLiteral("sheet"), atWriting, 0, atWriting.size())});
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

        std::set<QString> exported;
        for (const QStringList& row : qAsConst(atWriting))
            exported.insert(row.value(0));
        QStringList missing;
        for (const QString& finding : storedAtAccept)
            if (exported.count(finding) == 0)
                missing << finding;
        QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 of %2 findings stored before the dialog was accepted "
                                                              "are not in the workbook of %3 rows: %4")
                                                   .arg(missing.size())
                                                   .arg(storedAtAccept.size())
                                                   .arg(atWriting.size())
                                                   .arg(missing.join(QStringLiteral(", ")))));
    }

    // A sheet holds 65,535 findings under its title row; the rest continue on "sheet2", ...
    void spillsOntoFurtherSheets_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<bool>("longCells"); // enough text for a file of over 109 FAT sectors
        QTest::newRow("65,536 rows: one row on sheet2") << 65536 << false;
        QTest::newRow("70,000 rows of long cells") << 70000 << true;
    }

    void spillsOntoFurtherSheets()
    {
        QFETCH(int, count);
        QFETCH(bool, longCells);
        Rows rows;
        rows.reserve(count);
        const QString filler = repeatedTo(QStringLiteral("lorem ipsum dolor sit amet "), 100);
        for (int r = 0; r < count; ++r) {
            rows.push_back({QStringLiteral("finding-%1").arg(r) + (longCells ? filler : QString()),
                            QStringLiteral("https://example.com/page/%1").arg(r), QStringLiteral("kw%1").arg(r % 50)});
        }
        fillTable(*table, rows);
        const QString file = path(QStringLiteral("big.xls"));
        useSeams(file);
        export_table_dialog(&window, *table);
        verifyPromptAndNotice(1);

        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference =
            sornex_test::sheetsDiffer(back, QJsonArray{sheet(QStringLiteral("sheet"), rows, 0, 65535),
                                                       sheet(QStringLiteral("sheet2"), rows, 65535, count)});
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
        if (longCells) {
            QVERIFY(back.container.value(QStringLiteral("file_size")).toDouble() > 512.0 + 109 * 128 * 512);
            QVERIFY(back.container.value(QStringLiteral("fat_sectors")).toInt() > 109);
            QVERIFY(back.container.value(QStringLiteral("difat_sectors")).toInt() > 0);
        }
    }

    // A cell over 32,767 characters fails the export: a trace, no message, no file, and an
    // earlier file of that name untouched.
    void overlongCellFailsExport_data()
    {
        QTest::addColumn<bool>("existing");
        QTest::newRow("new file") << false;
        QTest::newRow("existing file") << true;
    }

    void overlongCellFailsExport()
    {
        QFETCH(bool, existing);
        fillTable(*table, Rows{{QStringLiteral("ok"), QStringLiteral("u"), QStringLiteral("k")},
                               {QStringLiteral("x"), repeatedTo(QStringLiteral("y"), 32768), QStringLiteral("k")}});
        const QString file = path(QStringLiteral("toolong.xls"));
        if (existing) {
            QFile old(file);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("earlier export");
        }
        useSeams(file);

        ErrorStreamCapture errors;
        export_table_dialog(&window, *table);
        const QString trace = errors.text();
        QVERIFY2(trace.contains(QStringLiteral("table2xls")) && trace.contains(QStringLiteral("32767")),
                 qPrintable(trace));
        verifyPromptAndNotice(0);
        if (existing) {
            QFile old(file);
            QVERIFY(old.open(QIODevice::ReadOnly));
            QCOMPARE(old.readAll(), QByteArray("earlier export"));
            QCOMPARE(scratchEntries(), QStringList{QStringLiteral("toolong.xls")});
        } else {
            QCOMPARE(scratchEntries(), QStringList());
        }
    }

    // The real dialogs, answered from the event loop.
    void realDialogs_data()
    {
        QTest::addColumn<QString>("answer");  // what is entered in the dialog; empty: cancel
        QTest::addColumn<QString>("written"); // where the workbook must be; empty: nowhere
        QTest::addColumn<bool>("existing");   // a file is at the answer beforehand
        QTest::addColumn<bool>("fails");      // a trace is expected

        const QString plain = path(QStringLiteral("plainfile"));
        QTest::newRow("cancel: nothing written, nothing shown") << QString() << QString() << false << false;
        QTest::newRow("parent is a regular file: trace only")
            << plain + QStringLiteral("/out.xls") << QString() << false << true;
        QTest::newRow("inside /proc: trace only")
            << QStringLiteral("/proc/sornex-test-export.xls") << QString() << false << true;
        QTest::newRow("existing file is replaced")
            << path(QStringLiteral("old.xls")) << path(QStringLiteral("old.xls")) << true << false;
        QTest::newRow("name without extension is kept as it is")
            << path(QStringLiteral("findings")) << path(QStringLiteral("findings")) << false << false;
    }

    void realDialogs()
    {
        QFETCH(QString, answer);
        QFETCH(QString, written);
        QFETCH(bool, existing);
        QFETCH(bool, fails);

        QFile plain(path(QStringLiteral("plainfile")));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        if (existing) {
            QFile old(answer);
            QVERIFY(old.open(QIODevice::WriteOnly));
            old.write("an older export");
        }
        const QStringList before = scratchEntries();

        Rows rows{{QStringLiteral("a@example.com"), QStringLiteral("https://example.com/"), QStringLiteral("kw")}};
        fillTable(*table, rows);
        // A finding that arrives while the dialog is open is part of the export.
        const QStringList late{QStringLiteral("late@example.com"), QStringLiteral("https://example.com/late"),
                               QStringLiteral("kw")};
        DialogDriver driver;
        driver.fileName = answer;
        driver.whileFileDialogOpen = [this, &late]() { appendRow(*table, late); };
        rows.push_back(late);

        ErrorStreamCapture errors;
        export_table_dialog(&window, *table);
        const QString trace = errors.text();

        QVERIFY(driver.seen.size() >= 1);
        const DialogDriver::Seen& dialog = driver.seen.first();
        QCOMPARE(dialog.kind, QStringLiteral("file dialog"));
        QCOMPARE(dialog.title, QStringLiteral("Save File"));
        QCOMPARE(dialog.parent, &window);
        QCOMPARE(dialog.filters, QStringList{QStringLiteral(".xls(*.xls)")});
        QCOMPARE(driver.count(QStringLiteral("replace question")), existing ? 1 : 0);
        QCOMPARE(trace.contains(QStringLiteral("Traceback: table2xls")), fails);

        if (written.isEmpty()) {
            QCOMPARE(driver.count(QStringLiteral("message box")), 0);
            QCOMPARE(scratchEntries(), before);
            QVERIFY(!QFileInfo::exists(QStringLiteral("/proc/sornex-test-export.xls")));
            return;
        }
        QCOMPARE(driver.count(QStringLiteral("message box")), 1);
        const DialogDriver::Seen& box = driver.seen.last();
        QCOMPARE(box.kind, QStringLiteral("message box"));
        QCOMPARE(box.parent, &window);
        QCOMPARE(box.title, QStringLiteral("Information"));
        QCOMPARE(box.text, QStringLiteral("File saved successfully!"));
        QCOMPARE(box.icon, QMessageBox::Information);
        QCOMPARE(box.buttons, QMessageBox::StandardButtons(QMessageBox::Ok));

        QVERIFY(!QFileInfo::exists(written + QStringLiteral(".xls")));
        const sornex_test::XlsReadback back = sornex_test::readXls(written);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference =
            sornex_test::sheetsDiffer(back, QJsonArray{sheet(QStringLiteral("sheet"), rows, 0, rows.size())});
        QVERIFY2(difference.isEmpty(), qPrintable(difference));
    }
};

QTEST_MAIN(TestTable2Xls)
#include "test_table2xls.moc"
