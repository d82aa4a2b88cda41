// Bad input from the user, each inside a whole task: a pattern the engine rejects, a pattern that
// backtracks without end on a crafted page, the empty pattern, proxy lines of every malformed
// shape, depth limits of 0 and below, a keyword box of 10,000 lines, and non-ASCII text in every
// input, page, path and output. The program must keep working: one error line per failed page, the
// other pages processed, and every task ending with "Completed".

#include <QDir>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/tableexport.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "support/xlsreadback.h"
#include "utils/extract/urlextract.h"
#include "utils/net/proxyentry.h"

using namespace sornex_test;

namespace {

QStringList requestsSince(const NginxServer& web, int lineBefore)
{
    return web.accessLog().split(QLatin1Char('\n')).mid(lineBefore).filter(QStringLiteral("\"GET "));
}

int logLines(const NginxServer& web)
{
    return web.accessLog().count(QLatin1Char('\n'));
}

// Whether the test runs the long variants (scripts/faults sets it).
bool fullRun()
{
    return qEnvironmentVariableIntValue("SORNEX_FAULTS_FULL") != 0;
}

} // namespace

class TestFaultsInput : public QObject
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
        m_web.addLocation(QStringLiteral("location = /kw { return 200 \"<p>kw@kw.test</p>\"; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        m_tree = writeSiteTree(m_web, QStringLiteral("t"), QStringLiteral("site.test"), 3, 3);
        for (int i = 0; i < 12; ++i) {
            QVERIFY(m_web.writeDocument(
                QStringLiteral("p/%1.html").arg(i),
                QStringLiteral("<p>p%1@pages.test xxy</p><a href=\"%2\">t</a>").arg(i).arg(m_tree.rootUrl).toUtf8()));
        }
        // A page on which (x+x+)+y backtracks without end: a long run of x, then no y where one
        // is needed.
        QVERIFY(m_web.writeDocument(QStringLiteral("crafted.html"), "<p>" + QByteArray(5000, 'x') + "!y</p>"));
    }

    // The pattern is handed to the workers untested: every page is fetched and then fails alone.
    void rejectedPattern()
    {
        ScratchFiles files;
        // The tree's root is typed (depth 1) and linked from the two pages (depth 2). A worker that
        // took a page of the tree by the longer way skips it when it comes again by the shorter
        // one; with a limit one deeper than the tree, both ways reach its last level.
        storeInt(QStringLiteral("searchdepth"), 4);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(
            QStringList{url(QStringLiteral("/p/0.html")), url(QStringLiteral("/p/1.html")), m_tree.rootUrl}.join(
                QLatin1Char('\n')));
        w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("([a-z"));
        const int before = logLines(m_web);
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        const QStringList errors = errorDescriptions(r.out);
        QCOMPARE(errors.size(), 3);
        for (const QString& e : errors)
            QVERIFY2(e.startsWith(QStringLiteral("invalid pattern: ")), qPrintable(e));
        // Each page was fetched once, and none of its links followed.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /t/0.html ")));
        QCOMPARE(requestsSince(m_web, before).size(), 3);
        QCOMPARE(datalistKeys(), std::set<QString>());
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        QVERIFY(w.ui->plainTextEdit_regularexpression->isEnabled());

        // With the pattern put right, the same window (and the same 20 workers) runs the next task.
        w.ui->radioButton_email->click();
        const TaskRun again = runCaptured(w);
        QVERIFY(again.ended);
        QCOMPARE(errorDescriptions(again.out), QStringList());
        std::set<QString> expected = m_tree.findingsDownTo(3); // the whole tree
        expected.insert({QStringLiteral("p0@pages.test"), QStringLiteral("p1@pages.test")});
        QCOMPARE(datalistKeys(), expected);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
    }

    // A pattern with nested quantifiers: on the crafted page the engine gives up at its match
    // limit, which fails that page alone; the other pages give their findings. The negative depth
    // limit keeps every link out of the queue.
    void backtrackingPatternAndNegativeDepth()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), -3);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(QStringList{
            url(QStringLiteral("/p/2.html")), url(QStringLiteral("/crafted.html")), url(QStringLiteral("/p/3.html"))}
                                                   .join(QLatin1Char('\n')));
        w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("(x+x+)+y"));
        const int before = logLines(m_web);
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        const QStringList errors = errorDescriptions(r.out);
        QCOMPARE(errors.size(), 1);
        QVERIFY2(errors.first().contains(QStringLiteral("match limit")), qPrintable(errors.first()));
        // The finding is the text of the one group.
        QCOMPARE(datalistKeys(), std::set<QString>{QStringLiteral("xx")});
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /p/3.html ")));
        QCOMPARE(requestsSince(m_web, before).size(), 3);
    }

    // "Custom" empties the pattern box: no findings at all, while links are still followed.
    void emptyPattern()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 2);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(m_tree.rootUrl);
        w.ui->radioButton_custom->click();
        QCOMPARE(w.ui->plainTextEdit_regularexpression->toPlainText(), QString());
        const int before = logLines(m_web);
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(errorDescriptions(r.out), QStringList());
        QCOMPARE(datalistKeys(), std::set<QString>());
        QCOMPARE(w.ui->tableWidget_result->rowCount(), 0);
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /t/0.2.html ")));
        QCOMPARE(requestsSince(m_web, before).size(), 4);
    }

    // Each malformed proxy line read alone: a SOCKS line without a usable host or port fails
    // after its console line, any other beginning means no proxy; nothing throws.
    void malformedProxyLines_data()
    {
        QTest::addColumn<QString>("line");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("console");
        QTest::addColumn<bool>("fails");
        using P = sornex::net::ProxyEntry;
        QTest::newRow("empty") << "" << int(P::None) << "" << false;
        QTest::newRow("scheme only, socks5") << "socks5://" << int(P::Socks5) << "Proxy socks5: ['']" << true;
        QTest::newRow("colon only") << "socks5://:" << int(P::Socks5) << "Proxy socks5: ['', '']" << true;
        QTest::newRow("no port") << "socks4://127.0.0.1" << int(P::Socks4) << "Proxy socks4: ['127.0.0.1']" << true;
        QTest::newRow("empty port") << "socks5://127.0.0.1:" << int(P::Socks5) << "Proxy socks5: ['127.0.0.1', '']"
                                    << true;
        QTest::newRow("letters for a port")
            << "socks5://127.0.0.1:abc" << int(P::Socks5) << "Proxy socks5: ['127.0.0.1', 'abc']" << true;
        QTest::newRow("negative port") << "socks5://127.0.0.1:-1" << int(P::Socks5)
                                       << "Proxy socks5: ['127.0.0.1', '-1']" << true;
        QTest::newRow("port 0") << "socks4://127.0.0.1:0" << int(P::Socks4) << "Proxy socks4: ['127.0.0.1', '0']"
                                << true;
        QTest::newRow("port 65536") << "socks5://127.0.0.1:65536" << int(P::Socks5)
                                    << "Proxy socks5: ['127.0.0.1', '65536']" << true;
        QTest::newRow("port of 30 digits")
            << "socks5://127.0.0.1:" + QString(30, QLatin1Char('9')) << int(P::Socks5)
            << "Proxy socks5: ['127.0.0.1', '" + QString(30, QLatin1Char('9')) + "']" << true;
        QTest::newRow("no host") << "socks5://:1080" << int(P::Socks5) << "Proxy socks5: ['', '1080']" << true;
        QTest::newRow("space in host") << "socks5://a b:1080" << int(P::Socks5) << "Proxy socks5: ['a b', '1080']"
                                       << true;
        QTest::newRow("user in host") << "socks5://u@h:1080" << int(P::Socks5) << "Proxy socks5: ['u@h', '1080']"
                                      << true;
        QTest::newRow("bracket") << "socks4://[::1" << int(P::Socks4) << "Proxy socks4: ['[', '', '1']" << true;
        QTest::newRow("capitals, no port")
            << "SOCKS5://127.0.0.1" << int(P::Socks5) << "Proxy socks5: ['127.0.0.1']" << true;
        QTest::newRow("non-ASCII port") << "socks5://127.0.0.1:８０" << int(P::Socks5)
                                        << "Proxy socks5: ['127.0.0.1', '８０']" << true;
        QTest::newRow("http, nothing after") << "http://" << int(P::Http) << "Proxy http: " << false;
        QTest::newRow("https, bracket") << "https://[" << int(P::Https) << "Proxy https: [" << false;
        QTest::newRow("http, credentials only") << "http://user:pw@" << int(P::Http) << "Proxy http: user:pw@" << false;
        QTest::newRow("http, non-ASCII host")
            << "HTTP://Пример.РФ:80" << int(P::Http) << "Proxy http: пример.рф:80" << false;
        QTest::newRow("other scheme") << "ftp://127.0.0.1:21" << int(P::None) << "" << false;
        QTest::newRow("socks5h") << "socks5h://127.0.0.1:1080" << int(P::None) << "" << false;
        QTest::newRow("no scheme") << "127.0.0.1:8080" << int(P::None) << "" << false;
        QTest::newRow("emoji") << "🙂://🙂:🙂" << int(P::None) << "" << false;
        QTest::newRow("10,000 characters")
            << "socks5://" + QString(10000, QLatin1Char('h')) + ":1" << int(P::Socks5)
            << "Proxy socks5: ['" + QString(10000, QLatin1Char('h')) + "', '1']" << false;
    }
    void malformedProxyLines()
    {
        QFETCH(QString, line);
        QFETCH(int, kind);
        QFETCH(QString, console);
        QFETCH(bool, fails);
        const sornex::net::ProxyEntry p = sornex::net::read_proxy_entry(line.toStdString());
        QCOMPARE(int(p.kind), kind);
        QCOMPARE(QString::fromStdString(p.console_line), console);
        QCOMPARE(!p.error.empty(), fails);
    }

    // A task with every malformed line in the proxy list and the depth limit 0: each page either
    // fails alone with one error line or is fetched directly; only the typed pages are fetched.
    void malformedProxiesInATaskWithDepthZero()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 0);
        const QString closed = QString::number(freePort());
        const QStringList lines = {QStringLiteral("socks5://"),
                                   QStringLiteral("socks5://:"),
                                   QStringLiteral("socks4://127.0.0.1"),
                                   QStringLiteral("socks5://127.0.0.1:abc"),
                                   QStringLiteral("socks5://127.0.0.1:65536"),
                                   QStringLiteral("socks5://:1080"),
                                   QStringLiteral("socks4://[::1"),
                                   QStringLiteral("SOCKS5://127.0.0.1"),
                                   QStringLiteral("socks5://127.0.0.1:") + closed,
                                   QStringLiteral("http://"),
                                   QStringLiteral("http://:"),
                                   QStringLiteral("https://["),
                                   QStringLiteral("http://user:pw@"),
                                   QStringLiteral("http://127.0.0.1:99999"),
                                   QStringLiteral("http://127.0.0.1:") + closed,
                                   QStringLiteral("https://[::1]:") + closed,
                                   QStringLiteral("http://127.0.0.1:") + closed + QStringLiteral("\t"),
                                   QStringLiteral("ftp://127.0.0.1:21"),
                                   QStringLiteral("127.0.0.1:8080"),
                                   QStringLiteral("socks5h://127.0.0.1:1080"),
                                   QStringLiteral("\"  http://127.0.0.1:") + closed + QStringLiteral("  \""),
                                   QStringLiteral("   "),
                                   QString()};
        storeText(QStringLiteral("proxies"), lines.join(QLatin1Char('\n')));
        MyMainForm w;
        QStringList pages;
        for (int i = 0; i < 12; ++i)
            pages << url(QStringLiteral("/p/%1.html").arg(i));
        w.ui->plainTextEdit_kwds->setPlainText(pages.join(QLatin1Char('\n')));
        const int before = logLines(m_web);
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        for (const QString& page : pages)
            QCOMPARE(linesWith(r.out, QStringLiteral(" extracting url: ") + page).size(), 1);
        QTest::qWait(500); // nginx writes its log after answering
        const QStringList served = requestsSince(m_web, before);
        const QStringList errors = errorDescriptions(r.out);
        qInfo("%d pages fetched directly, %d failed through their proxy line:\n  %s", int(served.size()),
              int(errors.size()), qPrintable(errors.join(QStringLiteral("\n  "))));
        QCOMPARE(int(served.size() + errors.size()), 12);
        for (const QString& s : served)
            QVERIFY2(s.contains(QStringLiteral("\"GET /p/")), qPrintable(s)); // no link followed
        // Every page that was served gave its finding.
        QCOMPARE(int(datalistKeys().size()), int(served.size()));
    }

    // 10,000 keyword lines become 10,000 queue entries, taken first in, first out; Stop ends the
    // task at once. (SORNEX_FAULTS_FULL=1: the whole queue is worked off instead.)
    void tenThousandKeywordLines()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 1);
        storeText(QStringLiteral("search_engines"), url(QStringLiteral("/kw?q={keyword}")));
        QStringList lines;
        for (int i = 0; i < 10000; ++i) {
            switch (i % 4) {
            case 0:
                lines << QStringLiteral("keyword %1").arg(i);
                break;
            case 1:
                lines << QStringLiteral("ключ %1 🙂").arg(i);
                break;
            case 2:
                lines << QStringLiteral("  \"quoted %1\"  ").arg(i);
                break;
            default:
                lines << QStringLiteral("a+b/c?d=%1&e").arg(i);
                break;
            }
        }
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(lines.join(QLatin1Char('\n')));
        const int before = logLines(m_web);
        QByteArray out;
        bool started = false, stopAsked = false, ended = false;
        double seconds = 0;
        {
            // Checked only after the capture has ended, so that a failure message is not captured.
            FdCapture capture(1);
            QElapsedTimer timer;
            timer.start();
            QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
            started = w.runningWorkers() > 0;
            if (fullRun()) {
                ended = waitUntil([&] { return w.runningWorkers() == 0; }, 3000000);
                seconds = double(timer.elapsed()) / 1000.0;
            } else {
                // Every step rewrites the whole stored queue, which is slow under the sanitizers.
                waitUntil([&] { return m_web.countAccessLines(QStringLiteral("\"GET /kw?")) >= 100; }, 300000);
                auto seen = answerNextMessageBox(QMessageBox::Yes);
                QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
                stopAsked = seen->shown;
                ended = waitUntil([&] { return w.runningWorkers() == 0; }, 300000);
            }
            out = capture.finish();
        }
        QVERIFY(started);
        QVERIFY(fullRun() || stopAsked);
        QVERIFY(ended);
        if (fullRun())
            qInfo("10,000 entries worked off in %.0f s", seconds);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(readJsonText(QStringLiteral("waitlist")), QStringLiteral("[]"));
        QCOMPARE(datalistKeys(), std::set<QString>{QStringLiteral("kw@kw.test")});
        QCOMPARE(errorDescriptions(out), QStringList());

        // The entries were taken from the front: what was fetched is the first lines, each once
        // (a stopping worker drops the one entry it took last).
        QTest::qWait(500);
        const QStringList served = requestsSince(m_web, before);
        const int fetched = linesWith(out, QStringLiteral(" extracting url: ")).size();
        QCOMPARE(int(served.size()), fetched);
        std::set<int> seenLines;
        for (const QString& s : served) {
            const QString query = s.section(QStringLiteral("GET /kw?q="), 1).section(QLatin1Char(' '), 0, 0);
            const QString keyword = QUrl::fromPercentEncoding(query.toUtf8());
            const int index = int(lines.indexOf(keyword));
            const int quoted = int(lines.indexOf(QStringLiteral("  \"%1\"  ").arg(keyword)));
            const int at = index >= 0 ? index : quoted;
            QVERIFY2(at >= 0, qPrintable(keyword));
            QVERIFY2(seenLines.insert(at).second, qPrintable(keyword));
            QVERIFY2(at < fetched + 20,
                     qPrintable(QStringLiteral("line %1 fetched among the first %2").arg(at).arg(fetched)));
        }
        qInfo("%d of 10,000 entries fetched", fetched);
        if (fullRun())
            QCOMPARE(fetched, 10000);
    }

    // Stop pressed before the workers have begun to run (they are held at their first step): the
    // request must not be lost, so each worker drops the one entry it takes and ends.
    void stopBeforeTheWorkersRun()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 1);
        QStringList urls;
        for (int i = 0; i < 200; ++i)
            urls << url(QStringLiteral("/p/%1.html?early=%2").arg(i % 12).arg(i));
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(urls.join(QLatin1Char('\n')));
        const int before = logLines(m_web);
        QByteArray out;
        bool asked = false, ended = false;
        {
            FdCapture capture(1);
            {
                // Every worker begins by taking the shared mutex; holding it keeps them all there.
                std::unique_lock<std::mutex> hold(w.lock);
                QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
                auto seen = answerNextMessageBox(QMessageBox::Yes);
                QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
                asked = seen->shown;
            }
            ended = waitUntil([&] { return w.runningWorkers() == 0; }, 120000);
            out = capture.finish();
        }
        QVERIFY(asked);
        QVERIFY(ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(int(linesWith(out, QStringLiteral(" extracting url: ")).size()), 0);
        QTest::qWait(300);
        QCOMPARE(requestsSince(m_web, before).size(), 0);
        QCOMPARE(readJsonText(QStringLiteral("waitlist")), QStringLiteral("[]"));
    }

    // Non-ASCII text in the folder of both files, the keyword, the typed address, the search
    // template, the pattern, the black list, the pages, their addresses and links, the stored
    // values and the exported workbook.
    void nonAsciiEverywhere()
    {
        QTemporaryDir base;
        const QString folder = base.filePath(QStringLiteral("данные 数据 🙂"));
        QVERIFY(QDir().mkpath(folder));
        const QString savedStore = sornex::l_cfg, savedSettings = sornex::g_cfg;
        sornex::l_cfg = folder + QStringLiteral("/mydata");
        sornex::g_cfg = folder + QStringLiteral("/Sornex_config.json");
        struct Restore
        {
            QString store, settings;
            ~Restore()
            {
                sornex::l_cfg = store;
                sornex::g_cfg = settings;
            }
        } restore{savedStore, savedSettings};

        const QByteArray other = url(QStringLiteral("/")).toUtf8();
        QVERIFY(m_web.writeDocument(QStringLiteral("поиск"),
                                    "<p>Найдено: иван@пример.рф, ПЁТР@ПРИМЕР.РФ, 李@例子.中国, "
                                    "кто@плохо.рф 🙂</p>\n"
                                    "<a href=\"" +
                                        other +
                                        "статья.html\">1</a>"
                                        "<a href=\"" +
                                        other +
                                        "%E9%A1%B5%E9%9D%A2.html\">2</a>"
                                        "<a href=\"HTTP://127.0.0.1:" +
                                        QByteArray::number(m_web.httpPort()) + "/ДРУГАЯ.html\">3</a>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("статья.html"), "<p>анна@пример.рф</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("页面.html"), "<p>王@例子.中国</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("другая.html"), "<p>ölçü@örnek.tr</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("Страница.html"), "<p>Ωμέγα@παράδειγμα.ελ</p>"));

        storeInt(QStringLiteral("searchdepth"), 2);
        storeText(QStringLiteral("search_engines"), url(QStringLiteral("/ПОИСК?q={keyword}")));
        storeText(QStringLiteral("blacklist"), QStringLiteral("*@ПЛОХО.РФ\n*.png"));
        MyMainForm w;
        const QString keyword = QStringLiteral("Иван Петров 北京 🙂");
        const QString typed = url(QStringLiteral("/Страница.html"));
        w.ui->plainTextEdit_kwds->setPlainText(keyword + QLatin1Char('\n') + typed);
        w.ui->plainTextEdit_regularexpression->setPlainText(QStringLiteral("[\\w.+-]+@[\\w-]+\\.\\w+"));
        const TaskRun r = runCaptured(w);
        QVERIFY(r.ended);
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(errorDescriptions(r.out), QStringList());
        QVERIFY2(r.out.contains("blacklist matched. кто@плохо.рф->['*@ПЛОХО.РФ', '*.png']"), r.out.constData());

        const std::set<QString> expected = {"иван@пример.рф", "ПЁТР@ПРИМЕР.РФ", "李@例子.中国",       "анна@пример.рф",
                                            "王@例子.中国",   "ölçü@örnek.tr",  "Ωμέγα@παράδειγμα.ελ"};
        QCOMPARE(datalistKeys(), expected);
        const rapidjson::Document datalist = readValue(QStringLiteral("datalist"));
        const auto kwdOf = [&](const char* finding) { return QString::fromUtf8(datalist[finding]["kwd"].GetString()); };
        QCOMPARE(kwdOf("иван@пример.рф"), keyword);
        QCOMPARE(kwdOf("王@例子.中国"), keyword);
        QCOMPARE(kwdOf("Ωμέγα@παράδειγμα.ελ"), QString());
        QCOMPARE(QString::fromUtf8(datalist["Ωμέγα@παράδειγμα.ελ"]["url"].GetString()), typed);
        // The stored text is pure ASCII.
        const QString raw =
            sqlite3Shell(sornex::l_cfg, QStringLiteral("select value from configuration where field='datalist';"));
        QVERIFY(!raw.isEmpty());
        for (QChar c : raw)
            QVERIFY2(c.unicode() < 0x80, qPrintable(raw));

        // The table goes out to a workbook in the same folder and comes back unchanged.
        QTableWidget* table = w.ui->tableWidget_result;
        QCOMPARE(table->rowCount(), int(expected.size()));
        const QString book = folder + QStringLiteral("/находки 🙂.xls");
        tableexport::export_table(*table, book);
        const XlsReadback back = readXls(book);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QJsonArray rows;
        rows.append(textRow({QStringLiteral("Data"), QStringLiteral("Url"), QStringLiteral("Keyword")}));
        for (int i = 0; i < table->rowCount(); ++i)
            rows.append(textRow({table->item(i, 0)->text(), table->item(i, 1)->text(), table->item(i, 2)->text()}));
        QJsonObject sheet{{QStringLiteral("name"), QStringLiteral("sheet")}, {QStringLiteral("rows"), rows}};
        QCOMPARE(sheetsDiffer(back, QJsonArray{sheet}), QString());

        // Closing keeps the keyword box and the pattern, and both read back unchanged.
        auto seen = answerNextMessageBox(QMessageBox::Yes);
        QVERIFY(w.close());
        QVERIFY(seen->shown);
        QCOMPARE(QString::fromUtf8(readValue(QStringLiteral("kwds")).GetString()), keyword + QLatin1Char('\n') + typed);
    }
};

QTEST_MAIN(TestFaultsInput)
#include "test_faults_input.moc"
