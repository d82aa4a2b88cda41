// Damaged and unwritable files: a queue whose entries have every wrong shape, stored values of
// the wrong kind, a data store that is not a database or was cut short, a data store that cannot
// be written (run as an unprivileged user, since root ignores permission bits), and settings files
// that are an array, not UTF-8, or begin with a byte-order mark. The program starts, tasks run to
// "Completed", and what cannot be read is neither lost further nor overwritten.

#include <sys/stat.h>
#include <unistd.h>

#include <QPlainTextEdit>
#include <QProcess>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/text/jsonreader.h"

using namespace sornex_test;

namespace {

QProcessEnvironment programEnvironment(const QString& home)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("HOME"), home);
    for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        env.remove(QString::fromLatin1(v));
    return env;
}

} // namespace

class TestFaultsFiles : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    SiteTree m_tree;

    QString url(const QString& path) const { return m_web.url(path); }

private slots:
    void initTestCase()
    {
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(v);
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        m_tree = writeSiteTree(m_web, QStringLiteral("t"), QStringLiteral("site.test"), 3, 3);
        for (int i = 0; i < 4; ++i)
            QVERIFY(m_web.writeDocument(QStringLiteral("p/%1.html").arg(i),
                                        QStringLiteral("<p>p%1@pages.test</p>").arg(i).toUtf8()));
    }

    // Every malformed queue entry fails its own pass with one error line; the good entries are
    // processed. An entry whose depth is the largest whole number still counts as deeper than any
    // limit. A findings value of the wrong kind is replaced by the findings of the task.
    void damagedQueueEntries()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 3);
        const QString p0 = url(QStringLiteral("/p/0.html")), p1 = url(QStringLiteral("/p/1.html"));
        const QString queue =
            QStringLiteral(
                "[5, \"text\", null, [], {}, {\"url\": 7, \"source_kwd\": \"\", \"depth\": 1}, "
                "{\"url\": \"%1\", \"source_kwd\": \"\", \"depth\": \"1\"}, {\"url\": \"%1\", \"depth\": 1}, "
                "{\"url\": \"%1\", \"source_kwd\": \"\", \"depth\": 1.5}, "
                "{\"url\": \"%1\", \"source_kwd\": \"\", \"depth\": 18446744073709551615}, "
                "{\"url\": \"%2\", \"source_kwd\": \"k\", \"depth\": 9223372036854775807}, "
                "{\"url\": \"%3\", \"source_kwd\": \"k\", \"depth\": 1, \"extra\": [1]}]")
                .arg(p0, m_tree.rootUrl, p1);
        storeValue(QStringLiteral("waitlist"), sornex::text::json::loads(queue.toStdString()));
        storeValue(QStringLiteral("datalist"), sornex::text::json::loads("[1, 2]"));
        const int before = m_web.accessLog().count(QLatin1Char('\n'));

        // The stored queue resumes as soon as the window is built.
        FdCapture err(2);
        FdCapture out(1);
        MyMainForm w;
        const int rowsAtStart = w.ui->tableWidget_result->rowCount();
        const bool ended = waitUntil([&] { return w.runningWorkers() == 0; }, 120000);
        const QByteArray console = out.finish();
        err.finish();
        QCOMPARE(rowsAtStart, 0);
        QVERIFY(ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));

        QStringList errors = errorDescriptions(console);
        errors.sort();
        qInfo("error lines:\n  %s", qPrintable(errors.join(QStringLiteral("\n  "))));
        QCOMPARE(errors,
                 (QStringList{
                     QStringLiteral("queue entry has a member of the wrong type"),
                     QStringLiteral("queue entry has a member of the wrong type"),
                     QStringLiteral("queue entry has a member of the wrong type"),
                     QStringLiteral("queue entry has a member of the wrong type"),
                     QStringLiteral("queue entry has no source_kwd"), QStringLiteral("queue entry has no url"),
                     QStringLiteral("queue entry is not an object"), QStringLiteral("queue entry is not an object"),
                     QStringLiteral("queue entry is not an object"), QStringLiteral("queue entry is not an object")}));
        // The two good entries were fetched; the deepest one queued none of its links, the other
        // queued its page's links one level down to the limit.
        QCOMPARE(datalistKeys(),
                 (std::set<QString>{m_tree.finding(QStringLiteral("0")), QStringLiteral("p1@pages.test")}));
        const rapidjson::Document datalist = readValue(QStringLiteral("datalist"));
        QCOMPARE(datalist[m_tree.finding(QStringLiteral("0")).toUtf8().constData()]["depth"].GetInt64(),
                 std::numeric_limits<int64_t>::max());
        QTest::qWait(300);
        const QStringList requests =
            m_web.accessLog().split(QLatin1Char('\n')).mid(before).filter(QStringLiteral("\"GET "));
        QCOMPARE(requests.filter(QStringLiteral("\"GET /t/")).size(), 1);
        QCOMPARE(requests.size(), 2);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 2);
    }

    // Stored values of other shapes than their keys': the window starts without resuming and
    // without rows, and a task seeds afresh.
    void valuesOfOtherShapes()
    {
        ScratchFiles files;
        storeValue(QStringLiteral("waitlist"), sornex::text::json::loads("{\"url\": \"http://127.0.0.1:9/\"}"));
        storeValue(QStringLiteral("datalist"), sornex::text::json::loads("\"text\""));
        storeValue(QStringLiteral("kwds"), sornex::text::json::loads("[\"a\"]"));
        storeValue(QStringLiteral("regularexpression"), sornex::text::json::loads("{}"));
        storeValue(QStringLiteral("searchdepth"), sornex::text::json::loads("\"3\""));
        storeValue(QStringLiteral("search_engines"), sornex::text::json::loads("42"));
        storeValue(QStringLiteral("blacklist"), sornex::text::json::loads("null"));
        storeValue(QStringLiteral("proxies"), sornex::text::json::loads("[\"socks5://127.0.0.1\"]"));
        MyMainForm w;
        QCOMPARE(w.runningWorkers(), 0);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        QCOMPARE(w.ui->plainTextEdit_kwds->toPlainText(), crawl::default_keywords);
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), crawl::default_email_regex);
        w.ui->plainTextEdit_kwds->setPlainText(url(QStringLiteral("/p/2.html")));
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(errorDescriptions(r.out), QStringList());
        QCOMPARE(datalistKeys(), std::set<QString>{QStringLiteral("p2@pages.test")});
    }

    // A data store that cannot be read at all: the window starts with the defaults, a task runs to
    // "Completed" without being able to store anything, and the file is left exactly as it was.
    void unreadableStore_data()
    {
        QTest::addColumn<QString>("damage");
        QTest::newRow("not a database") << "garbage";
        QTest::newRow("cut short") << "truncated";
    }
    void unreadableStore()
    {
        QFETCH(QString, damage);
        ScratchFiles files;
        if (damage == QLatin1String("garbage")) {
            QVERIFY(writeFile(files.store(), QByteArray("SQLite format 2\0 but not really\n", 33).repeated(200)));
        } else {
            // A store with a long queue and many findings, cut in the middle of its pages.
            QStringList urls;
            for (int i = 0; i < 400; ++i)
                urls << url(QStringLiteral("/p/%1.html?padding=%2").arg(i % 4).arg(QString(40, QLatin1Char('x'))));
            storeValue(QStringLiteral("waitlist"), queueOf(urls));
            storeText(QStringLiteral("kwds"), QStringLiteral("kept keywords"));
            rapidjson::Document found(rapidjson::kObjectType);
            for (int i = 0; i < 400; ++i) {
                rapidjson::Value record(rapidjson::kObjectType);
                record.AddMember("url", "http://127.0.0.1/", found.GetAllocator());
                record.AddMember("kwd", "", found.GetAllocator());
                record.AddMember("depth", 1, found.GetAllocator());
                const std::string key = "f" + std::to_string(i) + "@found.test";
                found.AddMember(rapidjson::Value(key.c_str(), found.GetAllocator()), record, found.GetAllocator());
            }
            storeValue(QStringLiteral("datalist"), found);
            QFile f(files.store());
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.size() > 16 * 1024);
            QVERIFY(f.resize(f.size() / 2));
        }
        const QByteArray original = readFile(files.store());

        MyMainForm w;
        QCOMPARE(w.runningWorkers(), 0);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        w.ui->plainTextEdit_kwds->setPlainText(url(QStringLiteral("/p/3.html")));
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QVERIFY2(r.err.contains("Traceback: sornex::storage::set_value('waitlist')"), r.err.constData());
        QCOMPARE(readFile(files.store()), original);
        QVERIFY(!QFileInfo::exists(files.store() + QStringLiteral("-journal")));
    }

    // A data store that cannot be written, with an unfinished task in it. The task resumes, but
    // no entry can be taken off the stored queue: each worker reports that and ends by the idle
    // rule instead of taking the same entry again and again; the store is left unchanged.
    void readOnlyStore()
    {
        QTemporaryDir install, home;
        QVERIFY(::chmod(qPrintable(home.path()), 0777) == 0);
        const QString exe = installCopy(install.path());
        QVERIFY(!exe.isEmpty());
        const QString store = install.filePath(QStringLiteral("mydata"));
        QStringList urls;
        for (int i = 0; i < 3; ++i)
            urls << url(QStringLiteral("/p/%1.html").arg(i));
        storeValue(QStringLiteral("waitlist"), queueOf(urls), store);
        storeInt(QStringLiteral("searchdepth"), 2, store);
        storeValue(QStringLiteral("datalist"),
                   sornex::text::json::loads("{\"old@found.test\": {\"url\": \"\", \"kwd\": \"\", \"depth\": 1}}"),
                   store);
        const QByteArray original = readFile(store);
        QVERIFY(::chmod(qPrintable(store), 0444) == 0);
        QVERIFY(::chmod(qPrintable(install.path()), 0555) == 0);
        struct Restore
        {
            QString folder;
            ~Restore() { ::chmod(qPrintable(folder), 0700); }
        } restore{install.path()};

        QProcess p;
        p.setProcessEnvironment(programEnvironment(home.path()));
        if (::geteuid() == 0) {
            // Root would write the file regardless of its permission bits.
            p.start(QStringLiteral("setpriv"), {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"),
                                                QStringLiteral("--clear-groups"), exe});
        } else {
            p.start(exe, {});
        }
        QVERIFY(p.waitForStarted(10000));
        const int before = m_web.accessLog().count(QLatin1Char('\n'));
        QByteArray out;
        const bool finished = waitUntil(
            [&] {
                out += p.readAllStandardOutput();
                return out.count("thread finished:") == 20 || p.state() == QProcess::NotRunning;
            },
            90000);
        const QByteArray err = p.readAllStandardError();
        p.kill();
        p.waitForFinished(10000);
        QVERIFY2(finished && out.count("thread finished:") == 20,
                 (out.right(3000) + "\n" + err.right(2000)).constData());
        QVERIFY2(err.contains("readonly database"), err.left(2000).constData());
        const QStringList errors = errorDescriptions(out);
        qInfo("%d error lines from 20 workers; %lld bytes on the console", int(errors.size()), qint64(out.size()));
        QVERIFY(!errors.isEmpty());
        for (const QString& e : errors)
            QCOMPARE(e, QStringLiteral("cannot take an entry off the stored queue: the data store was not written"));
        QCOMPARE(int(linesWith(out, QStringLiteral("url was extracted")).size()), 0);
        QCOMPARE(int(linesWith(out, QStringLiteral(" extracting url: ")).size()), 0);
        QCOMPARE(m_web.accessLog().split(QLatin1Char('\n')).mid(before).filter(QStringLiteral("\"GET ")).size(), 0);
        QCOMPARE(readFile(store), original);
    }

    // Settings files the program cannot use: it starts with the default theme, writes a trace, and
    // leaves the file as it is until the settings dialog is confirmed.
    void damagedSettingsFileAtStart_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::newRow("array") << QByteArray("[\"theme\", \"dark_teal\"]");
        QTest::newRow("not UTF-8") << QByteArray("{\"theme\": \"dark_t\xe9\x61l\"}");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"theme\": \"dark_teal\"}");
        QTest::newRow("theme of another shape") << QByteArray("{\"theme\": [\"dark_teal\"]}");
    }
    void damagedSettingsFileAtStart()
    {
        QFETCH(QByteArray, content);
        QTemporaryDir install, home;
        const QString exe = installCopy(install.path());
        QVERIFY(!exe.isEmpty());
        const QString settings = home.filePath(QStringLiteral(".local/share/Sornex_config.json"));
        QVERIFY(writeFile(settings, content));
        QProcess p;
        p.setProcessEnvironment(programEnvironment(home.path()));
        p.start(exe, {});
        QVERIFY(p.waitForStarted(10000));
        // The window is built once the data store beside the program exists.
        QVERIFY(waitUntil([&] { return QFileInfo::exists(install.filePath(QStringLiteral("mydata"))); }, 30000));
        QTest::qWait(500);
        const bool running = p.state() == QProcess::Running;
        p.terminate();
        if (!p.waitForFinished(5000)) {
            p.kill();
            p.waitForFinished(5000);
        }
        const QByteArray err = p.readAllStandardError();
        QVERIFY2(running, err.constData());
        if (!content.contains("[\"dark_teal\"]"))
            QVERIFY2(err.contains("Traceback: confighelp::get_value('theme')"), err.constData());
        QCOMPARE(readFile(settings), content);
    }
};

QTEST_MAIN(TestFaultsFiles)
#include "test_faults_files.moc"
