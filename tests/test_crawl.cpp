// Whole tasks over generated sites served by a real nginx on loopback: the findings a task stores
// for each depth limit, one fetch per queue entry, the queue cap, the black and white lists,
// findings already known, the clear-list question, Stop, and resuming after the process was
// killed in the middle of a crawl.

#include <csignal>
#include <cstdio>
#include <set>

#include <unistd.h>

#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/tableexport.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

using sornex_test::answerNextMessageBox;
using sornex_test::NginxServer;
using sornex_test::ScratchFiles;
using sornex_test::waitUntil;

namespace {

// This process's standard output while alive, as text.
class CaptureStdout
{
public:
    QString finish() { return QString::fromUtf8(m_capture.finish()); }

private:
    sornex_test::FdCapture m_capture{1};
};

void store(const QString& key, const rapidjson::Value& v)
{
    sornex::storage::set_value(sornex::l_cfg.toStdString(), key.toStdString(), v);
}

void storeText(const QString& key, const QString& text)
{
    rapidjson::Document d;
    const QByteArray u = text.toUtf8();
    d.SetString(u.constData(), rapidjson::SizeType(u.size()), d.GetAllocator());
    store(key, d);
}

void storeInt(const QString& key, int v)
{
    store(key, rapidjson::Value(v));
}

// The environment for the real executable started by a test: no display, its own home folder.
QProcessEnvironment programEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    return env;
}

// Stores a queue of depth-1 entries for the given addresses in the store at `file`.
void storeQueue(const QString& file, const QStringList& urls)
{
    const QString saved = sornex::l_cfg;
    sornex::l_cfg = file;
    rapidjson::Document queue(rapidjson::kArrayType);
    auto& alloc = queue.GetAllocator();
    for (const QString& url : urls) {
        rapidjson::Value e(rapidjson::kObjectType);
        const QByteArray u = url.toUtf8();
        e.AddMember("url", rapidjson::Value(u.constData(), alloc), alloc);
        e.AddMember("source_kwd", "", alloc);
        e.AddMember("depth", 1, alloc);
        queue.PushBack(e, alloc);
    }
    store(QStringLiteral("waitlist"), queue);
    sornex::l_cfg = saved;
}

rapidjson::Document read(const QString& key, const QString& file = sornex::l_cfg)
{
    return sornex::storage::get_value(file.toStdString(), key.toStdString(), rapidjson::Value(rapidjson::kNullType));
}

std::set<QString> datalistKeys(const QString& file = sornex::l_cfg)
{
    std::set<QString> out;
    const rapidjson::Document d = read(QStringLiteral("datalist"), file);
    if (d.IsObject())
        for (auto it = d.MemberBegin(); it != d.MemberEnd(); ++it)
            out.insert(QString::fromUtf8(it->name.GetString()));
    return out;
}

QString recordUrl(const rapidjson::Document& datalist, const QString& finding)
{
    const QByteArray key = finding.toUtf8();
    const auto it = datalist.FindMember(key.constData());
    return it == datalist.MemberEnd() ? QString() : QString::fromUtf8(it->value["url"].GetString());
}

// A tree of pages below /t/: page "0" links to "0.0" ... "0.<branching-1>" and so on; every page
// holds the address u<id>@site.test and is linked from exactly one page.
struct Tree
{
    int branching = 3;
    int levels = 4;
    std::map<QString, int> depthOf; // page id -> level (1 for the root)
};

Tree writeTree(const NginxServer& web, int branching, int levels)
{
    Tree tree;
    tree.branching = branching;
    tree.levels = levels;
    QStringList current{QStringLiteral("0")};
    for (int level = 1; level <= levels; ++level) {
        QStringList next;
        for (const QString& id : current) {
            tree.depthOf[id] = level;
            QByteArray html = "<html><body><p>Contact: u" + id.toUtf8() + "@site.test</p>\n";
            if (level < levels) {
                for (int c = 0; c < branching; ++c) {
                    const QString child = id + QLatin1Char('.') + QString::number(c);
                    next << child;
                    html += "<a href=\"" + web.url(QStringLiteral("/t/") + child + QStringLiteral(".html")).toUtf8() +
                            "\">child</a>\n";
                }
            }
            html += "</body></html>\n";
            web.writeDocument(QStringLiteral("t/") + id + QStringLiteral(".html"), html);
        }
        current = next;
    }
    return tree;
}

QString finding(const QString& id)
{
    return QStringLiteral("u") + id + QStringLiteral("@site.test");
}

// Presses Extract and waits until the task has ended.
bool runTask(MyMainForm& w, int timeoutMs = 120000)
{
    QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
    return waitUntil([&] { return w.runningWorkers() == 0; }, timeoutMs);
}

} // namespace

class TestCrawl : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Pages sent slowly enough for a crawl to be interrupted in the middle.
        m_web.addLocation(QStringLiteral("location /slow/ { limit_rate 8k; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        m_tree = writeTree(m_web, 3, 4);
        const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet. ").repeated(200);
        QByteArray slowRoot;
        for (int i = 0; i < kSlowPages; ++i) {
            const QString page = QStringLiteral("/slow/s%1.html").arg(i);
            slowRoot += "<a href=\"" + m_web.url(page).toUtf8() + "\">s</a>\n";
            m_web.writeDocument(page.mid(1), "<p>s" + QByteArray::number(i) + "@slow.test</p><p>" + filler + "</p>");
        }
        m_web.writeDocument(QStringLiteral("slowroot.html"), slowRoot);
        // Cheap pages without links or findings, for queue tests.
        for (int i = 0; i < 2100; ++i)
            m_web.writeDocument(QStringLiteral("gen/%1.html").arg(i), "<p>nothing here</p>");
    }

    void depthLimit_data()
    {
        QTest::addColumn<int>("depth");
        QTest::newRow("1") << 1;
        QTest::newRow("2") << 2;
        QTest::newRow("3") << 3;
    }
    void depthLimit()
    {
        QFETCH(int, depth);
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), depth);
        MyMainForm w;
        const QString root = m_web.url(QStringLiteral("/t/0.html"));
        w.ui->plainTextEdit_kwds->setPlainText(root);
        const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
        QVERIFY(runTask(w));

        std::set<QString> expected;
        for (const auto& [id, level] : m_tree.depthOf)
            if (level <= depth)
                expected.insert(finding(id));
        QCOMPARE(datalistKeys(), expected);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), int(expected.size()));

        // Each finding's record names the page that holds it, with the depth of that page.
        const rapidjson::Document datalist = read(QStringLiteral("datalist"));
        for (const auto& [id, level] : m_tree.depthOf) {
            if (level > depth)
                continue;
            QCOMPARE(recordUrl(datalist, finding(id)), m_web.url(QStringLiteral("/t/%1.html").arg(id)));
            QCOMPARE(datalist[finding(id).toUtf8().constData()]["depth"].GetInt(), level);
            QCOMPARE(datalist[finding(id).toUtf8().constData()]["kwd"].GetString(), "");
        }

        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(w.ui->pushButton_Extract->text(), QStringLiteral("Extract"));
        QVERIFY(w.ui->plainTextEdit_kwds->isEnabled());
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(read(QStringLiteral("waitlist")))),
                 QStringLiteral("[]"));

        // Every page is linked once, so every page is fetched exactly once.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("/t/0.html"), 2000));
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore);
        for (const auto& [id, level] : m_tree.depthOf) {
            const QString request = QStringLiteral("\"GET /t/%1.html ").arg(id);
            QCOMPARE(lines.filter(request).size(), level <= depth ? 1 : 0);
        }
    }

    void queueCapAndEachEntryTakenOnce()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 2);
        QByteArray html;
        for (int i = 0; i < 2100; ++i)
            html += "<a href=\"" + m_web.url(QStringLiteral("/gen/%1.html").arg(i)).toUtf8() + "\">x</a>\n";
        m_web.writeDocument(QStringLiteral("cap.html"), html);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(m_web.url(QStringLiteral("/cap.html")));
        const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
        QVERIFY(runTask(w, 300000));
        QTest::qWait(500);
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore);
        // The first 2000 links fill the queue; the rest are dropped; every entry is fetched once.
        for (int i = 0; i < 2100; ++i) {
            const int n = lines.filter(QStringLiteral("\"GET /gen/%1.html ").arg(i)).size();
            if (n != (i < 2000 ? 1 : 0))
                QFAIL(qPrintable(QStringLiteral("/gen/%1.html fetched %2 times").arg(i).arg(n)));
        }
    }

    // A page with a few findings and one with many (which are looked up in another way).
    void listsAndKnownFindings_data()
    {
        QTest::addColumn<int>("extra");
        QTest::newRow("6 findings") << 0;
        QTest::newRow("18 findings") << 12;
    }
    void listsAndKnownFindings()
    {
        QFETCH(int, extra);
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 1);
        storeText(QStringLiteral("whitelist"), QStringLiteral("*@keep.*"));
        QByteArray page = "logo@2x.png keep@keep.test drop@other.test both@keep.png known@keep.test KEEP2@Keep.Test";
        std::set<QString> expected{"known@keep.test", "keep@keep.test", "KEEP2@Keep.Test"};
        for (int i = 0; i < extra; ++i) {
            page += " extra" + QByteArray::number(i) + "@keep.test known@keep.test keep@keep.test";
            expected.insert(QStringLiteral("extra%1@keep.test").arg(i));
        }
        m_web.writeDocument(QStringLiteral("lists.html"), page);
        store(QStringLiteral("datalist"),
              sornex::text::json::loads(
                  "{\"known@keep.test\": {\"url\": \"http://first.test/\", \"kwd\": \"k\", \"depth\": 3}}"));
        MyMainForm w;
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 1);
        w.ui->plainTextEdit_kwds->setPlainText(m_web.url(QStringLiteral("/lists.html")));
        // The default e-mail pattern is lower-case only; use a case-insensitive variant here.
        w.ui->plainTextEdit_regularexpression->setPlainText(
            QStringLiteral("(?i)[a-z0-9.\\-+_]+@[a-z0-9.\\-+_]+\\.[a-z]+"));
        CaptureStdout capture;
        auto seen = answerNextMessageBox(QMessageBox::No);
        QVERIFY(runTask(w));
        const QString out = capture.finish();
        QVERIFY(seen->shown);

        QCOMPARE(datalistKeys(), expected);
        const rapidjson::Document datalist = read(QStringLiteral("datalist"));
        QCOMPARE(int(datalist.MemberCount()), int(expected.size()));
        QCOMPARE(recordUrl(datalist, QStringLiteral("known@keep.test")), QStringLiteral("http://first.test/"));
        // Rows: the one listed at start, then the new findings, each once; the known one is not repeated.
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 3 + extra);
        QCOMPARE(w.ui->tableWidget_result->item(0, 0)->text(), QStringLiteral("known@keep.test"));

        const QString black = QStringLiteral("['*.png', '*.jpg', '*.bmp', '*.jpeg', '*.gif', '*.exe', '*.zip', "
                                             "'*.dmg', '*.tar.gz', '*.php', '*.html', '*.htm', '*.js']");
        QVERIFY2(out.contains(QStringLiteral("blacklist matched. logo@2x.png->") + black), qPrintable(out));
        QVERIFY(out.contains(QStringLiteral("blacklist matched. both@keep.png->") + black));
        QVERIFY(!out.contains(QStringLiteral("whitelist matched. both@keep.png")));
        QVERIFY(out.contains(QStringLiteral("whitelist matched. drop@other.test->['*@keep.*']")));
        QVERIFY(out.contains(QStringLiteral("extracting url: ") + m_web.url(QStringLiteral("/lists.html"))));
        QCOMPARE(out.count(QStringLiteral("thread started:")), 20);
        QCOMPARE(out.count(QStringLiteral("thread finished:")), 20);
    }

    // A stored findings value that cannot be read must not be replaced by the new findings alone:
    // the merge fails for that page with an error line, and the stored text stays as it was.
    void unreadableFindingsAreNotOverwritten()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 1);
        storeText(QStringLiteral("datalist"), QString());
        QProcess damage;
        damage.start(QStringLiteral("sqlite3"),
                     {files.store(), QStringLiteral("update configuration set value='{\"kept\": broken' "
                                                    "where field='datalist';")});
        QVERIFY(damage.waitForFinished(10000) && damage.exitCode() == 0);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(m_web.url(QStringLiteral("/t/0.html")));
        CaptureStdout capture;
        QVERIFY(runTask(w));
        const QString out = capture.finish();
        QVERIFY2(out.contains(QStringLiteral(": cannot read datalist from the data store")), qPrintable(out));
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        QProcess look;
        look.start(QStringLiteral("sqlite3"),
                   {files.store(), QStringLiteral("select value from configuration where field='datalist';")});
        QVERIFY(look.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(look.readAllStandardOutput()).trimmed(), QStringLiteral("{\"kept\": broken"));
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
    }

    void clearListQuestion_data()
    {
        QTest::addColumn<bool>("clear");
        QTest::newRow("yes") << true;
        QTest::newRow("no") << false;
    }
    void clearListQuestion()
    {
        QFETCH(bool, clear);
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 1);
        store(QStringLiteral("datalist"),
              sornex::text::json::loads(
                  "{\"old@site.test\": {\"url\": \"http://old.test/\", \"kwd\": \"\", \"depth\": 1}}"));
        MyMainForm w;
        const QString root = m_web.url(QStringLiteral("/t/0.html"));
        w.ui->plainTextEdit_kwds->setPlainText(root);
        QString queueWhenAsked;
        int runningWhenAsked = -1;
        auto seen = answerNextMessageBox(clear ? QMessageBox::Yes : QMessageBox::No, [&] {
            queueWhenAsked = QString::fromStdString(sornex::text::json::dumps(read(QStringLiteral("waitlist"))));
            runningWhenAsked = w.runningWorkers();
        });
        QVERIFY(runTask(w));
        QVERIFY(seen->shown);
        QCOMPARE(seen->title, QStringLiteral("Confirmation"));
        QCOMPARE(seen->text, QStringLiteral("The current list is not empty. Do you want to clear the current list?"));
        // Asked after the new queue was stored and before any worker started.
        QCOMPARE(queueWhenAsked, QStringLiteral("[{\"url\": \"%1\", \"source_kwd\": \"\", \"depth\": 1}]").arg(root));
        QCOMPARE(runningWhenAsked, 0);
        if (clear) {
            QCOMPARE(datalistKeys(), std::set<QString>{finding(QStringLiteral("0"))});
            QCOMPARE(w.ui->tableWidget_result->rowCount(), 1);
        } else {
            QCOMPARE(datalistKeys(), (std::set<QString>{"old@site.test", finding(QStringLiteral("0"))}));
            QCOMPARE(w.ui->tableWidget_result->rowCount(), 2);
        }
    }

    void stopWhilePagesAreFetched()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 2);
        QByteArray html;
        for (int i = 0; i < 1500; ++i)
            html += "<a href=\"" + m_web.url(QStringLiteral("/gen/%1.html").arg(i)).toUtf8() + "\">x</a>\n";
        m_web.writeDocument(QStringLiteral("stop.html"), html);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(m_web.url(QStringLiteral("/stop.html")));
        const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
        QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
        QVERIFY(
            waitUntil([&] { return w.ui->statusbar->currentMessage().contains(QStringLiteral("Depth:2")); }, 30000));
        QVERIFY(w.ui->statusbar->currentMessage().startsWith(QStringLiteral("Processing... | Queue:")));

        auto seen = answerNextMessageBox(QMessageBox::Yes);
        QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
        QVERIFY(seen->shown);
        QCOMPARE(seen->text, QStringLiteral("The task is running. Are you sure you want to end the task?"));
        QCOMPARE(w.ui->pushButton_Extract->text(), QStringLiteral("Stopping..."));
        QVERIFY(!w.ui->pushButton_Extract->isEnabled());

        QVERIFY(waitUntil([&] { return w.runningWorkers() == 0; }, 60000));
        QCOMPARE(w.ui->pushButton_Extract->text(), QStringLiteral("Extract"));
        QVERIFY(w.ui->pushButton_Extract->isEnabled());
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(read(QStringLiteral("waitlist")))),
                 QStringLiteral("[]"));
        const int fetched =
            m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore).filter(QStringLiteral("/gen/")).size();
        QVERIFY2(fetched < 1500, qPrintable(QString::number(fetched)));
    }

    // A task whose process is killed in the middle of a crawl continues at the next start from the
    // stored queue, without reading the keyword box and without a question; the store is intact.
    void resumeAfterKill()
    {
        QTemporaryDir install;
        const QString exe = sornex_test::installCopy(install.path());
        QVERIFY(!exe.isEmpty());
        const QString storeFile = install.filePath(QStringLiteral("mydata"));
        const QString savedStore = sornex::l_cfg;
        sornex::l_cfg = storeFile;
        storeInt(QStringLiteral("searchdepth"), 4);
        storeText(QStringLiteral("kwds"), QStringLiteral("this keyword must not be seeded"));
        storeText(QStringLiteral("search_engines"), m_web.url(QStringLiteral("/never?q={keyword}")));
        sornex::l_cfg = savedStore;
        // Slow the crawl down a little with many cheap pages, so that the kill lands mid-task.
        QStringList urls;
        for (int i = 0; i < 300; ++i)
            urls << m_web.url(QStringLiteral("/gen/%1.html").arg(i));
        urls << m_web.url(QStringLiteral("/t/0.html"));
        storeQueue(storeFile, urls);

        QTemporaryDir home;
        const QProcessEnvironment env = programEnvironment(home.path());

        QProcess first;
        first.setProcessEnvironment(env);
        first.start(exe, {});
        QVERIFY(first.waitForStarted(10000));
        QVERIFY(waitUntil([&] { return m_web.accessLog().count(QStringLiteral("/gen/")) >= 40; }, 30000));
        ::kill(pid_t(first.processId()), SIGKILL);
        QVERIFY(first.waitForFinished(10000));

        // The store survived the kill: SQLite's own check passes and both keys decode.
        QProcess check;
        check.start(QStringLiteral("sqlite3"), {storeFile, QStringLiteral("PRAGMA integrity_check;")});
        QVERIFY(check.waitForFinished(10000));
        QCOMPARE(QString::fromUtf8(check.readAllStandardOutput()).trimmed(), QStringLiteral("ok"));
        const rapidjson::Document queueAtKill = read(QStringLiteral("waitlist"), storeFile);
        QVERIFY(queueAtKill.IsArray());
        QVERIFY(queueAtKill.Size() > 0);
        const std::set<QString> foundAtKill = datalistKeys(storeFile);

        const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(exe, {});
        QVERIFY(second.waitForStarted(10000));
        QByteArray out;
        QVERIFY(waitUntil(
            [&] {
                out += second.readAllStandardOutput();
                return out.count("thread finished:") == 20;
            },
            120000));
        second.terminate();
        second.waitForFinished(5000);

        QVERIFY(out.contains("thread started:"));
        QVERIFY(!m_web.accessLog().contains(QStringLiteral("/never")));
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(read(QStringLiteral("waitlist"), storeFile))),
                 QStringLiteral("[]"));
        // Every entry that was stored at the kill was fetched after the restart; no finding lost.
        const QStringList after = m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore);
        for (const auto& e : queueAtKill.GetArray()) {
            const QString path = QUrl(QString::fromUtf8(e["url"].GetString())).path();
            QVERIFY2(!after.filter(QStringLiteral("\"GET ") + path + QLatin1Char(' ')).isEmpty(), qPrintable(path));
        }
        const std::set<QString> finalFound = datalistKeys(storeFile);
        for (const QString& f : foundAtKill)
            QVERIFY(finalFound.count(f));
        QVERIFY(finalFound.count(finding(QStringLiteral("0"))));
    }

    // Closing the window during a task ends the program at once: workers stuck on a server that
    // never answers are not waited for, the program does not abort on the way out, and the stored
    // queue is left as the workers wrote it, without the end-of-task step, for the next start.
    void closingDuringTaskEndsAtOnce()
    {
        sornex_test::SilentServer silent;
        QVERIFY(silent.start());
        QTemporaryDir install;
        const QString exe = sornex_test::installCopy(install.path());
        QVERIFY(!exe.isEmpty());
        const QString storeFile = install.filePath(QStringLiteral("mydata"));
        const QString savedStore = sornex::l_cfg;
        sornex::l_cfg = storeFile;
        storeInt(QStringLiteral("searchdepth"), 1);
        sornex::l_cfg = savedStore;
        QStringList urls;
        for (int i = 0; i < 40; ++i)
            urls << QStringLiteral("http://127.0.0.1:%1/s%2").arg(silent.port()).arg(i);
        storeQueue(storeFile, urls);

        QTemporaryDir home;
        QProcessEnvironment env = programEnvironment(home.path());
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SORNEX_TEST_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sornexquitdriver"));
        QProcess program;
        program.setProcessEnvironment(env);
        QByteArray out;
        connect(&program, &QProcess::readyReadStandardOutput, this, [&] { out += program.readAllStandardOutput(); });
        program.start(exe, {});
        QVERIFY(program.waitForStarted(10000));
        QVERIFY2(waitUntil([&] { return out.contains("driver: window shown"); }, 60000), out.constData());
        // All 20 workers now hang in a fetch that ends only by its 10-second timeout.
        QVERIFY(waitUntil([&] { return silent.acceptedCount() >= 20; }, 30000));
        program.write("quit\n");
        // Waiting for the workers would take their fetch timeout of 10 seconds at least.
        QVERIFY2(waitUntil([&] { return program.state() == QProcess::NotRunning; }, 8000), out.constData());
        const QByteArray err = program.readAllStandardError();
        QVERIFY(out.contains("driver: answering Are you sure you want to exit?"));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QVERIFY2(!err.contains("QThread: Destroyed"), err.constData());
        QVERIFY(!out.contains("thread finished:"));
        // The 20 entries in flight are gone, the other 20 wait for the next start.
        const rapidjson::Document left = read(QStringLiteral("waitlist"), storeFile);
        QVERIFY(left.IsArray());
        QCOMPARE(int(left.Size()), 20);
    }

    // A task begun by the command-line harvester and interrupted there is resumed by the window at
    // its start and ends with every finding of the site: both programs share the store's format.
    void harvesterTaskResumedByWindow()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 2);
        QProcess harvester;
        // Two workers leave most of the site in the queue however late the interrupt comes. The
        // pattern is the task's: the window resumes with it.
        const QString pattern = QStringLiteral("s(\\d+)@slow\\.test");
        harvester.start(sornex_test::harvestPath(),
                        {QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("2"), QStringLiteral("-p"), pattern,
                         QStringLiteral("-s"), files.store(), m_web.url(QStringLiteral("/slowroot.html"))});
        QVERIFY(harvester.waitForStarted(10000));
        QVERIFY(waitUntil([&] { return m_web.accessLog().count(QStringLiteral("GET /slow/s")) >= 3; }, 30000));
        ::kill(pid_t(harvester.processId()), SIGINT);
        QVERIFY(harvester.waitForFinished(60000));
        QCOMPARE(harvester.exitStatus(), QProcess::NormalExit);
        QCOMPARE(harvester.exitCode(), 130);
        const std::set<QString> byHarvester = datalistKeys();
        QVERIFY(!byHarvester.empty());
        QVERIFY(!read(QStringLiteral("waitlist")).Empty());

        MyMainForm w; // resumes the stored queue as it is built
        QCOMPARE(w.runningWorkers(), 20);
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), pattern);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), int(byHarvester.size()));
        QVERIFY(waitUntil([&] { return w.runningWorkers() == 0; }, 120000));
        std::set<QString> expected;
        for (int i = 0; i < kSlowPages; ++i)
            expected.insert(QString::number(i));
        QCOMPARE(datalistKeys(), expected);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), kSlowPages);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(read(QStringLiteral("waitlist")))),
                 QStringLiteral("[]"));

        // The window's table lists the findings in stored order, so its export and the harvester's
        // are one and the same file.
        const QString windowBook = files.dir() + QStringLiteral("/window.xls");
        const QString harvesterBook = files.dir() + QStringLiteral("/harvester.xls");
        tableexport::export_table(*w.ui->tableWidget_result, windowBook);
        QProcess exporter;
        exporter.start(sornex_test::harvestPath(), {QStringLiteral("-q"), QStringLiteral("-s"), files.store(),
                                                    QStringLiteral("-o"), harvesterBook});
        QVERIFY(exporter.waitForFinished(30000));
        QCOMPARE(exporter.exitCode(), 0);
        const QByteArray book = sornex_test::readFile(windowBook);
        QVERIFY(!book.isEmpty());
        QVERIFY(book == sornex_test::readFile(harvesterBook));
    }

private:
    static constexpr int kSlowPages = 30;
    NginxServer m_web;
    Tree m_tree;
};

QTEST_MAIN(TestCrawl)
#include "test_crawl.moc"
