// The command-line harvester as a user runs it: the built sornex-harvest started as a process
// against sites served by a real nginx on loopback, with the data store read back directly. The
// findings printed, stored and exported (read back by xlrd and by Python's csv and json), an
// interrupt by SIGINT or SIGTERM and the resume, a SIGKILL and the resume, a second SIGINT, usage
// errors and run-time failures with their exit status, and the libraries it links.

#include <csignal>
#include <map>
#include <set>
#include <tuple>

#include <sys/types.h>

#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "crawl/version.h"
#include "crawl/windowsettings.h"
#include "crawl/windowstore.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "support/xlsreadback.h"
#include "utils/base/trace.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"

using sornex_test::NginxServer;

namespace {

// The pattern of the main crawl: the text of <i> elements, line breaks included.
const QString kItalicPattern = QStringLiteral("(?s)<i>(.*?)</i>");
// A finding with every character that the output formats must write out of the way.
const QString kAwkward = QStringLiteral("tab\there back\\slash\nnew line, \"quoted\" caf\u00e9 \u65e5\u672c\r!");

QString fromUtf8(std::string_view s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

struct Finding
{
    QString data;
    QString url;
    QString kwd;
    qint64 depth = 0;
    bool operator<(const Finding& o) const
    {
        return std::tie(data, url, kwd, depth) < std::tie(o.data, o.url, o.kwd, o.depth);
    }
    bool operator==(const Finding& o) const { return !(*this < o) && !(o < *this); }
};

// The stored findings in stored order.
QVector<Finding> storedFindings(const QString& store)
{
    QVector<Finding> out;
    crawl::WindowStore(store.toStdString())
        .findings()
        .for_each([&](std::string_view d, std::string_view u, std::string_view k, int64_t depth) {
            out.push_back({fromUtf8(d), fromUtf8(u), fromUtf8(k), depth});
        });
    return out;
}

std::set<QString> dataOf(const QVector<Finding>& findings)
{
    std::set<QString> out;
    for (const Finding& f : findings)
        out.insert(f.data);
    return out;
}

std::size_t queueLength(const QString& store)
{
    return crawl::WindowStore(store.toStdString()).queue_length();
}

// The stored queue's addresses.
QStringList queuedUrls(const QString& store)
{
    QStringList out;
    const rapidjson::Document queue =
        sornex::storage::get_value(store.toStdString(), "waitlist", rapidjson::Value(rapidjson::kArrayType));
    for (const auto& e : queue.GetArray())
        out << QString::fromUtf8(e["url"].GetString());
    return out;
}

QString sqlite3(const QString& store, const QString& sql)
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), {store, sql});
    if (!p.waitForFinished(10000))
        return QStringLiteral("sqlite3 did not finish");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// One field of a tab-separated line read back: \\, \t, \n and \r undone.
QString unescape(const QString& field)
{
    QString out;
    for (int i = 0; i < field.size(); ++i) {
        if (field[i] != QLatin1Char('\\') || i + 1 == field.size()) {
            out += field[i];
            continue;
        }
        const QChar c = field[++i];
        out += c == QLatin1Char('t')   ? QStringLiteral("\t")
               : c == QLatin1Char('n') ? QStringLiteral("\n")
               : c == QLatin1Char('r') ? QStringLiteral("\r")
                                       : QString(c);
    }
    return out;
}

// The findings printed as tab-separated lines; a line that does not have three fields fails.
QVector<Finding> parseTsv(const QByteArray& out, bool* ok)
{
    *ok = out.isEmpty() || out.endsWith('\n');
    QVector<Finding> findings;
    for (const QByteArray& line : out.split('\n')) {
        if (line.isEmpty())
            continue;
        const QStringList fields = QString::fromUtf8(line).split(QLatin1Char('\t'));
        if (fields.size() != 3) {
            *ok = false;
            continue;
        }
        findings.push_back({unescape(fields[0]), unescape(fields[1]), unescape(fields[2]), 0});
    }
    return findings;
}

// JSON lines (printed or exported) read by Python's json module.
QVector<Finding> parseJsonLines(const QByteArray& text, bool* ok)
{
    const QByteArray out =
        sornex_test::runPython(QStringLiteral("import sys, json\n"
                                              "data = sys.stdin.buffer.read().decode('ascii')\n"
                                              "assert data == '' or data.endswith('\\n')\n"
                                              "rows = [json.loads(l) for l in data.split('\\n') if l]\n"
                                              "assert all(list(r) == ['data', 'url', 'kwd', 'depth'] for r in rows)\n"
                                              "print(json.dumps(rows))\n"),
                               text, ok);
    QVector<Finding> findings;
    for (const QJsonValue& v : QJsonDocument::fromJson(out).array()) {
        const QJsonObject o = v.toObject();
        findings.push_back({o[QStringLiteral("data")].toString(), o[QStringLiteral("url")].toString(),
                            o[QStringLiteral("kwd")].toString(), qint64(o[QStringLiteral("depth")].toDouble())});
    }
    return findings;
}

QVector<Finding> withoutDepth(QVector<Finding> findings)
{
    for (Finding& f : findings)
        f.depth = 0;
    return findings;
}

QVector<Finding> sorted(QVector<Finding> findings)
{
    std::sort(findings.begin(), findings.end());
    return findings;
}

QString describe(const QVector<Finding>& findings)
{
    QStringList out;
    for (const Finding& f : findings)
        out << QStringLiteral("[%1 | %2 | %3 | %4]").arg(f.data, f.url, f.kwd).arg(f.depth);
    return out.join(QLatin1Char(' '));
}

// The harvester as a process of its own, in a scratch folder.
class Harvester
{
public:
    explicit Harvester(const QString& folder) { m_process.setWorkingDirectory(folder); }
    ~Harvester()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }

    bool start(const QStringList& args, const QByteArray& input = QByteArray())
    {
        m_process.start(sornex_test::harvestPath(), args);
        if (!m_process.waitForStarted(10000))
            return false;
        m_process.write(input);
        m_process.closeWriteChannel();
        return true;
    }
    bool finish(int timeoutMs = 120000)
    {
        sornex_test::waitUntil([&] { return m_process.state() == QProcess::NotRunning; }, timeoutMs);
        m_out += m_process.readAllStandardOutput();
        m_err += m_process.readAllStandardError();
        return m_process.state() == QProcess::NotRunning;
    }
    bool running() const { return m_process.state() != QProcess::NotRunning; }
    const QByteArray& readErr()
    {
        m_err += m_process.readAllStandardError();
        return m_err;
    }
    void signal(int signo) const { ::kill(pid_t(m_process.processId()), signo); }

    bool normalExit() const { return m_process.exitStatus() == QProcess::NormalExit; }
    int code() const { return m_process.exitCode(); }
    const QByteArray& out() const { return m_out; }
    const QByteArray& err() const { return m_err; }
    QString report() const { return QStringLiteral("status %1, stderr: %2").arg(code()).arg(QString::fromUtf8(m_err)); }

private:
    QProcess m_process;
    QByteArray m_out;
    QByteArray m_err;
};

// Lines of the error stream that report an error.
QStringList errorLines(const QByteArray& err)
{
    return QString::fromUtf8(err)
        .split(QLatin1Char('\n'))
        .filter(QRegularExpression(QStringLiteral("^sornex-harvest: ")));
}

} // namespace

class TestHarvest : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    QTemporaryDir m_dir;
    std::set<QString> m_treeFindings; // every finding of the tree below /t/, with the awkward one
    int m_slowPages = 60;

    QString path(const QString& name) const { return m_dir.filePath(name); }

    // Pages below /t/: a tree of three levels, three links each, every page holding
    // <i>t<id>@tree.test</i>; the root also links to a page with the awkward finding.
    void writeTree()
    {
        QStringList level{QStringLiteral("0")};
        for (int depth = 1; depth <= 3; ++depth) {
            QStringList next;
            for (const QString& id : level) {
                QByteArray html = "<html><body><p><i>t" + id.toUtf8() + "@tree.test</i></p>\n";
                m_treeFindings.insert(QStringLiteral("t%1@tree.test").arg(id));
                for (int c = 0; depth < 3 && c < 3; ++c) {
                    const QString child = QStringLiteral("%1.%2").arg(id).arg(c);
                    next << child;
                    html += "<a href=\"" + m_web.url(QStringLiteral("/t/%1.html").arg(child)).toUtf8() + "\">c</a>\n";
                }
                if (id == QLatin1String("0"))
                    html += "<a href=\"" + m_web.url(QStringLiteral("/t/awkward.html")).toUtf8() + "\">a</a>\n";
                m_web.writeDocument(QStringLiteral("t/%1.html").arg(id), html + "</body></html>\n");
            }
            level = next;
        }
        m_web.writeDocument(QStringLiteral("t/awkward.html"), "<p><i>" + kAwkward.toUtf8() + "</i></p>");
        m_treeFindings.insert(kAwkward);
        // The result page of the keyword "key word" for the template /search/{keyword}.html.
        m_web.writeDocument(QStringLiteral("search/key word.html"), "<p><i>from the search</i></p>");
        m_treeFindings.insert(QStringLiteral("from the search"));
    }

    // Pages below /slow/, sent at 8 KB/s (most of a second each): r.html links to s0 ... s<n-1>,
    // each holding s<i>@slow.test.
    void writeSlowSite()
    {
        const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet. ").repeated(200);
        QByteArray root;
        for (int i = 0; i < m_slowPages; ++i) {
            root += "<a href=\"" + slowUrl(i).toUtf8() + "\">s</a>\n";
            m_web.writeDocument(QStringLiteral("slow/s%1.html").arg(i),
                                "<p>s" + QByteArray::number(i) + "@slow.test</p><p>" + filler + "</p>");
        }
        m_web.writeDocument(QStringLiteral("r.html"), root);
    }

    QString slowUrl(int i) const { return m_web.url(QStringLiteral("/slow/s%1.html").arg(i)); }
    std::set<QString> slowFindings() const
    {
        std::set<QString> out;
        for (int i = 0; i < m_slowPages; ++i)
            out.insert(QStringLiteral("s%1@slow.test").arg(i));
        return out;
    }
    // How often each slow page was requested since the access log had `from` lines.
    std::map<int, int> slowRequests(int from) const
    {
        std::map<int, int> out;
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n')).mid(from);
        for (int i = 0; i < m_slowPages; ++i)
            out[i] = int(lines.filter(QStringLiteral("\"GET /slow/s%1.html ").arg(i)).size());
        return out;
    }
    int accessLines() const { return int(m_web.accessLog().count(QLatin1Char('\n'))); }

    // Starts a crawl of the slow site into a new store and waits until a few pages have been
    // served completely. Four workers leave most of the site in the queue however late the
    // signal comes.
    bool startSlowCrawl(Harvester& h, const QString& store, const QStringList& extra = {})
    {
        const int before = int(m_web.accessLog().count(QStringLiteral("GET /slow/")));
        if (!h.start(QStringList{QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("4"), QStringLiteral("-d"),
                                 QStringLiteral("2"), QStringLiteral("-s"), store,
                                 m_web.url(QStringLiteral("/r.html"))} +
                     extra))
            return false;
        return sornex_test::waitUntil(
            [&] { return m_web.accessLog().count(QStringLiteral("GET /slow/")) >= before + 5; }, 30000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(sornex_test::havePython());
        // This process reads stores that may not hold a key yet: a normal trace, not a failure.
        sornex::set_trace_sink([](std::string_view) {});
        m_web.addLocation(QStringLiteral("location /slow/ { limit_rate 8k; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        writeTree();
        writeSlowSite();
    }

    // A task seeded from an address and a keyword: every new finding is printed once as soon as it
    // is stored, the stored findings are the site's, the store ends as the window leaves it, and
    // the three exports hold every stored finding in stored order.
    void crawlPrintsAndExports()
    {
        const QString store = path(QStringLiteral("crawl.mydata"));
        const QString log = path(QStringLiteral("crawl.log"));
        const QString root = m_web.url(QStringLiteral("/t/0.html"));
        Harvester h(m_dir.path());
        QVERIFY(h.start({QStringLiteral("--store"), store, QStringLiteral("--pattern"), kItalicPattern,
                         QStringLiteral("--depth"), QStringLiteral("3"), QStringLiteral("--black"), QString(),
                         QStringLiteral("--engine"), m_web.url(QStringLiteral("/search/{keyword}.html")),
                         QStringLiteral("--log"), log, QStringLiteral("-o"), path(QStringLiteral("crawl.xls")), root,
                         QStringLiteral("key word")}));
        QVERIFY(h.finish());
        QVERIFY2(h.normalExit() && h.code() == 0, qPrintable(h.report()));

        // Printed, stored and expected agree; each printed line names the page and keyword stored.
        const QVector<Finding> stored = storedFindings(store);
        QCOMPARE(dataOf(stored), m_treeFindings);
        QCOMPARE(int(stored.size()), int(m_treeFindings.size()));
        bool ok = false;
        const QVector<Finding> printed = parseTsv(h.out(), &ok);
        QVERIFY2(ok, h.out().constData());
        QVERIFY2(sorted(printed) == sorted(withoutDepth(stored)), qPrintable(describe(printed)));
        for (const Finding& f : stored) {
            if (f.data == QLatin1String("from the search")) {
                QCOMPARE(f.kwd, QStringLiteral("key word"));
                QCOMPARE(f.url, m_web.url(QStringLiteral("/search/key%20word.html")));
            } else {
                QCOMPARE(f.kwd, QString());
            }
            if (f.data == kAwkward)
                QCOMPARE(f.url, m_web.url(QStringLiteral("/t/awkward.html")));
        }

        // The queue is emptied as at the end of a task, and the task's record of its settings with
        // it; the pattern given is saved as the window's, the window's settings are not written.
        QCOMPARE(queueLength(store), std::size_t(0));
        QCOMPARE(sqlite3(store, QStringLiteral("select field from configuration order by field;")),
                 QStringLiteral("datalist\nharvest_task\nregularexpression\nwaitlist"));
        QCOMPARE(sqlite3(store, QStringLiteral("select value from configuration where field='waitlist';")),
                 QStringLiteral("[]"));
        QCOMPARE(sqlite3(store, QStringLiteral("select value from configuration where field='harvest_task';")),
                 QStringLiteral("{}"));
        QCOMPARE(crawl::WindowSettings(store.toStdString()).regularexpression(), kItalicPattern);

        // Standard error: the summary and no error; the workers' lines and the traces in the log.
        // Not a terminal: plain status lines every 5 seconds, then the summary.
        QVERIFY2(errorLines(h.err()).isEmpty(), h.err().constData());
        QStringList status = QString::fromUtf8(h.err()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(status.size() >= 2, h.err().constData());
        QCOMPARE(status.takeAt(status.size() - 2), QStringLiteral("exported %1 findings to %2")
                                                       .arg(m_treeFindings.size())
                                                       .arg(path(QStringLiteral("crawl.xls"))));
        const QRegularExpression figures(QStringLiteral(
            "^(completed: )?\\d+ pages, \\d+ new findings, queue \\d+, \\d+\\.\\d pages/s, \\d+:\\d\\d$"));
        for (const QString& line : status)
            QVERIFY2(figures.match(line).hasMatch(), qPrintable(line));
        QVERIFY(status.last().startsWith(QStringLiteral("completed: %1 pages, %2 new findings, queue 0, ")
                                             .arg(m_treeFindings.size())
                                             .arg(m_treeFindings.size())));
        QVERIFY(!h.err().contains("Traceback"));
        const QByteArray logText = sornex_test::readFile(log);
        QCOMPARE(int(logText.count("thread started:")), 20);
        QCOMPARE(int(logText.count("thread finished:")), 20);
        QVERIFY(logText.contains(" extracting url: " + root.toUtf8() + "\n"));
        QVERIFY(logText.contains("Traceback: "));

        // The workbook: titles in row 0, then every finding in stored order, all text cells.
        QJsonArray rows{
            sornex_test::textRow({QStringLiteral("Data"), QStringLiteral("Url"), QStringLiteral("Keyword")})};
        for (const Finding& f : stored)
            rows.append(sornex_test::textRow({f.data, f.url, f.kwd}));
        const sornex_test::XlsReadback book = sornex_test::readXls(path(QStringLiteral("crawl.xls")));
        QVERIFY2(book.ok(), qPrintable(book.report()));
        const QString differs = sornex_test::sheetsDiffer(
            book,
            QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("sheet")}, {QStringLiteral("rows"), rows}}});
        QVERIFY2(differs.isEmpty(), qPrintable(differs));

        // CSV and JSON lines from the finished task: the empty queue ends at once and exports.
        for (const QString& name : {QStringLiteral("crawl.csv"), QStringLiteral("crawl.jsonl")}) {
            Harvester again(m_dir.path());
            QVERIFY(again.start({QStringLiteral("-s"), store, QStringLiteral("-o"), path(name)}));
            QVERIFY(again.finish(20000));
            QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
            QVERIFY(again.out().isEmpty());
        }
        const QByteArray csv = sornex_test::readFile(path(QStringLiteral("crawl.csv")));
        // Python's csv module reads the file, and its writer (RFC 4180 quoting, CRLF) makes the
        // same bytes again.
        const QByteArray csvRows = sornex_test::runPython(
            QStringLiteral("import sys, csv, io, json\n"
                           "raw = sys.stdin.buffer.read()\n"
                           "rows = list(csv.reader(io.StringIO(raw.decode('utf-8'), newline=''), strict=True))\n"
                           "again = io.StringIO(newline='')\n"
                           "csv.writer(again).writerows(rows)\n"
                           "assert again.getvalue().encode('utf-8') == raw, 'not the RFC 4180 layout'\n"
                           "print(json.dumps(rows))\n"),
            csv, &ok);
        QVERIFY2(ok, csvRows.constData());
        QJsonArray expectedCsv;
        for (const QJsonValue& row : rows)
            expectedCsv.append(row);
        QCOMPARE(QJsonDocument::fromJson(csvRows).array(), expectedCsv);

        const QVector<Finding> jsonl = parseJsonLines(sornex_test::readFile(path(QStringLiteral("crawl.jsonl"))), &ok);
        QVERIFY(ok);
        QVERIFY2(jsonl == stored, qPrintable(describe(jsonl)));
    }

    // SIGINT or SIGTERM in the middle of a crawl: each worker finishes its page, the queue stays,
    // the export is written, the status tells the signal. Run again without lines, the task ends
    // with every finding of the site and each page fetched exactly once over both runs.
    void interruptKeepsQueue_data()
    {
        QTest::addColumn<int>("signo");
        QTest::addColumn<int>("status");
        QTest::addColumn<bool>("resume");
        QTest::newRow("SIGINT, then resumed") << int(SIGINT) << 130 << true;
        QTest::newRow("SIGTERM") << int(SIGTERM) << 143 << false;
    }
    void interruptKeepsQueue()
    {
        QFETCH(int, signo);
        QFETCH(int, status);
        QFETCH(bool, resume);
        const QString store = path(QStringLiteral("interrupt%1.mydata").arg(signo));
        const QString exported = path(QStringLiteral("interrupt%1.jsonl").arg(signo));
        const int logBefore = accessLines();
        Harvester h(m_dir.path());
        QVERIFY(startSlowCrawl(h, store, {QStringLiteral("--json"), QStringLiteral("-o"), exported}));
        h.signal(signo);
        QVERIFY(h.finish(60000));
        QVERIFY2(h.normalExit() && h.code() == status, qPrintable(h.report()));
        QVERIFY2(errorLines(h.err()).isEmpty(), h.err().constData());

        // The rest of the queue is stored; every page that was served has its finding stored.
        const std::size_t kept = queueLength(store);
        QVERIFY(kept > 0);
        const QVector<Finding> stored = storedFindings(store);
        QTest::qWait(200); // the access log is written after the response
        std::map<int, int> requests = slowRequests(logBefore);
        for (const auto& [page, n] : requests) {
            QVERIFY(n <= 1);
            QCOMPARE(dataOf(stored).count(QStringLiteral("s%1@slow.test").arg(page)), std::size_t(n));
        }
        bool ok = false;
        const QVector<Finding> printed = parseJsonLines(h.out(), &ok);
        QVERIFY(ok);
        QVERIFY(sorted(printed) == sorted(stored));
        const QVector<Finding> exportedFindings = parseJsonLines(sornex_test::readFile(exported), &ok);
        QVERIFY(ok);
        QVERIFY(exportedFindings == stored);
        if (!resume)
            return;

        Harvester again(m_dir.path());
        QVERIFY(again.start({QStringLiteral("-q"), QStringLiteral("-s"), store}));
        QVERIFY(again.finish());
        QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
        QCOMPARE(queueLength(store), std::size_t(0));
        QCOMPARE(dataOf(storedFindings(store)), slowFindings());
        const QVector<Finding> resumed = parseTsv(again.out(), &ok);
        QCOMPARE(int(printed.size() + resumed.size()), m_slowPages);
        QTest::qWait(200);
        requests = slowRequests(logBefore);
        for (const auto& [page, n] : requests)
            QVERIFY2(n == 1, qPrintable(QStringLiteral("s%1 fetched %2 times").arg(page).arg(n)));
    }

    // SIGKILL in the middle of a crawl: the store is intact, and the next run without lines
    // fetches every entry that was stored in the queue and loses no stored finding.
    void killThenResume()
    {
        const QString store = path(QStringLiteral("kill.mydata"));
        Harvester h(m_dir.path());
        QVERIFY(startSlowCrawl(h, store));
        const std::set<QString> before = dataOf(storedFindings(store));
        h.signal(SIGKILL);
        QVERIFY(h.finish(10000));
        QVERIFY(!h.normalExit());

        QCOMPARE(sqlite3(store, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
        const QStringList queued = queuedUrls(store);
        QVERIFY(!queued.isEmpty());
        const std::set<QString> atKill = dataOf(storedFindings(store));
        for (const QString& f : before)
            QVERIFY(atKill.count(f));

        const int logBefore = accessLines();
        Harvester again(m_dir.path());
        QVERIFY(again.start({QStringLiteral("-q"), QStringLiteral("-s"), store}));
        QVERIFY(again.finish());
        QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
        const std::set<QString> after = dataOf(storedFindings(store));
        for (const QString& f : atKill)
            QVERIFY(after.count(f));
        QTest::qWait(200);
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore);
        for (const QString& url : queued) {
            const QString page = QUrl(url).path();
            QVERIFY2(!lines.filter(QStringLiteral("\"GET ") + page + QLatin1Char(' ')).isEmpty(), qPrintable(page));
            const QString finding =
                page.section(QLatin1Char('/'), -1).section(QLatin1Char('.'), 0, 0) + QStringLiteral("@slow.test");
            QVERIFY2(after.count(finding), qPrintable(finding));
        }
    }

    // With every worker waiting on a server that never answers, the first SIGINT waits for the
    // pages in hand; the second ends the process at once, the store as last committed.
    void secondInterruptEndsAtOnce()
    {
        sornex_test::SilentServer silent;
        QVERIFY(silent.start());
        const QString store = path(QStringLiteral("silent.mydata"));
        QStringList lines;
        for (int i = 0; i < 30; ++i)
            lines << QStringLiteral("http://127.0.0.1:%1/s%2").arg(silent.port()).arg(i);
        Harvester h(m_dir.path());
        QVERIFY(h.start({QStringLiteral("-s"), store, QStringLiteral("-i"), QStringLiteral("-")},
                        lines.join(QLatin1Char('\n')).toUtf8()));
        QVERIFY(sornex_test::waitUntil([&] { return silent.acceptedCount() >= 20; }, 30000));
        h.signal(SIGINT);
        QVERIFY(sornex_test::waitUntil([&] { return h.readErr().contains("stopping: "); }, 10000));
        QVERIFY(h.running());
        h.signal(SIGINT);
        // The pages in hand would keep the workers for their 10-second fetch timeout.
        QVERIFY(h.finish(8000));
        QVERIFY(h.normalExit());
        QCOMPARE(h.code(), 130);
        QCOMPARE(sqlite3(store, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
        // The pages in hand were not done: they are still queued with the ten never taken.
        QCOMPARE(queueLength(store), std::size_t(30));
    }

    // The reader of standard output goes away (as `| head -3` does) or the output's disk is full:
    // the task stops as after Ctrl+C, with one line and the documented status, and the queue is
    // kept. Run again without lines, the task ends with every finding of the site, each page
    // fetched exactly once over both runs.
    void outputFailureKeepsQueue_data()
    {
        QTest::addColumn<QString>("how");
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("message");
        QTest::newRow("pipe closed") << "head" << 141 << "standard output was closed: stopping";
        QTest::newRow("disk full") << "full" << 1 << "cannot write standard output: No space left on device";
    }
    void outputFailureKeepsQueue()
    {
        QFETCH(QString, how);
        QFETCH(int, status);
        QFETCH(QString, message);
        const QString store = path(QStringLiteral("output-%1.mydata").arg(how));
        const int logBefore = accessLines();
        const QStringList args{QStringLiteral("-q"),
                               QStringLiteral("-w"),
                               QStringLiteral("4"),
                               QStringLiteral("-d"),
                               QStringLiteral("2"),
                               QStringLiteral("-s"),
                               store,
                               m_web.url(QStringLiteral("/r.html"))};
        QProcess p;
        p.setWorkingDirectory(m_dir.path());
        if (how == QLatin1String("head")) {
            // The harvester's own status, as a shell with pipefail would see it.
            p.start(QStringLiteral("bash"),
                    QStringList{QStringLiteral("-c"), QStringLiteral("\"$0\" \"$@\" | head -3; exit ${PIPESTATUS[0]}"),
                                sornex_test::harvestPath()} +
                        args);
        } else {
            p.setStandardOutputFile(QStringLiteral("/dev/full"));
            p.start(sornex_test::harvestPath(), args);
        }
        QVERIFY(p.waitForFinished(120000));
        const QByteArray err = p.readAllStandardError();
        QCOMPARE(p.exitStatus(), QProcess::NormalExit);
        QVERIFY2(p.exitCode() == status, err.constData());
        QCOMPARE(errorLines(err).size(), 1);
        QVERIFY2(err.contains(message.toUtf8()), err.constData());
        if (how == QLatin1String("head"))
            QCOMPARE(int(p.readAllStandardOutput().count('\n')), 3);
        QVERIFY(queueLength(store) > 0);

        Harvester again(m_dir.path());
        QVERIFY(again.start({QStringLiteral("-q"), QStringLiteral("-s"), store}));
        QVERIFY(again.finish());
        QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
        QCOMPARE(dataOf(storedFindings(store)), slowFindings());
        QTest::qWait(200);
        for (const auto& [page, n] : slowRequests(logBefore))
            QVERIFY2(n == 1, qPrintable(QStringLiteral("s%1 fetched %2 times").arg(page).arg(n)));
    }

    // The store's disk fills up in the middle of a crawl: the task stops with SQLite's reason and a
    // summary that counts what is stored; once there is room again, a resume finds the rest.
    void storeDiskFull()
    {
        QTemporaryDir mountDir;
        const auto mount = [&](const char* options) {
            return QProcess::execute(QStringLiteral("mount"),
                                     {QStringLiteral("-t"), QStringLiteral("tmpfs"), QStringLiteral("-o"),
                                      QLatin1String(options), QStringLiteral("tmpfs"), mountDir.path()});
        };
        if (mount("size=384k") != 0)
            QSKIP("mounting a small tmpfs needs root");
        struct Unmount
        {
            QString dir;
            ~Unmount() { QProcess::execute(QStringLiteral("umount"), {dir}); }
        } unmount{mountDir.path()};

        // Forty pages of one 16 KB finding each: the findings outgrow the disk halfway.
        QByteArray root;
        std::set<QString> expected;
        for (int i = 0; i < 40; ++i) {
            const QByteArray finding = "big" + QByteArray::number(i) + QByteArray(16000, 'x');
            m_web.writeDocument(QStringLiteral("big/%1.html").arg(i), "<b>" + finding + "</b>");
            root += "<a href=\"" + m_web.url(QStringLiteral("/big/%1.html").arg(i)).toUtf8() + "\">b</a>\n";
            expected.insert(QString::fromUtf8(finding));
        }
        m_web.writeDocument(QStringLiteral("big/index.html"), root);
        const QString store = mountDir.filePath(QStringLiteral("mydata"));
        Harvester h(m_dir.path());
        QVERIFY(h.start({QStringLiteral("-w"), QStringLiteral("4"), QStringLiteral("-d"), QStringLiteral("2"),
                         QStringLiteral("-p"), QStringLiteral("<b>(.*?)</b>"), QStringLiteral("-s"), store,
                         m_web.url(QStringLiteral("/big/index.html"))}));
        QVERIFY(h.finish());
        QVERIFY2(h.normalExit() && h.code() == 1, qPrintable(h.report()));
        QCOMPARE(errorLines(h.err()).size(), 1);
        QVERIFY2(h.err().contains("cannot write the data store " + store.toUtf8() + ": database or disk is full"),
                 h.err().constData());
        // The summary tells what is stored.
        const std::size_t storedNow = storedFindings(store).size();
        const std::size_t kept = queueLength(store);
        QVERIFY(storedNow > 0 && storedNow < expected.size() && kept > 0);
        const QString summary = QString::fromUtf8(h.err()).split(QLatin1Char('\n'), Qt::SkipEmptyParts).last();
        QVERIFY2(summary.contains(
                     QStringLiteral(", %1 new findings, queue %2 kept for the next run, ").arg(storedNow).arg(kept)),
                 qPrintable(summary));
        QVERIFY2(summary.startsWith(QStringLiteral("stopped: ")), qPrintable(summary));
        bool ok = false;
        QCOMPARE(int(parseTsv(h.out(), &ok).size()), int(storedNow));

        QCOMPARE(mount("remount,size=16m"), 0);
        Harvester again(m_dir.path());
        QVERIFY(again.start({QStringLiteral("-q"), QStringLiteral("-s"), store}));
        QVERIFY(again.finish());
        QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
        QCOMPARE(dataOf(storedFindings(store)), expected);
        QCOMPARE(queueLength(store), std::size_t(0));
    }

    // A task keeps the settings it was begun with: resumed without options it runs with them,
    // resumed with other ones it is refused; the window's saved pattern is the task's.
    void taskKeepsItsSettings()
    {
        // root -> a0..a5 (slow) -> d0..d5: each page holds a phone number and an address.
        std::set<QString> phonesToDepth2;
        const auto page = [&](const QString& name, int n, const QByteArray& links, bool slow) {
            const QByteArray phone = "617-555-01" + QByteArray::number(10 + n);
            const QByteArray filler = slow ? QByteArray("Lorem ipsum dolor sit amet. ").repeated(200) : QByteArray();
            m_web.writeDocument(QStringLiteral("slow/ph/%1.html").arg(name),
                                "<p>Call " + phone + " or write to p" + QByteArray::number(n) + "@phone.test</p>" +
                                    links + "<p>" + filler + "</p>");
            return QString::fromUtf8(phone);
        };
        QByteArray rootLinks;
        for (int i = 0; i < 6; ++i) {
            const QString deep = m_web.url(QStringLiteral("/slow/ph/d%1.html").arg(i));
            page(QStringLiteral("d%1").arg(i), 20 + i, "<a href=\"" + deep.toUtf8() + "\">d</a>", false);
            phonesToDepth2.insert(
                page(QStringLiteral("a%1").arg(i), i, "<a href=\"" + deep.toUtf8() + "\">d</a>", true));
            rootLinks += "<a href=\"" + m_web.url(QStringLiteral("/slow/ph/a%1.html").arg(i)).toUtf8() + "\">a</a>";
        }
        phonesToDepth2.insert(page(QStringLiteral("root"), 50, rootLinks, false));
        const QString store = path(QStringLiteral("settings.mydata"));
        Harvester h(m_dir.path());
        QVERIFY(h.start({QStringLiteral("-q"), QStringLiteral("-w"), QStringLiteral("2"), QStringLiteral("-p"),
                         QStringLiteral("phone"), QStringLiteral("-d"), QStringLiteral("2"), QStringLiteral("-s"),
                         store, m_web.url(QStringLiteral("/slow/ph/root.html"))}));
        QVERIFY(sornex_test::waitUntil([&] { return m_web.accessLog().contains("GET /slow/ph/a"); }, 30000));
        h.signal(SIGINT);
        QVERIFY(h.finish(60000));
        QVERIFY2(h.normalExit() && h.code() == 130, qPrintable(h.report()));
        QVERIFY(queueLength(store) > 0);
        // The window would resume with the task's pattern.
        const QString phonePattern = crawl::WindowSettings(store.toStdString()).regularexpression();
        QCOMPARE(phonePattern, crawl::ready_pattern(crawl::ReadyPattern::Phone).pattern);

        const QByteArray bytes = sornex_test::readFile(store);
        Harvester other(m_dir.path());
        QVERIFY(other.start(
            {QStringLiteral("-q"), QStringLiteral("-p"), QStringLiteral("email"), QStringLiteral("-s"), store}));
        QVERIFY(other.finish(20000));
        QVERIFY2(other.normalExit() && other.code() == 2, qPrintable(other.report()));
        QVERIFY2(other.err().contains("--pattern: the unfinished task in " + store.toUtf8() +
                                      " was started with "
                                      "the pattern "),
                 other.err().constData());
        QCOMPARE(sornex_test::readFile(store), bytes);

        Harvester again(m_dir.path());
        QVERIFY(again.start(
            {QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("2"), QStringLiteral("-s"), store}));
        QVERIFY(again.finish());
        QVERIFY2(again.normalExit() && again.code() == 0, qPrintable(again.report()));
        QCOMPARE(dataOf(storedFindings(store)), phonesToDepth2);
    }

    // Pages that fail are named on the error stream, a burst at most and then one a second, and
    // counted in the summary; a run in which every page failed does not end with 0.
    void failedPagesAreVisible()
    {
        const QString store = path(QStringLiteral("failing.mydata"));
        QStringList lines;
        for (int i = 0; i < 24; ++i)
            lines << m_web.url(QStringLiteral("/missing/%1.html").arg(i));
        lines << QStringLiteral("http://127.0.0.1:%1/refused.html").arg(sornex_test::freePort());
        Harvester h(m_dir.path());
        QVERIFY(h.start({QStringLiteral("-s"), store, QStringLiteral("-i"), QStringLiteral("-")},
                        lines.join(QLatin1Char('\n')).toUtf8()));
        QVERIFY(h.finish());
        QVERIFY2(h.normalExit() && h.code() == 3, qPrintable(h.report()));
        const QStringList errors = errorLines(h.err());
        int named = 0;
        int notShown = 0;
        const QRegularExpression more(QStringLiteral("^sornex-harvest: (\\d+) more failed pages? not shown"));
        for (const QString& line : errors) {
            const QRegularExpressionMatch m = more.match(line);
            if (m.hasMatch()) {
                notShown += m.captured(1).toInt();
                continue;
            }
            QVERIFY2(line.contains(QLatin1String("/missing/")) ? line.endsWith(QLatin1String(".html: HTTP status 404"))
                                                               : line.contains(QLatin1String("/refused.html: ")),
                     qPrintable(line));
            ++named;
        }
        QVERIFY2(named >= 10 && named < int(lines.size()), h.err().constData());
        QCOMPARE(named + notShown, int(lines.size()));
        QVERIFY2(h.err().contains("completed: 25 pages (25 failed), 0 new findings, queue 0, "), h.err().constData());
    }

    // Notes on the error stream: a line meant as an address without its scheme is searched for as a
    // keyword, and a run with nothing to do says so.
    void notes()
    {
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("mydata"));
        Harvester bare(dir.path());
        QVERIFY(bare.start({QStringLiteral("-s"), store, QStringLiteral("--engine"),
                            m_web.url(QStringLiteral("/search/{keyword}.html")), QStringLiteral("127.0.0.1/page")}));
        QVERIFY(bare.finish());
        QVERIFY2(bare.normalExit() && bare.code() == 3, qPrintable(bare.report()));
        QVERIFY2(bare.err().startsWith("note: \"127.0.0.1/page\" is not a web address without http:// or https:// "
                                       "and is searched for as a keyword; write https://127.0.0.1/page to crawl it\n"),
                 bare.err().constData());

        QTemporaryDir empty;
        Harvester nothing(empty.path());
        QVERIFY(nothing.start({}));
        QVERIFY(nothing.finish(20000));
        QVERIFY2(nothing.normalExit() && nothing.code() == 0, qPrintable(nothing.report()));
        QVERIFY2(nothing.err().startsWith("nothing to do: no lines were given and mydata holds no unfinished task "
                                          "(see --help)\n"),
                 nothing.err().constData());
        QVERIFY(!QFileInfo::exists(empty.filePath(QStringLiteral("mydata"))));
    }

    // Usage errors: status 2, one line on the error stream, nothing printed, nothing fetched from
    // the site that the line names, the store untouched to the byte (and not created when there
    // was none), and no file left behind in the folder.
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("store"); // absent, findings, unfinished, badpattern
        QTest::addColumn<QString>("message");
        const QString url = m_web.url(QStringLiteral("/t/0.html"));
        QTest::newRow("unknown option") << QStringList{"--frobnicate", url} << "absent"
                                        << "unknown option '--frobnicate'";
        QTest::newRow("missing value") << QStringList{"--depth"} << "findings"
                                       << "missing value after '--depth'";
        QTest::newRow("depth a fraction") << QStringList{"-d", "2.5", url} << "findings"
                                          << "--depth 2.5: not a whole number";
        QTest::newRow("depth a word") << QStringList{"--depth=deep", url} << "absent"
                                      << "--depth deep: not a whole number";
        QTest::newRow("pattern rejected") << QStringList{"-p", "([a-z]+", url} << "findings"
                                          << "--pattern ([a-z]+ is rejected by the regular-expression engine: ";
        QTest::newRow("stored pattern rejected") << QStringList{} << "badpattern"
                                                 << "the stored pattern [a-z (give another with --pattern) is "
                                                    "rejected by the regular-expression engine: ";
        QTest::newRow("input missing") << QStringList{"-i", "{dir}/missing.txt"} << "absent"
                                       << "--input {dir}/missing.txt: cannot be read";
        QTest::newRow("input not UTF-8") << QStringList{"--input", "{dir}/latin1.txt"} << "findings"
                                         << "--input {dir}/latin1.txt: not UTF-8 text";
        QTest::newRow("output ending") << QStringList{"-o", "found.txt", url} << "findings"
                                       << "--output found.txt: the name must end in .xls, .csv or .jsonl";
        QTest::newRow("workers") << QStringList{"-w", "0", url} << "absent"
                                 << "--workers 0: not a whole number";
        QTest::newRow("proxy entry") << QStringList{"--proxy", "ftp://127.0.0.1:21", url} << "absent"
                                     << "--proxy ftp://127.0.0.1:21: not a proxy entry";
        QTest::newRow("log folder missing") << QStringList{"--log", "{dir}/missing/log.txt", url} << "findings"
                                            << "--log {dir}/missing/log.txt: cannot be opened";
        QTest::newRow("unfinished task, lines") << QStringList{url} << "unfinished"
                                                << "holds an unfinished task with 3 waiting entries: run without "
                                                   "lines to resume it, or add --drop-queue";
        QTest::newRow("unfinished task, input") << QStringList{"-i", "{dir}/lines.txt"} << "unfinished"
                                                << "with 3 waiting entries";
        QTest::newRow("pattern empty") << QStringList{"-p", "", url} << "findings"
                                       << "--pattern: the pattern is empty; give a regular expression or one of "
                                          "the names email, phone, zip";
        QTest::newRow("depth zero") << QStringList{"-d", "0", url} << "absent"
                                    << "--depth 0: the depth limit must be 1 or more";
        QTest::newRow("depth negative") << QStringList{"--depth", "-1", url} << "findings"
                                        << "--depth -1: the depth limit must be 1 or more";
        // Outputs that cannot be written, found before the crawl rather than after it; root
        // ignores permission bits, so the parent is a missing folder or a regular file.
        QTest::newRow("output folder missing") << QStringList{"-o", "{dir}/missing/found.csv", url} << "findings"
                                               << "--output {dir}/missing/found.csv: cannot be written: ";
        QTest::newRow("output parent a file") << QStringList{"-o", "{dir}/latin1.txt/found.xls", url} << "absent"
                                              << "--output {dir}/latin1.txt/found.xls: cannot be written: ";
        QTest::newRow("output a folder") << QStringList{"--output", "{dir}/folder.jsonl", url} << "findings"
                                         << "--output {dir}/folder.jsonl: cannot be written: ";
        QTest::newRow("second output") << QStringList{"-o", "{dir}/first.csv", "-o", "{dir}/missing/second.xls", url}
                                       << "findings"
                                       << "--output {dir}/missing/second.xls: cannot be written: ";
        QTest::newRow("export of a store that does not exist")
            << QStringList{"-s", "{dir}/typo.mydata", "-o", "{dir}/out.csv"} << "absent"
            << "the data store {dir}/typo.mydata does not exist, so there is nothing to export";
        QTest::newRow("store of another kind of address")
            << QStringList{"-s", "mysql://db.example/crawl", url} << "absent"
            << "--store mysql://...: not a store this program knows";
        QTest::newRow("output is the store") << QStringList{"-s", "{dir}/found.xls", "-o", "found.xls", url} << "absent"
                                             << "--output found.xls: that is the data store";
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, store);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(sornex_test::writeFile(dir.filePath(QStringLiteral("latin1.txt")), "caf\xe9\n"));
        QVERIFY(sornex_test::writeFile(dir.filePath(QStringLiteral("lines.txt")), "http://127.0.0.1:9/x\n"));
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("folder.jsonl")));
        const QString file = dir.filePath(QStringLiteral("mydata"));
        const std::string s = file.toStdString();
        if (store == QLatin1String("findings")) {
            crawl::WindowStore(s).clear_queue();
            sornex::storage::set_value(
                s, "datalist", sornex::text::json::loads(R"({"a@b.test": {"url": "u", "kwd": "", "depth": 1}})"));
        } else if (store == QLatin1String("unfinished")) {
            crawl::WindowStore(s).seed(
                crawl::make_seeds(QStringLiteral("http://127.0.0.1:9/a\nhttp://127.0.0.1:9/b\nkeyword"),
                                  QStringLiteral("http://127.0.0.1:9/?q={keyword}")));
        } else if (store == QLatin1String("badpattern")) {
            crawl::WindowSettings(s).set_regularexpression(QStringLiteral("[a-z"));
        }
        const bool existed = QFileInfo::exists(file);
        const QByteArray bytes = sornex_test::readFile(file);
        for (QString& a : args)
            a.replace(QStringLiteral("{dir}"), dir.path());
        message.replace(QStringLiteral("{dir}"), dir.path());
        const auto entries = [&] {
            return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden, QDir::Name);
        };
        const QStringList before = entries();
        const int requests = accessLines();

        Harvester h(dir.path());
        QVERIFY(h.start(QStringList{QStringLiteral("-s"), file} + args));
        QVERIFY(h.finish(20000));
        QVERIFY(h.normalExit());
        QCOMPARE(h.code(), 2);
        QVERIFY(h.out().isEmpty());
        QCOMPARE(int(h.err().count('\n')), 1);
        QVERIFY2(h.err().startsWith("sornex-harvest: ") && h.err().endsWith('\n'), h.err().constData());
        QVERIFY2(QString::fromUtf8(h.err()).contains(message), h.err().constData());
        QCOMPARE(QFileInfo::exists(file), existed);
        QCOMPARE(sornex_test::readFile(file), bytes);
        QCOMPARE(entries(), before);
        QCOMPARE(accessLines(), requests);
    }

    // Failures at run time: status 1 and one line.
    void runtimeFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // A folder that is a regular file (permission bits are no obstacle to root).
        QTest::newRow("store cannot be created") << QStringList{"-s", "{dir}/file/mydata", "http://127.0.0.1:9/"}
                                                 << "cannot open the data store {dir}/file/mydata: {dir}/file is not "
                                                    "a folder";
        QTest::newRow("store not a database")
            << QStringList{"-s", "{dir}/file"} << "cannot read the data store {dir}/file: ";
        // A connection string is never a file name: nothing is created, and the password is
        // never shown.
        QTest::newRow("connection string, server away")
            << QStringList{"-s", "host=127.0.0.1 port=9 dbname=crawl user=harvester password=SeCrEt1 connect_timeout=2",
                           "http://127.0.0.1:9/"}
            << "cannot reach the task store host=127.0.0.1 port=9 dbname=crawl user=harvester password=";
    }
    void runtimeFailures()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(sornex_test::writeFile(dir.filePath(QStringLiteral("file")), QByteArray(2000, 'x')));
        for (QString& a : args)
            a.replace(QStringLiteral("{dir}"), dir.path());
        message.replace(QStringLiteral("{dir}"), dir.path());
        Harvester h(dir.path());
        QVERIFY(h.start(QStringList{QStringLiteral("-q")} + args));
        QVERIFY(h.finish(20000));
        QVERIFY(h.normalExit());
        QCOMPARE(h.code(), 1);
        QCOMPARE(int(h.err().count('\n')), 1);
        QVERIFY2(h.err().startsWith("sornex-harvest: ") && QString::fromUtf8(h.err()).contains(message),
                 h.err().constData());
        QCOMPARE(sornex_test::readFile(dir.filePath(QStringLiteral("file"))), QByteArray(2000, 'x'));
        QVERIFY2(!h.err().contains("SeCrEt1"), h.err().constData());
        QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden),
                 QStringList{QStringLiteral("file")});
    }

    // --help fits a terminal of 80 columns and states every default; the manual page that the
    // build writes from the same table renders without a warning and holds every option and the
    // whole text of --help, in the same order.
    // An output whose folder is gone by the end of the crawl: the task is done, the export fails
    // with status 1 and one line.
    void exportFailsAtTheEnd()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath(QStringLiteral("out"));
        QVERIFY(QDir().mkpath(folder));
        const QString store = dir.filePath(QStringLiteral("mydata"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("1"), QStringLiteral("-s"), store,
                         QStringLiteral("-o"), folder + QStringLiteral("/found.csv"), slowUrl(0)}));
        // The store is written once the command line has been checked; the page takes a second.
        QVERIFY(sornex_test::waitUntil([&] { return QFileInfo::exists(store); }, 10000));
        QVERIFY(QDir(folder).removeRecursively());
        QVERIFY(h.finish());
        QVERIFY2(h.normalExit() && h.code() == 1, qPrintable(h.report()));
        QCOMPARE(errorLines(h.err()).size(), 1);
        QVERIFY2(h.err().contains("--output " + folder.toUtf8() + "/found.csv: cannot write"), h.err().constData());
        QCOMPARE(dataOf(storedFindings(store)), std::set<QString>{QStringLiteral("s0@slow.test")});
    }

    void helpAndVersion()
    {
        Harvester help(m_dir.path());
        QVERIFY(help.start({QStringLiteral("--help")}));
        QVERIFY(help.finish(10000));
        QCOMPARE(help.code(), 0);
        QVERIFY(help.err().isEmpty());
        const QString text = QString::fromUtf8(help.out());
        const QStringList lines = text.split(QLatin1Char('\n'));
        for (const QString& line : lines)
            QVERIFY2(line.size() <= 80, qPrintable(line));
        const QSet<QString> options{
            "--input",      "--pattern",  "--depth",          "--engine",     "--black",     "--white",
            "--proxy",      "--store",    "--clear-findings", "--drop-queue", "--output",    "--json",
            "--workers",    "--log",      "--quiet",          "--help",       "--version",   "--web",
            "--robots",     "--delay",    "--per-host",       "--same-site",  "--max-pages", "--timeout",
            "--user-agent", "--max-size", "--max-time",       "--lease",      "--schema",    "--import"};
        // The options that --help describes, each on a line of its own.
        QSet<QString> described;
        const QRegularExpression optionLine(QStringLiteral("^  (?:-\\w, |    )(--[a-z-]+)"));
        for (const QString& line : lines) {
            const QRegularExpressionMatch m = optionLine.match(line);
            if (m.hasMatch())
                described.insert(m.captured(1));
        }
        QCOMPARE(described, options);
        // The defaults: depth, black list, workers, page limit, idle end, store.
        for (const char* stated :
             {"the stored depth, else 5", "the 13 built-in entries *.png *.jpg *.bmp *.jpeg *.gif", "*.htm *.js)",
              "(default: 20", "larger than 64 MiB", "after 10 idle seconds", "mydata in the current folder",
              "Exit status:", "SIGINT", "\\\\", "=, +, -, @, a tab or a carriage return gets a ' in front",
              "what the JSON keys data, url and kwd hold"})
            QVERIFY2(text.simplified().contains(QString::fromUtf8(stated)), stated);

        // The manual page: its options, and no warning from groff (-ww: every warning).
        const QString page = sornex_test::binaryDir() + QStringLiteral("/man/man1/sornex-harvest.1");
        const QString roff = QString::fromUtf8(sornex_test::readFile(page));
        QVERIFY2(roff.startsWith(QStringLiteral(".\\\"")), qPrintable(page));
        QSet<QString> listed;
        const QRegularExpression tag(
            QStringLiteral("^\\.TP\\n(?:\\\\fB\\\\-\\w\\\\fR, )?\\\\fB((?:\\\\-)+[a-z\\\\-]+)\\\\fR"),
            QRegularExpression::MultilineOption);
        for (auto it = tag.globalMatch(roff); it.hasNext();)
            listed.insert(it.next().captured(1).remove(QLatin1Char('\\')));
        QCOMPARE(listed, options);
        QProcess groff;
        groff.start(QStringLiteral("groff"),
                    {QStringLiteral("-man"), QStringLiteral("-Tutf8"), QStringLiteral("-ww"), page});
        QVERIFY(groff.waitForFinished(20000));
        const QByteArray rendered = groff.readAllStandardOutput();
        QVERIFY2(groff.exitStatus() == QProcess::NormalExit && groff.exitCode() == 0, groff.readAllStandardError());
        QCOMPARE(groff.readAllStandardError(), QByteArray());
        // One source: the text of every section of --help (after the usage line) also in the
        // rendered page, in the same order (the page overstrikes bold and underlined letters, and
        // its section titles are capitals).
        QString man = QString::fromUtf8(rendered);
        man.remove(QRegularExpression(QStringLiteral(".\\x08")));
        man = man.simplified();
        QStringList sections{QString()};
        for (const QString& line : lines.mid(1)) {
            if (!line.startsWith(QLatin1Char(' ')) && line.endsWith(QLatin1Char(':')))
                sections << QString(); // a section title
            else
                sections.last() += QLatin1Char(' ') + line;
        }
        QCOMPARE(sections.size(), 10);
        int at = 0;
        for (const QString& section : sections) {
            const int found = man.indexOf(section.simplified(), at);
            QVERIFY2(found >= 0, qPrintable(section.simplified()));
            at = found;
        }
        for (const char* title : {"DESCRIPTION", "OPTIONS", "SETTINGS", "THE TASK", "STANDARD OUTPUT", "STANDARD ERROR",
                                  "INTERRUPTING", "EXIT STATUS", "EXAMPLES"})
            QVERIFY2(man.contains(QLatin1Char(' ') + QLatin1String(title) + QLatin1Char(' ')), title);

        Harvester version(m_dir.path());
        QVERIFY(version.start({QStringLiteral("-V")}));
        QVERIFY(version.finish(10000));
        QCOMPARE(version.code(), 0);
        QCOMPARE(version.out(), QByteArray("sornex-harvest " SORNEX_VERSION "\n"));
    }

    // A finding (or page, or keyword) that a spreadsheet would take for a formula is written to
    // the CSV with a single quote in front, read back by Python's csv module; the JSON lines and
    // the workbook, written by the same run with three --output, keep every text exactly.
    // A window task honours --user-agent and --timeout as a web task does: the request carries
    // the agent given (nginx's log).
    void windowTaskUserAgent()
    {
        QTemporaryDir dir;
        const QString agent = QStringLiteral("SornexWindowTaskTest/1.0");
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("-q"), QStringLiteral("-d"), QStringLiteral("1"), QStringLiteral("-s"),
                         dir.filePath(QStringLiteral("mydata")), QStringLiteral("--user-agent"), agent,
                         QStringLiteral("--timeout"), QStringLiteral("5"), m_web.url(QStringLiteral("/t/0.html"))}));
        QVERIFY(h.finish());
        QVERIFY2(h.normalExit() && h.code() == 0, qPrintable(h.report()));
        QVERIFY(sornex_test::waitUntil([&] { return m_web.accessLog().contains(agent); }, 5000));
    }

    void csvFormulaDefence()
    {
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("mydata"));
        QJsonObject datalist;
        const auto add = [&](const QString& data, const QString& url, const QString& kwd) {
            datalist.insert(data, QJsonObject{{"url", url}, {"kwd", kwd}, {"depth", 1}});
        };
        add("=HYPERLINK(\"http://evil.example/\",\"details\")", "http://127.0.0.1/a", "");
        add("+1 617-555-0142", "http://127.0.0.1/a", "");
        add("-2+3", "http://127.0.0.1/b", "-keyword");
        add("@SUM(A1:A9)", "http://127.0.0.1/b", "@home");
        add("\t=1+1", "http://127.0.0.1/c", "");
        add("\r=1+1", "http://127.0.0.1/c", "");
        add("mary@acme.org", "=http://127.0.0.1/d", "=cmd|' /C calc'!A0");
        add("a=b", "http://127.0.0.1/d", "plain keyword");
        add("'quoted", "http://127.0.0.1/d", "");
        add(" =1+1", "http://127.0.0.1/d", "");
        sornex::storage::set_value(
            store.toStdString(), "datalist",
            sornex::text::json::loads(QJsonDocument(datalist).toJson(QJsonDocument::Compact).toStdString()));
        const QVector<Finding> stored = storedFindings(store);
        QCOMPARE(stored.size(), datalist.size());

        const QString csvPath = dir.filePath(QStringLiteral("found.csv"));
        const QString jsonlPath = dir.filePath(QStringLiteral("found.jsonl"));
        const QString xlsPath = dir.filePath(QStringLiteral("found.xls"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("-s"), store, QStringLiteral("-o"), csvPath, QStringLiteral("--output"),
                         jsonlPath, QStringLiteral("-o"), xlsPath}));
        QVERIFY(h.finish(20000));
        QVERIFY2(h.normalExit() && h.code() == 0, qPrintable(h.report()));
        for (const QString& name : {csvPath, jsonlPath, xlsPath})
            QVERIFY2(
                h.err().contains(QStringLiteral("exported %1 findings to %2\n").arg(stored.size()).arg(name).toUtf8()),
                h.err().constData());

        // The rule, typed here: a cell beginning with = + - @, a tab or a carriage return.
        const auto defended = [](const QString& cell) {
            return !cell.isEmpty() && QStringLiteral("=+-@\t\r").contains(cell.front()) ? QLatin1Char('\'') + cell
                                                                                        : cell;
        };
        QJsonArray exact{sornex_test::textRow({"Data", "Url", "Keyword"})};
        QJsonArray safe = exact;
        for (const Finding& f : stored) {
            exact.append(sornex_test::textRow({f.data, f.url, f.kwd}));
            safe.append(sornex_test::textRow({defended(f.data), defended(f.url), defended(f.kwd)}));
        }
        bool ok = false;
        const QByteArray csvRows = sornex_test::runPython(
            QStringLiteral("import sys, csv, io, json\n"
                           "raw = sys.stdin.buffer.read()\n"
                           "rows = list(csv.reader(io.StringIO(raw.decode('utf-8'), newline=''), strict=True))\n"
                           "again = io.StringIO(newline='')\n"
                           "csv.writer(again).writerows(rows)\n"
                           "assert again.getvalue().encode('utf-8') == raw, 'not the RFC 4180 layout'\n"
                           "print(json.dumps(rows))\n"),
            sornex_test::readFile(csvPath), &ok);
        QVERIFY2(ok, csvRows.constData());
        QJsonArray csv;
        for (const QJsonValue& row : QJsonDocument::fromJson(csvRows).array())
            csv.append(row);
        QCOMPARE(csv, safe);

        const QVector<Finding> jsonl = parseJsonLines(sornex_test::readFile(jsonlPath), &ok);
        QVERIFY(ok);
        QVERIFY2(jsonl == stored, qPrintable(describe(jsonl)));
        const sornex_test::XlsReadback book = sornex_test::readXls(xlsPath);
        QVERIFY2(book.ok(), qPrintable(book.report()));
        const QString differs =
            sornex_test::sheetsDiffer(book, QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("sheet")},
                                                                   {QStringLiteral("rows"), exact}}});
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // The harvester runs where Qt Widgets and Qt Gui are not installed.
    void linksNoWidgets()
    {
        QProcess ldd;
        ldd.start(QStringLiteral("ldd"), {sornex_test::harvestPath()});
        QVERIFY(ldd.waitForFinished(10000));
        const QByteArray libs = ldd.readAllStandardOutput();
        QVERIFY2(libs.contains("libQt5Core"), libs.constData());
        QVERIFY2(!libs.contains("libQt5Widgets") && !libs.contains("libQt5Gui"), libs.constData());
    }
};

QTEST_GUILESS_MAIN(TestHarvest)
#include "test_harvest.moc"
