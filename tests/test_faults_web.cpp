// Hostile and heavy input from the web, inside one whole task: each bad page (binary, endless,
// not UTF-8, a redirect loop, a redirect to a local file, an untrusted certificate, a server that
// stalls after its headers) fails alone with one error line while the task goes on; a 50 MB text
// page and a page of 100,000 links succeed; malformed redirect links on a search-result page are
// dropped one by one with a trace and the others kept. The two heavy pages are also fetched alone
// to measure the memory and time they take.

#include <random>

#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "app/mymainform.h"
#include "crawl/searchlinks.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "utils/extract/urlextract.h"

using namespace sornex_test;

namespace {

const char* const email = R"([a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+)";
constexpr qint64 big_page_bytes = 50 * 1000 * 1000;
constexpr int many_links = 100000;

QByteArray bigText()
{
    const QByteArray line = "The quick brown fox jumps over the lazy dog, 0123456789 times a day.\n";
    QByteArray text;
    text.reserve(int(big_page_bytes) + 256);
    text += "start@big.test\n";
    while (text.size() < big_page_bytes / 2)
        text += line;
    text += "middle@big.test\n";
    while (text.size() < big_page_bytes - 64)
        text += line;
    text += "end@big.test\n";
    return text;
}

QByteArray manyLinksPage(const NginxServer& web)
{
    QByteArray html = "<html><body><p>many@links.test</p>\n";
    const QByteArray base = web.url(QStringLiteral("/many/")).toUtf8();
    for (int i = 0; i < many_links; ++i)
        html += "<a href=\"" + base + QByteArray::number(i) + ".html\">" + QByteArray::number(i) + "</a>\n";
    return html + "</body></html>\n";
}

QByteArray percentEncoded(const QString& url)
{
    return QUrl::toPercentEncoding(url);
}

} // namespace

class TestFaultsWeb : public QObject
{
    Q_OBJECT

    TestCa m_ca;
    NginxServer m_web;
    NginxServer m_untrusted;
    EndlessServer m_endless;
    SilentServer m_stall{"HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 100\r\n\r\n<p>a@b.com"};

    QString url(const QString& path) const { return m_web.url(path); }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_ca.ok(), qPrintable(m_ca.error()));
        m_ca.trustForThisProcess();
        for (const char* v : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            qunsetenv(v);

        m_web.addLocation(QStringLiteral("location = /loop { return 302 /loop; }"));
        m_web.addLocation(QStringLiteral("location = /to-file { return 302 file:///etc/passwd; }"));
        m_web.addLocation(QStringLiteral("location /many/ { return 200 \"<p>leaf</p>\"; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        QVERIFY(m_untrusted.writeDocument(QStringLiteral("p.html"), "<p>untrusted@web.test</p>"));
        m_untrusted.enableHttps(m_ca.untrustedCertFile(), m_ca.untrustedKeyFile());
        QVERIFY2(m_untrusted.start(), qPrintable(m_untrusted.error()));
        QVERIFY(m_endless.start());
        QVERIFY(m_stall.start());

        std::mt19937 random(7);
        QByteArray binary(1 << 20, '\0');
        for (char& c : binary)
            c = char(random());
        binary[0] = '\x89';
        QVERIFY(m_web.writeDocument(QStringLiteral("bin.dat"), binary));
        QVERIFY(m_web.writeDocument(QStringLiteral("latin1.html"), "<p>caf\xe9 cr\xe8me x@latin.test</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("big.txt"), bigText()));
        QVERIFY(m_web.writeDocument(QStringLiteral("many.html"), manyLinksPage(m_web)));
        QVERIFY(m_web.writeDocument(QStringLiteral("hub.html"), "<p>hub@web.test</p><a href=\"" +
                                                                    url(QStringLiteral("/many.html")).toUtf8() +
                                                                    "\">x</a>"));
        for (const char* r : {"r1", "r2", "r3"}) {
            QVERIFY(m_web.writeDocument(QStringLiteral("results/%1.html").arg(QLatin1String(r)),
                                        "<p>" + QByteArray(r) + "@results.test</p>"));
        }

        // A result page as a search engine would serve it: redirect links that wrap their target,
        // three of them malformed, a link into the engine and a plain outside link.
        const QByteArray google = "http://www.google.com/url?sa=t&amp;url=";
        QByteArray results;
        results +=
            "<a href=\"" + google + percentEncoded(url(QStringLiteral("/results/r1.html"))) + "&amp;v=1\">1</a>\n";
        results += "<a href=\"http://www.google.com/url?sa=t&url=&v=1\">empty</a>\n";
        results += "<a href=\"https://google.com/url?xurl=1&yurl=2\">no field</a>\n";
        results += "<a href=\"" + google + percentEncoded(url(QStringLiteral("/results/r2.html"))) + "\">2</a>\n";
        results += "<a href=\"http://www.google.com/url?sa=t&amp;url=&amp;q=x\">empty again</a>\n";
        results += "<a href=\"http://www.google.com/url?url=https%3A%2F%2Fwww.google.com%2Fpolicies\">engine</a>\n";
        results += "<a href=\"https://support.google.com/websearch\">help</a>\n";
        results += "<a href=\"" + url(QStringLiteral("/results/r3.html")).toUtf8() + "\">3</a>\n";
        QVERIFY(m_web.writeDocument(QStringLiteral("google/search"), results));

        QByteArray index = "<html><body><p>index@web.test</p>\n";
        const QStringList targets = {url(QStringLiteral("/bin.dat")),
                                     QStringLiteral("http://127.0.0.1:%1/endless").arg(m_endless.port()),
                                     url(QStringLiteral("/latin1.html")),
                                     url(QStringLiteral("/loop")),
                                     url(QStringLiteral("/to-file")),
                                     m_untrusted.httpsUrl(QStringLiteral("/p.html")),
                                     QStringLiteral("http://127.0.0.1:%1/stall").arg(m_stall.port()),
                                     url(QStringLiteral("/big.txt")),
                                     url(QStringLiteral("/hub.html"))};
        for (const QString& t : targets)
            index += "<a href=\"" + t.toUtf8() + "\">x</a>\n";
        QVERIFY(m_web.writeDocument(QStringLiteral("index.html"), index + "</body></html>\n"));
    }

    // The two heavy pages alone, each through a fresh fetcher: what they cost in memory (growth of
    // the peak resident size) and time.
    void heavyPagesAlone_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<int>("findings");
        QTest::addColumn<int>("links");
        QTest::addColumn<qint64>("maxGrowthMiB");
        // The body is held once while it arrives (string growth can briefly hold it twice); the
        // links take a few dozen bytes each.
        QTest::newRow("50 MB text page") << "/big.txt" << 3 << 0 << qint64(200);
        QTest::newRow("100,000 links") << "/many.html" << 1 << many_links << qint64(120);
    }
    void heavyPagesAlone()
    {
        QFETCH(QString, path);
        QFETCH(int, findings);
        QFETCH(int, links);
        QFETCH(qint64, maxGrowthMiB);
        sornex::extract::Extractor extractor;
        const bool measured = resetPeakMemory();
        const qint64 before = currentMemoryKiB();
        QElapsedTimer timer;
        timer.start();
        const sornex::extract::ExtractResult r =
            crawl::extract_data_process_se_urls(extractor, url(path).toStdString(), email, {});
        const qint64 ms = timer.elapsed();
        const qint64 growth = (peakMemoryKiB() - before) / 1024;
        QCOMPARE(int(r.first.size()), findings);
        QCOMPARE(int(r.second.size()), links);
        qInfo("%s: %lld ms, peak resident size grew by %lld MiB", qPrintable(path), ms, growth);
        // A bound against hanging only; the speed itself is measured by the benchmarks. (Under
        // ThreadSanitizer every memmem() call checks the whole rest of the page, which makes the
        // link scan quadratic there.)
        QVERIFY2(ms < (sanitizedBuild() ? 1200000 : 120000), qPrintable(QString::number(ms)));
        if (measured && !sanitizedBuild())
            QVERIFY2(growth <= maxGrowthMiB, qPrintable(QStringLiteral("%1 MiB").arg(growth)));
    }

    void oneTaskOverHostilePages()
    {
        ScratchFiles files;
        storeInt(QStringLiteral("searchdepth"), 3);
        MyMainForm w;
        const QString searchPage = url(QStringLiteral("/google/search?q=faults"));
        w.ui->plainTextEdit_kwds->setPlainText(url(QStringLiteral("/index.html")) + QLatin1Char('\n') + searchPage);
        QByteArray out, err;
        {
            FdCapture errCapture(2);
            FdCapture outCapture(1);
            const bool ended = runTask(w);
            out = outCapture.finish();
            err = errCapture.finish();
            QVERIFY(ended);
        }
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        QCOMPARE(readJsonText(QStringLiteral("waitlist")), QStringLiteral("[]"));

        // Every good page gave its findings, the two heavy ones included.
        const std::set<QString> expected = {"index@web.test",  "start@big.test",  "middle@big.test",
                                            "end@big.test",    "hub@web.test",    "many@links.test",
                                            "r1@results.test", "r2@results.test", "r3@results.test"};
        QCOMPARE(datalistKeys(), expected);
        QCOMPARE(w.ui->tableWidget_result->rowCount(), int(expected.size()));

        // Each bad page failed once, with one error line of its own, and nothing else failed.
        QStringList errors = errorDescriptions(out);
        errors.sort();
        qInfo("error lines:\n  %s", qPrintable(errors.join(QStringLiteral("\n  "))));
        QCOMPARE(errors.size(), 7);
        const QStringList expectedErrors = {
            QStringLiteral("fetch failed: "), // the untrusted certificate (libcurl's wording follows)
            QStringLiteral("more than 30 redirects"),
            QStringLiteral("no data from the server for 10 seconds"),
            QStringLiteral("not fetched: the address file:///etc/passwd is neither http nor https"),
            QStringLiteral("the page is larger than 64 MiB"),
            QStringLiteral("the page is not valid UTF-8"),
            QStringLiteral("the page is not valid UTF-8")};
        for (int i = 0; i < errors.size(); ++i)
            QVERIFY2(errors.at(i).startsWith(expectedErrors.at(i)), qPrintable(errors.join(QLatin1Char('\n'))));
        QVERIFY2(errors.first().contains(QStringLiteral("certificate"), Qt::CaseInsensitive),
                 qPrintable(errors.first()));
        for (const QString& bad : {QStringLiteral("/bin.dat"), QStringLiteral("/endless"),
                                   QStringLiteral("/latin1.html"), QStringLiteral("/loop"), QStringLiteral("/to-file"),
                                   QStringLiteral("/p.html"), QStringLiteral("/stall")}) {
            QCOMPARE(linesWith(out, QStringLiteral(" extracting url: ")).filter(bad).size(), 1);
        }
        qInfo("endless body: %lld bytes sent", m_endless.bytesSent());
        // The endless body was cut off at the size limit, not read on and on.
        QVERIFY2(m_endless.bytesSent() < (qint64(64) << 20) + (qint64(16) << 20),
                 qPrintable(QString::number(m_endless.bytesSent())));

        // The three malformed redirect links were dropped, each with a trace; the two good ones and
        // the outside link were followed; the engine's own links were not.
        const QStringList traces =
            QString::fromUtf8(err).split(QLatin1Char('\n')).filter(QStringLiteral("redirect link"));
        QCOMPARE(traces.size(), 3);
        for (const QString& t : traces)
            QVERIFY2(t.startsWith(QStringLiteral("Traceback: extract_data_process_se_urls: ")), qPrintable(t));
        QVERIFY(traces.filter(QStringLiteral("url=&v=1")).size() == 1);
        QVERIFY(traces.filter(QStringLiteral("xurl=1")).size() == 1);
        QVERIFY(traces.filter(QStringLiteral("url=&amp;q=x")).size() == 1);
        QVERIFY(!out.contains("extracting url: https://support.google.com"));
        QVERIFY(!out.contains("extracting url: https://www.google.com"));
        const rapidjson::Document datalist = readValue(QStringLiteral("datalist"));
        QCOMPARE(datalist["r1@results.test"]["depth"].GetInt(), 2);
        QCOMPARE(QString::fromUtf8(datalist["r1@results.test"]["kwd"].GetString()), QString());

        // The links of the page with 100,000 links lay beyond the depth limit: none was fetched.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /many.html ")));
        QCOMPARE(m_web.countAccessLines(QStringLiteral("\"GET /many/")), 0);
    }
};

QTEST_MAIN(TestFaultsWeb)
#include "test_faults_web.moc"
