// The harvester's web task as users run it: sornex-harvest --web started as a process against a site
// made to show every rule of a web task (tests/fixtures/websites/rules, served by a real nginx on
// two ports and under two host names), with what it requested (nginx's access log), stored (the
// store's finding table, read by the sqlite3 program), printed and exported compared with an
// independent model of the crawl over the site's files (tests/support/sitemodel.py). Also an
// interrupt, a kill and --max-pages followed by resumes, the pages as servers send them
// (encodings, gzip, a large binary), and the stores that each kind of task refuses.

#include <csignal>
#include <map>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QTextCodec>
#include <QtTest>

#include "crawl/defaults.h"
#include "crawl/politeness.h"
#include "crawl/seeding.h"
#include "crawl/tasksettings.h"
#include "crawl/webfilestore.h"
#include "crawl/windowstore.h"
#include "harvest/manual.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "support/webcrawl.h"
#include "support/xlsreadback.h"
#include "utils/base/trace.h"

using sornex_test::describe;
using sornex_test::Finding;
using sornex_test::findingsDiffer;
using sornex_test::Harvester;
using sornex_test::NginxServer;
using sornex_test::requestsDiffer;
using sornex_test::withoutDepth;
using Model = sornex_test::SiteModel;

namespace {

// E-mail addresses, letters outside ASCII included: a pattern on which Python's re and PCRE2 agree.
const QString kPattern = QStringLiteral("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+");
constexpr int kWorkers = 4;
constexpr int kSlowPages = 16;
// What nginx may get out of a 50 MB file into the socket buffers before a client that hangs up
// after the headers is gone.
constexpr qint64 kBinaryBytesSentAtMost = 8 << 20;

QString fixture(const QString& name)
{
    return sornex_test::sourceDir() + QStringLiteral("/tests/fixtures/websites/") + name;
}

QString sqlite3(const QString& store, const QString& sql, const QStringList& options = {})
{
    QProcess p;
    p.start(QStringLiteral("sqlite3"), options + QStringList{store, sql});
    if (!p.waitForFinished(20000))
        return QStringLiteral("sqlite3 did not finish");
    return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
}

// The store's findings in stored order.
QVector<Finding> storedFindings(const QString& store)
{
    QVector<Finding> out;
    const QString json = sqlite3(store, QStringLiteral("select data, url, kwd, depth from finding order by id;"),
                                 {QStringLiteral("-json")});
    for (const QJsonValue& v : QJsonDocument::fromJson(json.toUtf8()).array()) {
        const QJsonObject o = v.toObject();
        out.push_back({o[QStringLiteral("data")].toString(), o[QStringLiteral("url")].toString(),
                       o[QStringLiteral("kwd")].toString(), qint64(o[QStringLiteral("depth")].toDouble())});
    }
    return out;
}

int queued(const QString& store)
{
    return sqlite3(store, QStringLiteral("select count(*) from queue;")).toInt();
}

// Python's csv and json modules read an export back: [[Data, Url, Keyword], row...] or the
// objects of the JSON lines.
QJsonArray readBack(const QString& file)
{
    bool ok = false;
    const QByteArray out = sornex_test::runPython(
        QStringLiteral("import sys, csv, io, json\n"
                       "raw = sys.stdin.buffer.read().decode('utf-8')\n"
                       "if sys.argv[-1] == 'csv':\n"
                       "    print(json.dumps(list(csv.reader(io.StringIO(raw, newline=''), strict=True))))\n"
                       "else:\n"
                       "    print(json.dumps([json.loads(l) for l in raw.split('\\n') if l]))\n")
            .replace(QStringLiteral("sys.argv[-1]"), QStringLiteral("'%1'").arg(QFileInfo(file).suffix())),
        sornex_test::readFile(file), &ok);
    return ok ? QJsonDocument::fromJson(out).array() : QJsonArray{QString::fromUtf8(out)};
}

} // namespace

class TestWebTask : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    QTemporaryDir m_dir;
    QJsonObject m_table; // rules.json: how nginx sends the site

    QString root() const { return m_web.url(QStringLiteral("/")); }
    QString slowIndex() const { return m_web.url(QStringLiteral("/slow/index.html")); }

    // The location blocks that make nginx send the site as the table says.
    QStringList locations() const
    {
        QStringList out;
        const auto each = [&](const char* key, const std::function<QString(const QString&, const QJsonValue&)>& f) {
            const QJsonObject o = m_table[QLatin1String(key)].toObject();
            for (auto it = o.begin(); it != o.end(); ++it)
                out << f(it.key(), it.value());
        };
        each("redirect", [](const QString& path, const QJsonValue& v) {
            return QStringLiteral("location = %1 { absolute_redirect off; return %2 %3; }")
                .arg(path)
                .arg(v[0].toInt())
                .arg(v[1].toString());
        });
        each("charset", [](const QString& path, const QJsonValue& v) {
            return QStringLiteral("location = %1 { charset %2; }").arg(path, v.toString());
        });
        each("type", [](const QString& path, const QJsonValue& v) {
            return QStringLiteral("location = %1 { types { } default_type %2; }").arg(path, v.toString());
        });
        each("limit_rate", [](const QString& path, const QJsonValue& v) {
            return QStringLiteral("location %1 { limit_rate %2; }").arg(path, v.toString());
        });
        for (const QJsonValue& prefix : m_table[QStringLiteral("gzip_only")].toArray())
            out << QStringLiteral("location %1 { gzip_static always; }").arg(prefix.toString());
        return out;
    }

    // Lays the site out below the document root: the ports written in, each page in the encoding
    // the table gives it, the gzip_only folders as .gz files alone, the binary files sparse (each
    // beginning with a finding that only a reader of it would see), and the slow pages.
    QString deploySite() const
    {
        const QString from = fixture(QStringLiteral("rules"));
        const QJsonObject encode = m_table[QStringLiteral("encode")].toObject();
        for (QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories); it.hasNext();) {
            QString name = QDir(from).relativeFilePath(it.next());
            const QString text = QString::fromUtf8(sornex_test::readFile(it.filePath()))
                                     .replace(QStringLiteral("@PORT@"), QString::number(m_web.httpPort()))
                                     .replace(QStringLiteral("@PORT2@"), QString::number(m_web.secondHttpPort()));
            const QString encoding = encode[name].toString(QStringLiteral("UTF-8"));
            QByteArray bytes = text.toUtf8();
            if (encoding == QLatin1String("UTF-8 with BOM")) {
                bytes.prepend("\xEF\xBB\xBF");
            } else if (encoding != QLatin1String("UTF-8")) {
                QTextCodec* codec = QTextCodec::codecForName(encoding.toLatin1());
                QTextCodec::ConverterState state;
                if (codec)
                    bytes = codec->fromUnicode(text.constData(), text.size(), &state);
                if (!codec || state.invalidChars > 0)
                    return QStringLiteral("%1 is not all %2").arg(name, encoding);
            }
            for (const QJsonValue& prefix : m_table[QStringLiteral("gzip_only")].toArray()) {
                if ((QLatin1Char('/') + name).startsWith(prefix.toString())) {
                    QProcess gzip;
                    gzip.start(QStringLiteral("gzip"), {QStringLiteral("-c"), QStringLiteral("-n")});
                    gzip.write(bytes);
                    gzip.closeWriteChannel();
                    if (!gzip.waitForFinished(10000) || gzip.exitCode() != 0)
                        return QStringLiteral("gzip failed on ") + name;
                    bytes = gzip.readAllStandardOutput();
                    name += QStringLiteral(".gz");
                }
            }
            if (!m_web.writeDocument(name, bytes))
                return QStringLiteral("cannot write ") + name;
        }
        const QJsonObject binary = m_table[QStringLiteral("binary")].toObject();
        for (auto it = binary.begin(); it != binary.end(); ++it) {
            QFile file(m_web.documentRoot() + QLatin1Char('/') + it.key());
            if (!QDir().mkpath(QFileInfo(file).path()) || !file.open(QIODevice::WriteOnly) ||
                file.write("never.read." + QFileInfo(file).baseName().toUtf8() + "@rules.test") <= 0 ||
                !file.resize(qint64(it.value().toDouble())))
                return QStringLiteral("cannot write ") + it.key();
        }
        // Pages of 16 KB sent at 8 KB/s (nginx sends the first second's worth at once: about a second
        // each), which link to each other.
        const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet. ").repeated(600);
        QByteArray index = "<p>slow.index@slow.test</p>\n";
        for (int i = 0; i < kSlowPages; ++i) {
            const QByteArray n = QByteArray::number(i);
            index += "<a href=\"s" + n + ".html\">" + n + "</a>\n";
            if (!m_web.writeDocument(QStringLiteral("slow/s%1.html").arg(i),
                                     "<p>s" + n + "@slow.test <a href=\"s" + QByteArray::number((i + 1) % kSlowPages) +
                                         ".html\">next</a> <a href=\"index.html\">up</a></p>\n<p>" + filler + "</p>\n"))
                return QStringLiteral("cannot write the slow pages");
        }
        return m_web.writeDocument(QStringLiteral("slow/index.html"), index) ? QString()
                                                                             : QStringLiteral("cannot write slow/");
    }

    // The model's crawl of the site from seeds; options are the harvester's --robots and
    // --same-site, which the model takes alike.
    Model model(const QStringList& seeds, int depth, const QStringList& options = {}) const
    {
        QStringList origins;
        for (const QString& host : {QStringLiteral("127.0.0.1"), QStringLiteral("localhost")}) {
            for (quint16 port : {m_web.httpPort(), m_web.secondHttpPort()})
                origins << QStringLiteral("http://%1:%2").arg(host).arg(port);
        }
        return sornex_test::crawlModel(fixture(QStringLiteral("rules.json")), m_web.documentRoot(), origins, depth,
                                       kPattern, seeds, options);
    }

    int logLines() const { return sornex_test::accessLogLines(m_web); }

    // The requests logged since line `from` (see sornex_test::loggedRequests).
    QStringList requestsSince(int from, int atLeast = 0, QVector<qint64>* bytes = nullptr) const
    {
        return sornex_test::loggedRequests(m_web, from, atLeast, bytes);
    }

    // The beginning of the summary of a run that did what the model did.
    static QString summaryStart(const Model& m, int findings)
    {
        const auto count = [](int n, const char* one) {
            return QStringLiteral("%1 %2%3").arg(n).arg(QLatin1String(one)).arg(n == 1 ? "" : "s");
        };
        QStringList notes;
        if (m.failed() > 0)
            notes << QStringLiteral("%1 failed").arg(m.failed());
        if (m.dropped > 0)
            notes << QStringLiteral("%1 not text").arg(m.dropped);
        if (m.kept > 0)
            notes << QStringLiteral("%1 kept out by robots.txt").arg(m.kept);
        return QStringLiteral("completed: %1%2, %3, queue 0, ")
            .arg(count(m.pages.size(), "page"))
            .arg(notes.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(notes.join(QStringLiteral(", "))))
            .arg(count(findings, "new finding"));
    }
    static QString lastLine(const QByteArray& err)
    {
        const QStringList lines = QString::fromUtf8(err).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return lines.isEmpty() ? QString() : lines.last();
    }

    // A crawl of the slow pages in a new store, stopped by signo once a few pages are served.
    bool interruptSlowCrawl(Harvester& h, const QString& store, int signo, const QStringList& extra = {})
    {
        const int before = int(m_web.accessLog().count(QStringLiteral("GET /slow/s")));
        if (!h.start(QStringList{QStringLiteral("--web"), QStringLiteral("-q"), QStringLiteral("-w"),
                                 QString::number(kWorkers), QStringLiteral("-d"), QStringLiteral("3"),
                                 QStringLiteral("-p"), kPattern, QStringLiteral("-s"), store, slowIndex()} +
                     extra))
            return false;
        if (!sornex_test::waitUntil(
                [&] { return m_web.accessLog().count(QStringLiteral("GET /slow/s")) >= before + 5; }, 30000))
            return false;
        h.signal(signo);
        return h.finish(60000);
    }

    // Runs the task in store again without lines; true when it ended with status 0.
    static bool resume(const QString& store, QString* report)
    {
        Harvester h(QFileInfo(store).path());
        if (!h.start({QStringLiteral("--web"), QStringLiteral("-q"), QStringLiteral("-s"), store}) || !h.finish())
            return false;
        *report = h.report();
        return h.exited(0);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        QVERIFY(sornex_test::havePython());
        sornex::set_trace_sink([](std::string_view) {});
        m_table = QJsonDocument::fromJson(sornex_test::readFile(fixture(QStringLiteral("rules.json")))).object();
        QVERIFY(!m_table.isEmpty());
        m_web.enableSecondHttpPort();
        m_web.logHostNames();
        for (const QString& block : locations())
            m_web.addLocation(block);
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        const QString failure = deploySite();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
    }

    // A crawl from the site's root: nginx is asked for exactly the addresses the model predicts,
    // each once; the store holds the model's findings with their pages and depths; standard output
    // holds each new finding once; the summary counts the pages, the failed ones and those that
    // were not text; the exports hold the stored findings.
    void crawlMatchesModel_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<QStringList>("options"); // for the harvester and the model alike
        QTest::newRow("depth 3") << 3 << QStringList{};
        QTest::newRow("depth 2") << 2 << QStringList{};
        QTest::newRow("robots") << 3 << QStringList{QStringLiteral("--robots")};
        QTest::newRow("same site") << 3 << QStringList{QStringLiteral("--same-site")};
    }
    void crawlMatchesModel()
    {
        QFETCH(int, depth);
        QFETCH(QStringList, options);
        const Model expected = model({root()}, depth, options);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("site.mydata"));
        const QStringList exports{dir.filePath(QStringLiteral("found.csv")),
                                  dir.filePath(QStringLiteral("found.jsonl")),
                                  dir.filePath(QStringLiteral("found.xls"))};
        const int from = logLines();
        Harvester h(dir.path());
        QVERIFY(h.start(QStringList{QStringLiteral("--web"), QStringLiteral("-s"), store, QStringLiteral("-p"),
                                    kPattern, QStringLiteral("-d"), QString::number(depth), QStringLiteral("-w"),
                                    QString::number(kWorkers), QStringLiteral("-o"), exports[0], QStringLiteral("-o"),
                                    exports[1], QStringLiteral("-o"), exports[2]} +
                        options + QStringList{root()}));
        QVERIFY(h.finish());
        QVERIFY2(h.exited(0), qPrintable(h.report()));

        const QString requests = requestsDiffer(requestsSince(from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(store);
        const QString findings = findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        QVERIFY2(withoutDepth(sornex_test::printedFindings(h.out())) == withoutDepth(stored),
                 qPrintable(describe(sornex_test::printedFindings(h.out()))));
        const QString summary = summaryStart(expected, stored.size());
        QVERIFY2(lastLine(h.err()).startsWith(summary), qPrintable(summary + QStringLiteral("...\n") + h.err()));

        // The exports: CSV and JSON lines read by Python, the workbook by xlrd.
        QJsonArray rows{QJsonArray{QStringLiteral("Data"), QStringLiteral("Url"), QStringLiteral("Keyword")}};
        QJsonArray lines;
        for (const Finding& f : stored) {
            rows.append(QJsonArray{f.data, f.url, f.kwd});
            lines.append(QJsonObject{{QStringLiteral("data"), f.data},
                                     {QStringLiteral("url"), f.url},
                                     {QStringLiteral("kwd"), f.kwd},
                                     {QStringLiteral("depth"), f.depth}});
        }
        QCOMPARE(readBack(exports[0]), rows);
        QCOMPARE(readBack(exports[1]), lines);
        const sornex_test::XlsReadback book = sornex_test::readXls(exports[2]);
        QVERIFY2(book.ok(), qPrintable(book.report()));
        const QString differs = sornex_test::sheetsDiffer(
            book,
            QJsonArray{QJsonObject{{QStringLiteral("name"), QStringLiteral("sheet")}, {QStringLiteral("rows"), rows}}});
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
    }

    // Pages as servers send them, each the only line of a task of depth 1: declared in a charset
    // by the Content-Type or a <meta>, both (the header wins), with a byte-order mark (which wins
    // over both), gzip-compressed with no other copy, or 50 MB of binary, which is given up after
    // its headers and counted as not text. The findings are the text the site's author wrote
    // (in UTF-8 in the fixture) and what the model decodes.
    void pagesAsServersSendThem_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QStringList>("findings");
        QTest::newRow("ISO-8859-1 header")
            << "/enc/latin1-header.html" << QStringList{"josé.núñez@café.example", "šárka@škoda.example"};
        QTest::newRow("ISO-8859-1 meta") << "/enc/latin1-meta.html"
                                         << QStringList{"zoë.ångström@latin.example", "œuvre.žák@latin.example"};
        QTest::newRow("windows-1252 header")
            << "/enc/cp1252-header.html" << QStringList{"ÿves.œdipe@cp.example", "Žižka.Ÿ@cp.example"};
        QTest::newRow("windows-1252 meta") << "/enc/cp1252-meta.html" << QStringList{"françois.šerý@cp-meta.example"};
        QTest::newRow("Shift_JIS header") << "/enc/sjis-header.html" << QStringList{"山田.太郎@例え.jp"};
        QTest::newRow("Shift_JIS meta") << "/enc/sjis-meta.html" << QStringList{"さくら.ハナコ@日本.jp"};
        QTest::newRow("header over meta") << "/enc/header-wins.html" << QStringList{"東京.駅@header.jp"};
        QTest::newRow("byte-order mark first") << "/enc/bom-wins.html" << QStringList{"ünï.çødé@bom.example"};
        QTest::newRow("gzip only") << "/gz/page.html" << QStringList{"gzipped@rules.test"};
        QTest::newRow("50 MB binary") << "/files/big.bin" << QStringList{};
    }
    void pagesAsServersSendThem()
    {
        QFETCH(QString, path);
        QFETCH(QStringList, findings);
        const Model expected = model({m_web.url(path)}, 1);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("page.mydata"));
        const int from = logLines();
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("-s"), store, QStringLiteral("-p"), kPattern,
                         QStringLiteral("-d"), QStringLiteral("1"), m_web.url(path)}));
        QVERIFY(h.finish());
        QVERIFY2(h.exited(0), qPrintable(h.report()));

        QStringList stored;
        for (const Finding& f : storedFindings(store))
            stored << f.data;
        QCOMPARE(stored, findings);
        QStringList modelled;
        for (const QJsonValue& f : expected.pages[m_web.url(path)][QStringLiteral("findings")].toArray())
            modelled << f.toString();
        QCOMPARE(stored, modelled);
        const QString summary = summaryStart(expected, stored.size());
        QVERIFY2(lastLine(h.err()).startsWith(summary), qPrintable(summary + QStringLiteral("...\n") + h.err()));
        // Read no further than the headers: what nginx got out before the harvester hung up.
        QVector<qint64> bytes;
        QCOMPARE(requestsSince(from, 1, &bytes), expected.requests);
        QVERIFY2(bytes.value(0) < kBinaryBytesSentAtMost, qPrintable(QString::number(bytes.value(0))));
    }

    // SIGINT in the middle of a crawl of slow pages, then a run without lines: the transfers under
    // way are cut off and their pages kept queued, so every address is requested once over both
    // runs except those cut off (a worker's page at most), which are requested once more; and the
    // findings are the model's.
    void interruptThenResume()
    {
        const Model expected = model({slowIndex()}, 3);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("slow.mydata"));
        const int from = logLines();
        Harvester h(dir.path());
        QVERIFY(interruptSlowCrawl(h, store, SIGINT));
        QVERIFY2(h.exited(130), qPrintable(h.report()));
        QVERIFY(queued(store) > 0);
        QString report;
        QVERIFY2(resume(store, &report), qPrintable(report));

        QVector<qint64> bytes;
        const QStringList requests = requestsSince(from, expected.requests.size(), &bytes);
        std::map<QString, QVector<qint64>> sent;
        for (int i = 0; i < requests.size(); ++i)
            sent[requests[i]] << bytes.value(i);
        int again = 0;
        for (const QString& r : expected.requests) {
            const QVector<qint64> each = sent[r];
            QVERIFY2(each.size() == 1 || each.size() == 2,
                     qPrintable(QStringLiteral("%1 times: %2").arg(each.size()).arg(r)));
            again += int(each.size()) - 1;
            sent.erase(r);
        }
        QVERIFY2(sent.empty(), qPrintable(sent.empty() ? QString() : sent.begin()->first));
        QVERIFY2(again <= kWorkers, qPrintable(QString::number(again)));
        const QString findings = findingsDiffer(storedFindings(store), expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
    }

    // SIGKILL in the middle of a crawl, then a run without lines: the store is sound, nothing
    // committed is lost, and every address is requested once over both runs except the pages in
    // hand at the kill (one a worker at most), which are requested again.
    void killThenResume()
    {
        const Model expected = model({slowIndex()}, 3);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("killed.mydata"));
        const int from = logLines();
        Harvester h(dir.path());
        QVERIFY(interruptSlowCrawl(h, store, SIGKILL));
        QCOMPARE(sqlite3(store, QStringLiteral("PRAGMA integrity_check;")), QStringLiteral("ok"));
        const QVector<Finding> atKill = storedFindings(store);
        QVERIFY(!atKill.isEmpty());
        QVERIFY(queued(store) > 0);
        QString report;
        QVERIFY2(resume(store, &report), qPrintable(report));

        const QVector<Finding> after = storedFindings(store);
        for (const Finding& f : atKill)
            QVERIFY2(after.contains(f), qPrintable(describe({f})));
        const QString findings = findingsDiffer(after, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        std::map<QString, int> count;
        for (const QString& r : requestsSince(from, expected.requests.size()))
            ++count[r];
        int again = 0;
        for (const QString& r : expected.requests) {
            QVERIFY2(count[r] == 1 || count[r] == 2, qPrintable(QStringLiteral("%1 times: %2").arg(count[r]).arg(r)));
            again += count[r] - 1;
            count.erase(r);
        }
        QVERIFY2(count.empty(), qPrintable(count.empty() ? QString() : count.begin()->first));
        QVERIFY2(again <= kWorkers, qPrintable(QString::number(again)));
    }

    // --max-pages: the run requests exactly that many pages and leaves the rest queued; runs
    // without lines go on until the task is done, each address requested once in all.
    void maxPagesThenResume()
    {
        const Model expected = model({slowIndex()}, 3);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("limited.mydata"));
        const int from = logLines();
        Harvester h(dir.path());
        QVERIFY(
            h.start({QStringLiteral("--web"), QStringLiteral("-q"), QStringLiteral("-w"), QString::number(kWorkers),
                     QStringLiteral("-d"), QStringLiteral("3"), QStringLiteral("-p"), kPattern,
                     QStringLiteral("--max-pages"), QStringLiteral("5"), QStringLiteral("-s"), store, slowIndex()}));
        QVERIFY(h.finish());
        // Work is left: the status says so.
        QVERIFY2(h.exited(4), qPrintable(h.report()));
        QCOMPARE(requestsSince(from, 5).size(), 5);
        QVERIFY(queued(store) > 0);
        for (int run = 0; queued(store) > 0; ++run) {
            QVERIFY2(run < expected.requests.size(), "the resumes make no progress");
            QString report;
            QVERIFY2(resume(store, &report), qPrintable(report));
        }
        const QString requests = requestsDiffer(requestsSince(from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QString findings = findingsDiffer(storedFindings(store), expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
    }

    // Each kind of task refuses the other's store: status 2, one line, the file unchanged to the
    // byte, nothing else written beside it, nothing requested.
    void otherKindOfStoreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QStringList>("args");
        const QString url = m_web.url(QStringLiteral("/index.html"));
        QTest::newRow("window store, --web") << "window" << QStringList{"--web", url};
        QTest::newRow("web store, resumed without --web") << "web" << QStringList{};
        QTest::newRow("web store, a line without --web") << "web" << QStringList{url};
    }
    void otherKindOfStoreRefused()
    {
        QFETCH(QString, kind);
        QFETCH(QStringList, args);
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("task.mydata"));
        const std::string s = file.toStdString();
        if (kind == QLatin1String("window")) {
            crawl::WindowStore(s).seed(crawl::make_seeds(QStringLiteral("http://127.0.0.1:9/a"), QString()));
        } else {
            crawl::WebFileStore web(s);
            web.set_settings(crawl::task_settings_json(crawl::TaskSettings{}));
            web.seed({crawl::WebEntry{"http://127.0.0.1:9/a", "", 1}});
        }
        const QByteArray bytes = sornex_test::readFile(file);
        QVERIFY(!bytes.isEmpty());
        const auto entries = [&] {
            return QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden);
        };
        const QStringList before = entries();
        const int lines = logLines();

        Harvester h(dir.path());
        QVERIFY(h.start(QStringList{QStringLiteral("-s"), file} + args));
        QVERIFY(h.finish(20000));
        QVERIFY2(h.exited(2), qPrintable(h.report()));
        QVERIFY(h.out().isEmpty());
        QCOMPARE(int(h.err().count('\n')), 1);
        QVERIFY2(h.err().startsWith("sornex-harvest: "), h.err().constData());
        QCOMPARE(sornex_test::readFile(file), bytes);
        QVERIFY2(entries() == before, qPrintable(entries().join(QLatin1Char(' '))));
        QCOMPARE(logLines(), lines);
    }

    // A site made to slip past robots.txt: a redirect into a disallowed folder, paths that climb
    // into it with dots written as "%2e", and a redirect loop; and a page whose finding holds a
    // NUL character. Nothing disallowed is requested (nginx's log), each address of the loop once,
    // the pages kept out are counted, and the NUL is stored as U+FFFD.
    void politeOnEveryRequest()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("robots.txt"), "User-agent: *\nDisallow: /private/\n"));
        QVERIFY(web.writeDocument(QStringLiteral("index.html"),
                                  "<a href=/go>go</a> <a href=/pub/%2e%2e/private/b.html>b</a>\n"
                                  "<a href=/pub/.%2E/private/c.html>c</a> <a href=/loop1>loop</a>\n"
                                  "<a href=/open.html>open</a> <a href=/nul.txt>nul</a>\n"));
        for (const char* name : {"private/a.html", "private/b.html", "private/c.html"})
            QVERIFY(web.writeDocument(QString::fromLatin1(name), "<p>\nsecret@private.test\n</p>"));
        QVERIFY(web.writeDocument(QStringLiteral("open.html"), "<p>\nopen@site.test\n</p>"));
        QVERIFY(web.writeDocument(QStringLiteral("nul.txt"), QByteArray("ab\0cd@example.com\n", 18)));
        web.addLocation(QStringLiteral("location = /go { return 302 /private/a.html; }"));
        web.addLocation(QStringLiteral("location = /loop1 { return 302 /loop2; }"));
        web.addLocation(QStringLiteral("location = /loop2 { return 302 /loop1; }"));
        QVERIFY2(web.start(), qPrintable(web.error()));

        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("polite.mydata"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("--robots"), QStringLiteral("-s"), store,
                         QStringLiteral("-p"), QStringLiteral("\\S+@\\S+"), QStringLiteral("-d"), QStringLiteral("3"),
                         web.url(QStringLiteral("/index.html"))}));
        QVERIFY(h.finish(60000));
        QVERIFY2(h.exited(0), qPrintable(h.report()));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /nul.txt ")));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /loop2 ")));
        QTest::qWait(200);
        const QString log = web.accessLog();
        QVERIFY2(!log.contains(QStringLiteral("GET /private/")), qPrintable(log));
        QVERIFY2(!log.contains(QStringLiteral("%2e"), Qt::CaseInsensitive), qPrintable(log));
        for (const char* once : {"\"GET /robots.txt ", "\"GET /go ", "\"GET /loop1 ", "\"GET /loop2 "})
            QVERIFY2(web.countAccessLines(QString::fromLatin1(once)) == 1,
                     qPrintable(QString::fromLatin1(once) + QStringLiteral("\n") + log));
        QVERIFY2(lastLine(h.err()).contains(QStringLiteral("3 kept out by robots.txt")), h.err().constData());
        QStringList found;
        for (const Finding& f : storedFindings(store))
            found << f.data;
        found.sort();
        QCOMPARE(found, (QStringList{QStringLiteral("ab\uFFFDcd@example.com"), QStringLiteral("open@site.test")}));
    }

    // A site whose robots.txt answers 503 until it is mended: nothing of it is fetched meanwhile,
    // the rest of the task goes on, the run ends with its pages kept (status 4, the site named);
    // once robots.txt answers, a run without lines fetches them, after the robots.txt.
    void unreachableRobotsKeepPages()
    {
        NginxServer late;
        QVERIFY(late.writeDocument(QStringLiteral("robots.txt"), "User-agent: *\nDisallow: /no/\n"));
        QVERIFY(late.writeDocument(QStringLiteral("a.html"), "<p>\na@late.test\n</p> <a href=b.html>b</a>"));
        QVERIFY(late.writeDocument(QStringLiteral("b.html"), "<p>\nb@late.test\n</p>"));
        late.addLocation(QStringLiteral("location = /robots.txt { if (!-f $document_root/ready) { return 503; } }"));
        QVERIFY2(late.start(), qPrintable(late.error()));
        NginxServer early;
        QVERIFY(early.writeDocument(QStringLiteral("index.html"), "<p>\nfirst@early.test\n</p>"));
        QVERIFY2(early.start(), qPrintable(early.error()));
        QString origin = late.url(QString());

        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("late.mydata"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("--robots"), QStringLiteral("-s"), store,
                         QStringLiteral("-p"), kPattern, early.url(QStringLiteral("/index.html")),
                         late.url(QStringLiteral("/a.html"))}));
        QVERIFY(h.finish(60000));
        QVERIFY2(h.exited(4), qPrintable(h.report()));
        const QString err = QString::fromUtf8(h.err());
        QCOMPARE(err.count(QStringLiteral("the robots.txt of %1 cannot be read (HTTP status 503)").arg(origin)), 1);
        QVERIFY2(err.contains(QStringLiteral("1 page of %1 kept for the next run").arg(origin)), qPrintable(err));
        QVERIFY2(lastLine(h.err()).contains(QStringLiteral("queue 1 kept for the next run")), qPrintable(err));
        QVERIFY(late.waitForAccessLog(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 503")));
        QTest::qWait(200);
        QCOMPARE(late.countAccessLines(QStringLiteral("\"GET /robots.txt ")),
                 int(crawl::Politeness::tries_before_giving_up));
        QCOMPARE(late.countAccessLines(QStringLiteral(".html ")), 0);
        QCOMPARE(early.countAccessLines(QStringLiteral("\"GET /index.html ")), 1);
        QCOMPARE(queued(store), 1);

        QVERIFY(late.writeDocument(QStringLiteral("ready"), "1"));
        QString report;
        QVERIFY2(resume(store, &report), qPrintable(report));
        QVERIFY(late.waitForAccessLog(QStringLiteral("\"GET /b.html ")));
        const QStringList lines = late.accessLog().split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), int(crawl::Politeness::tries_before_giving_up) + 3);
        QVERIFY2(lines.at(lines.size() - 3).contains(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 200")),
                 qPrintable(lines.join(QLatin1Char('\n'))));
        QStringList found;
        for (const Finding& f : storedFindings(store))
            found << f.data;
        found.sort();
        QCOMPARE(found, (QStringList{QStringLiteral("a@late.test"), QStringLiteral("b@late.test"),
                                     QStringLiteral("first@early.test")}));
    }

    // A page that trickles for ever: the first SIGINT cuts its transfer off within the documented
    // bound and keeps it queued; once the server sends it whole, a run without lines completes.
    void interruptCutsSlowTransfer()
    {
        NginxServer slow;
        QVERIFY(slow.writeDocument(QStringLiteral("trickle.html"), QByteArray(3000, 'x') + "\nt@slow.test\n"));
        slow.addLocation(QStringLiteral("location = /trickle.html { set $limit_rate 1; "
                                        "if (-f $document_root/fast) { set $limit_rate 0; } }"));
        QVERIFY2(slow.start(), qPrintable(slow.error()));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("slow.mydata"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("-q"), QStringLiteral("-s"), store,
                         QStringLiteral("-p"), kPattern, slow.url(QStringLiteral("/trickle.html"))}));
        QTest::qWait(2500); // the page is under way
        QElapsedTimer clock;
        clock.start();
        h.signal(SIGINT);
        QVERIFY(h.finish(30000));
        // The bound, with room for a loaded machine: a transfer looks at the stop every second.
        QVERIFY2(clock.elapsed() < 2000 * harvest::kInterruptBound, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(h.exited(130), qPrintable(h.report()));
        QCOMPARE(queued(store), 1);
        QVERIFY(h.out().isEmpty());

        QVERIFY(slow.writeDocument(QStringLiteral("fast"), "1"));
        QString report;
        QVERIFY2(resume(store, &report), qPrintable(report));
        QCOMPARE(storedFindings(store).size(), 1);
        QCOMPARE(storedFindings(store).value(0).data, QStringLiteral("t@slow.test"));
    }

    // A site in windows-1252: the queries of its links are written in the page's encoding, as a
    // browser sends them (the path stays UTF-8), and a character that windows-1252 cannot hold
    // goes as its numeric character reference; nginx's log shows each request line.
    void legacyQueriesInPageEncoding()
    {
        NginxServer web;
        web.logHostNames();
        web.addLocation(QStringLiteral("location ^~ /cp/ { charset windows-1252; }"));
        // é is E9 and € 80 in windows-1252; Ω (U+03A9) is in none of its bytes.
        QVERIFY(web.writeDocument(QStringLiteral("cp/index.html"),
                                  "<p>caf\xE9 \x80</p><a href=\"q?q=\xE9&amp;r=\x80\">1</a>"
                                  "<a href=\"q?w=&#937;&amp;e=\xE9\">2</a><a href=\"caf\xE9.html?q=\xE9\">3</a>"));
        QVERIFY(web.writeDocument(QStringLiteral("cp/q"), "<p>q</p>"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("cp.mydata"));
        const int from = sornex_test::accessLogLines(web);
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("-w"), QStringLiteral("1"), QStringLiteral("-s"),
                         store, QStringLiteral("-d"), QStringLiteral("2"), web.url(QStringLiteral("/cp/index.html"))}));
        QVERIFY(h.finish());
        QVERIFY2(h.exited(0), qPrintable(h.report()));
        const QString origin = QStringLiteral("GET http://127.0.0.1:%1/cp/").arg(web.httpPort());
        QStringList requests = sornex_test::loggedRequests(web, from, 4);
        requests.sort();
        QCOMPARE(requests, (QStringList{origin + QStringLiteral("caf%C3%A9.html?q=%E9"),
                                        origin + QStringLiteral("index.html"), origin + QStringLiteral("q?q=%E9&r=%80"),
                                        origin + QStringLiteral("q?w=%26%23937%3B&e=%E9")}));
    }

    // A page with more links than a page may give: the first ones are queued, the rest dropped,
    // and the summary says so (the run stops after two pages, keeping the queue to count it).
    void linksCappedPerPage()
    {
        NginxServer web;
        const int links = int(crawl::max_links_per_page) + 10;
        QByteArray page;
        page.reserve(links * 24);
        for (int i = 0; i < links; ++i)
            page += "<a href=/l/" + QByteArray::number(i) + ">x</a>\n";
        QVERIFY(web.writeDocument(QStringLiteral("many.html"), page));
        QVERIFY2(web.start(), qPrintable(web.error()));
        QTemporaryDir dir;
        const QString store = dir.filePath(QStringLiteral("many.mydata"));
        Harvester h(dir.path());
        QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("-w"), QStringLiteral("1"),
                         QStringLiteral("--max-pages"), QStringLiteral("2"), QStringLiteral("-s"), store,
                         QStringLiteral("-d"), QStringLiteral("2"), web.url(QStringLiteral("/many.html"))}));
        QVERIFY(h.finish(120000));
        QVERIFY2(h.exited(4), qPrintable(h.report()));
        const QString last = lastLine(h.err());
        QVERIFY2(last.contains(QStringLiteral("1 with more than %1 links").arg(crawl::max_links_per_page)),
                 qPrintable(last));
        QCOMPARE(queued(store), int(crawl::max_links_per_page) - 1);
    }
};

QTEST_GUILESS_MAIN(TestWebTask)
#include "test_webtask.moc"
