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

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "crawl/storevalues.h"
#include "crawl/taskstore.h"
#include "crawl/version.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "support/xlsreadback.h"
#include "utils/base/trace.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsoncodec.h"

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
    crawl::TaskStore(store.toStdString())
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
    return crawl::TaskStore(store.toStdString()).queue_length();
}

// The stored queue's addresses.
QStringList queuedUrls(const QString& store)
{
    QStringList out;
    const rapidjson::Document queue =
        sqlite3help::get_value(store.toStdString(), "waitlist", rapidjson::Value(rapidjson::kArrayType));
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

        // The queue is emptied as at the end of a task; the settings and keywords were not written.
        QCOMPARE(queueLength(store), std::size_t(0));
        QCOMPARE(sqlite3(store, QStringLiteral("select field from configuration order by field;")),
                 QStringLiteral("datalist\nwaitlist"));
        QCOMPARE(sqlite3(store, QStringLiteral("select value from configuration where field='waitlist';")),
                 QStringLiteral("[]"));

        // Standard error: the summary and no error; the workers' lines and the traces in the log.
        // Not a terminal: plain status lines every 5 seconds (the idle tail alone lasts 10), then
        // the summary.
        QVERIFY2(errorLines(h.err()).isEmpty(), h.err().constData());
        QStringList status = QString::fromUtf8(h.err()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QVERIFY2(status.size() >= 3, h.err().constData());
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
        QCOMPARE(queueLength(store), std::size_t(10));
    }

    // Usage errors: status 2, one line on the error stream, nothing printed, the store untouched
    // to the byte (and not created when there was none).
    void usageErrors_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("store"); // absent, findings, unfinished, badpattern
        QTest::addColumn<QString>("message");
        const QString url = QStringLiteral("http://127.0.0.1:9/page.html");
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
    }
    void usageErrors()
    {
        QFETCH(QStringList, args);
        QFETCH(QString, store);
        QFETCH(QString, message);
        QTemporaryDir dir;
        QVERIFY(sornex_test::writeFile(dir.filePath(QStringLiteral("latin1.txt")), "caf\xe9\n"));
        QVERIFY(sornex_test::writeFile(dir.filePath(QStringLiteral("lines.txt")), "http://127.0.0.1:9/x\n"));
        const QString file = dir.filePath(QStringLiteral("mydata"));
        const std::string s = file.toStdString();
        if (store == QLatin1String("findings")) {
            crawl::TaskStore(s).clear_queue();
            sqlite3help::set_value(s, "datalist",
                                   sornex::json::loads(R"({"a@b.test": {"url": "u", "kwd": "", "depth": 1}})"));
        } else if (store == QLatin1String("unfinished")) {
            crawl::TaskStore(s).seed(QStringLiteral("http://127.0.0.1:9/a\nhttp://127.0.0.1:9/b\nkeyword"),
                                     QStringLiteral("http://127.0.0.1:9/?q={keyword}"));
        } else if (store == QLatin1String("badpattern")) {
            storevalues::set_text(s, QStringLiteral("regularexpression"), QStringLiteral("[a-z"));
        }
        const bool existed = QFileInfo::exists(file);
        const QByteArray bytes = sornex_test::readFile(file);
        for (QString& a : args)
            a.replace(QStringLiteral("{dir}"), dir.path());
        message.replace(QStringLiteral("{dir}"), dir.path());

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
    }

    // Failures at run time: status 1 and one line.
    void runtimeFailures_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        // A folder that is a regular file (permission bits are no obstacle to root).
        QTest::newRow("store cannot be created") << QStringList{"-s", "{dir}/file/mydata", "http://127.0.0.1:9/"}
                                                 << "cannot open the data store {dir}/file/mydata";
        QTest::newRow("store not a database")
            << QStringList{"-s", "{dir}/file"} << "cannot read the data store {dir}/file: ";
        QTest::newRow("export fails") << QStringList{"-s", "{dir}/mydata", "-o", "{dir}/file/out.csv"}
                                      << "--output {dir}/file/out.csv: cannot write";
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
    }

    void helpAndVersion()
    {
        Harvester help(m_dir.path());
        QVERIFY(help.start({QStringLiteral("--help")}));
        QVERIFY(help.finish(10000));
        QCOMPARE(help.code(), 0);
        QVERIFY(help.err().isEmpty());
        for (const char* option :
             {"--input", "--pattern",        "--depth",      "--engine",    "--black", "--white",   "--proxy",
              "--store", "--clear-findings", "--drop-queue", "--output",    "--json",  "--workers", "--log",
              "--quiet", "--help",           "--version",    "Exit status", "SIGINT",  "\\\\"})
            QVERIFY2(help.out().contains(option), option);
        Harvester version(m_dir.path());
        QVERIFY(version.start({QStringLiteral("-V")}));
        QVERIFY(version.finish(10000));
        QCOMPARE(version.code(), 0);
        QCOMPARE(version.out(), QByteArray("sornex-harvest " SORNEX_VERSION "\n"));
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
