// The page fetcher against real servers on loopback: nginx over HTTP and HTTPS (test CA made with
// openssl), redirects, failures, silent servers, and the four kinds of proxy entry through real
// tinyproxy, stunnel and dante, each proven by the proxy's own log.

#include <atomic>
#include <cstdlib>
#include <thread>

#include <QtTest>

#include "crawl/searchlinks.h"
#include "support/capture.h"
#include "support/servers.h"
#include "utils/extract/urlextract.h"

using namespace sornex_test;
using sornex::extract::ExtractResult;
using sornex::extract::StringList;

namespace {

const char* const email_regex = R"([a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+)";
const char* const user_agent = "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_9_3) AppleWebKit/537.36 (KHTML, like "
                               "Gecko) Chrome/35.0.1916.47 Safari/537.36";

const char* const fixture_page = R"(<!DOCTYPE html>
<html>
<head><meta charset="utf-8"><title>Fixture</title>
<link rel="stylesheet" href="/css/site.css">
</head>
<body>
<p>Write to sales@example.com or support@example.org.</p>
<p>Again: sales@example.com</p>
<p>Not ours: John@Example.COM and marie.dupont@café.fr</p>
<img src="/img/logo@2x.png" alt="logo@2x.png">
<a href="https://www.example.net/Path/Page.html">Page</a>
<a href="//cdn.example.net/lib/">CDN</a>
<a href="/about/">About</a>
<a href='/contact'>Contact</a>
<a href="relative.html">Relative</a>
<a href="#top">Top</a>
<a href="mailto:sales@example.com">Mail</a>
<a HREF="/upper">Upper</a>
<a href="/about/">About again</a>
<a href="HTTP://WWW.EXAMPLE.NET/Other">Other</a>
<p>Ünïcödé text: 東京</p>
</body>
</html>
)";

QStringList q(const StringList& list)
{
    QStringList out;
    for (const std::string& x : list)
        out << QString::fromStdString(x);
    return out;
}

QStringList fixtureFindings()
{
    return {QStringLiteral("sales@example.com"), QStringLiteral("support@example.org"), QStringLiteral("logo@2x.png")};
}

QStringList fixtureLinks(const QString& host)
{
    return {
        QStringLiteral("http://%1/css/site.css").arg(host), QStringLiteral("https://www.example.net/path/page.html"),
        QStringLiteral("http://cdn.example.net/lib"),       QStringLiteral("http://%1/about").arg(host),
        QStringLiteral("http://%1/contact").arg(host),      QStringLiteral("http://www.example.net/other")};
}

struct Outcome
{
    bool ok = false;
    ExtractResult result;
    QString error;
    QByteArray console; // what the call wrote to standard output
    double seconds = 0;
};

Outcome run(const QString& url, const QStringList& proxies = QStringList(), const char* regex = email_regex,
            bool filter = false)
{
    StringList list;
    for (const QString& p : proxies)
        list.push_back(p.toStdString());
    Outcome o;
    QElapsedTimer timer;
    timer.start();
    FdCapture out(1);
    try {
        o.result = filter ? crawl::extract_data_process_se_urls(url.toStdString(), regex, list)
                          : sornex::extract::extract_data(url.toStdString(), regex, list);
        o.ok = true;
    } catch (const std::exception& e) {
        o.error = QString::fromUtf8(e.what());
    }
    o.console = out.finish();
    o.seconds = double(timer.elapsed()) / 1000.0;
    return o;
}

// Restores an environment variable when the test ends.
class EnvGuard
{
public:
    EnvGuard(const char* name, const QByteArray& value)
        : m_name(name), m_had(qEnvironmentVariableIsSet(name)), m_old(qgetenv(name))
    {
        qputenv(name, value);
    }
    ~EnvGuard()
    {
        if (m_had)
            qputenv(m_name, m_old);
        else
            qunsetenv(m_name);
    }

private:
    const char* m_name;
    bool m_had;
    QByteArray m_old;
};

} // namespace

class TestUrlextractNet : public QObject
{
    Q_OBJECT

    TestCa m_ca;
    NginxServer m_web; // HTTP and HTTPS, the fixture pages
    NginxServer m_hop; // HTTP only, redirects to m_web
    TinyproxyServer m_tinyproxy;
    DanteServer m_dante;
    std::unique_ptr<StunnelServer> m_stunnel; // TLS in front of tinyproxy

    QString webUrl(const QString& path) const { return m_web.url(path); }

private slots:
    void initTestCase()
    {
        QVERIFY2(m_ca.ok(), qPrintable(m_ca.error()));
        m_ca.trustForThisProcess();
        // Tests must not depend on proxy settings of the machine they run on.
        for (const char* v :
             {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"})
            qunsetenv(v);

        QVERIFY(m_web.writeDocument(QStringLiteral("fixture.html"), fixture_page));
        QVERIFY(m_web.writeDocument(QStringLiteral("latin1.html"), "<p>caf\xe9"
                                                                   " cr\xe8"
                                                                   "me br\xfb"
                                                                   "l\xe9"
                                                                   "e a@b.com</p>"));
        QVERIFY(m_web.writeDocument(QStringLiteral("binary.bin"), QByteArray(8 << 20, '\xff')));
        QVERIFY(m_web.writeDocument(
            QStringLiteral("google/search"),
            "<a href=\"http://www.google.com/url?sa=t&amp;url=http%3A%2F%2Fresult.example%2Fa&amp;v=1\">"
            "<a href=\"https://support.google.com/help\"><a href=\"https://result2.example/\">"
            "<p>found@result.example</p>"));
        {
            QFile big(m_web.documentRoot() + QStringLiteral("/big.txt"));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize((64 << 20) + 1)); // sparse: zero bytes, valid UTF-8
        }
        m_web.enableHttps(m_ca.certFile(), m_ca.keyFile());
        m_web.addLocation(QStringLiteral("location = /moved { return 301 /fixture.html; }"));
        m_web.addLocation(QStringLiteral("location = /loop { return 302 /loop; }"));
        m_web.addLocation(QStringLiteral("location = /error500 { return 500; }"));
        m_web.addLocation(QStringLiteral("location = /empty { return 204; }"));
        m_web.addLocation(QStringLiteral("location = /file-redirect { return 302 file:///etc/passwd; }"));
        m_web.addLocation(QStringLiteral("location = /ftp-redirect { return 302 ftp://127.0.0.1/x; }"));
        m_web.addLocation(QStringLiteral("location = /binary.bin { limit_rate 1m; }"));
        for (int i = 0; i < 30; ++i)
            m_web.addLocation(QStringLiteral("location = /chain/%1 { return 302 /chain/%2; }").arg(i).arg(i + 1));
        m_web.addLocation(QStringLiteral("location = /chain/30 { return 302 /fixture.html; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));

        m_hop.addLocation(QStringLiteral("location = /to-https { return 302 %1; }")
                              .arg(m_web.httpsUrl(QStringLiteral("/fixture.html"), QStringLiteral("localhost"))));
        QVERIFY2(m_hop.start(), qPrintable(m_hop.error()));

        QVERIFY2(m_tinyproxy.start(), qPrintable(m_tinyproxy.error()));
        QVERIFY2(m_dante.start(), qPrintable(m_dante.error()));
        m_stunnel = std::make_unique<StunnelServer>(m_tinyproxy.port(), m_ca.certFile(), m_ca.keyFile());
        QVERIFY2(m_stunnel->start(), qPrintable(m_stunnel->error()));
    }

    // ---- pages -------------------------------------------------------------------------------

    void fixturePage_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("host");
        QTest::newRow("http 127.0.0.1") << false << "127.0.0.1";
        QTest::newRow("https localhost") << true << "localhost";
        QTest::newRow("https 127.0.0.1") << true << "127.0.0.1";
    }
    void fixturePage()
    {
        QFETCH(bool, https);
        QFETCH(QString, host);
        const QString url = https ? m_web.httpsUrl(QStringLiteral("/fixture.html"), host)
                                  : m_web.url(QStringLiteral("/fixture.html"), host);
        const Outcome o = run(url);
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QCOMPARE(q(o.result.second), fixtureLinks(host));
        QVERIFY(o.console.isEmpty()); // no proxy, no line
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /fixture.html HTTP/")));
        QVERIFY(m_web.accessLog().contains(QStringLiteral("\"%1\"").arg(QLatin1String(user_agent))));
    }

    void redirectIsFollowed()
    {
        const Outcome o = run(webUrl(QStringLiteral("/moved")));
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QCOMPARE(q(o.result.second), fixtureLinks(QStringLiteral("127.0.0.1")));
    }

    void redirectAcrossServersAndSchemes()
    {
        // Links made absolute use the host of the requested address, not the redirect target's.
        const Outcome o = run(m_hop.url(QStringLiteral("/to-https"), QStringLiteral("127.0.0.1")));
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.second), fixtureLinks(QStringLiteral("127.0.0.1")));
        QVERIFY(m_web.waitForAccessLog(QString::number(m_web.httpsPort()) + QStringLiteral(" \"GET /fixture.html")));
    }

    void thirtyRedirectsAreFollowed()
    {
        const Outcome o = run(webUrl(QStringLiteral("/chain/1")));
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
    }

    void failures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("error");
        QTest::newRow("31 redirects") << "/chain/0"
                                      << "more than 30 redirects";
        QTest::newRow("redirect loop") << "/loop"
                                       << "more than 30 redirects";
        QTest::newRow("404") << "/missing.html"
                             << "HTTP status 404";
        QTest::newRow("500") << "/error500"
                             << "HTTP status 500";
        QTest::newRow("not utf-8") << "/latin1.html"
                                   << "not valid UTF-8";
        QTest::newRow("redirect to a local file") << "/file-redirect"
                                                  << "neither http nor https";
        QTest::newRow("redirect to ftp") << "/ftp-redirect"
                                         << "neither http nor https";
        QTest::newRow("larger than 64 MiB") << "/big.txt"
                                            << "larger than 64 MiB";
    }
    void failures()
    {
        QFETCH(QString, path);
        QFETCH(QString, error);
        const Outcome o = run(webUrl(path));
        QVERIFY(!o.ok);
        QVERIFY2(o.error.contains(error), qPrintable(o.error));
        QVERIFY(!o.error.contains(QLatin1Char('\n')));
    }

    void binaryPageIsNotDownloadedWhole()
    {
        const Outcome o = run(webUrl(QStringLiteral("/binary.bin")));
        QVERIFY(!o.ok);
        QVERIFY2(o.error.contains(QStringLiteral("not valid UTF-8")), qPrintable(o.error));
        // nginx logs the body bytes it managed to send before the client went away.
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /binary.bin HTTP/1.1\" 200 "), 15000));
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n'));
        qint64 sent = -1;
        for (const QString& l : lines) {
            if (l.contains(QStringLiteral("\"GET /binary.bin HTTP/1.1\" 200 ")))
                sent = l.section(QStringLiteral("\" 200 "), 1).section(QLatin1Char(' '), 0, 0).toLongLong();
        }
        QVERIFY2(sent >= 0 && sent < (4 << 20), qPrintable(QString::number(sent)));
    }

    // Without a Content-Length the size is only known while the body arrives.
    void bodyIsCappedWhileStreaming()
    {
        QByteArray response = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\n\r\n";
        response.append(QByteArray((64 << 20) + (1 << 20), 'a'));
        SilentServer server(response);
        QVERIFY(server.start());
        const Outcome o = run(QStringLiteral("http://127.0.0.1:%1/").arg(server.port()));
        QVERIFY(!o.ok);
        QVERIFY2(o.error.contains(QStringLiteral("larger than 64 MiB")), qPrintable(o.error));
    }

    void emptySuccessfulPage()
    {
        const Outcome o = run(webUrl(QStringLiteral("/empty")));
        QVERIFY2(o.ok, qPrintable(o.error));
        QVERIFY(o.result.first.empty());
        QVERIFY(o.result.second.empty());
    }

    void otherSchemesAreNotFetched_data()
    {
        QTest::addColumn<QString>("url");
        QTest::newRow("file") << "file:///etc/hostname";
        QTest::newRow("ftp") << "ftp://127.0.0.1/pub/";
        QTest::newRow("gopher") << "gopher://127.0.0.1/";
        QTest::newRow("no scheme") << "127.0.0.1/fixture.html";
    }
    void otherSchemesAreNotFetched()
    {
        QFETCH(QString, url);
        const Outcome o = run(url);
        QVERIFY(!o.ok);
        QVERIFY2(o.error.contains(QStringLiteral("neither http nor https")) ||
                     o.error.contains(QStringLiteral("invalid address")),
                 qPrintable(o.error));
    }

    void untrustedCertificateFails()
    {
        NginxServer other;
        QVERIFY(other.writeDocument(QStringLiteral("p.html"), "a@b.com"));
        other.enableHttps(m_ca.untrustedCertFile(), m_ca.untrustedKeyFile());
        QVERIFY2(other.start(), qPrintable(other.error()));
        const Outcome bad = run(other.httpsUrl(QStringLiteral("/p.html")));
        QVERIFY(!bad.ok);
        QVERIFY2(bad.error.contains(QStringLiteral("certificate")), qPrintable(bad.error));
        // The same server over plain HTTP works: it is the certificate that failed.
        QVERIFY(run(other.url(QStringLiteral("/p.html"))).ok);
    }

    void rejectedPatternFailsAfterTheFetch()
    {
        const int before = m_web.countAccessLines(QStringLiteral("GET /fixture.html?rejected"));
        const Outcome o = run(webUrl(QStringLiteral("/fixture.html?rejected")), QStringList(), "([a-z");
        QVERIFY(!o.ok);
        QVERIFY2(o.error.contains(QStringLiteral("invalid pattern")), qPrintable(o.error));
        QTRY_COMPARE(m_web.countAccessLines(QStringLiteral("GET /fixture.html?rejected")), before + 1);
    }

    void emptyPatternStillGivesLinks()
    {
        const Outcome o = run(webUrl(QStringLiteral("/fixture.html")), QStringList(), "");
        QVERIFY2(o.ok, qPrintable(o.error));
        QVERIFY(o.result.first.empty());
        QCOMPARE(q(o.result.second), fixtureLinks(QStringLiteral("127.0.0.1")));
    }

    void extractorIsReusable()
    {
        sornex::extract::Extractor ex;
        const std::string url = webUrl(QStringLiteral("/fixture.html")).toStdString();
        QCOMPARE(q(ex.extract_data(url, email_regex, {}).first), fixtureFindings());
        QCOMPARE(q(ex.extract_data(url, R"(\w+@example\.org)", {}).first),
                 QStringList{QStringLiteral("support@example.org")});
        QVERIFY_EXCEPTION_THROWN(ex.extract_data(url, "(", {}), std::exception);
        QVERIFY_EXCEPTION_THROWN(ex.extract_data(url, "(", {}), std::exception);
        QCOMPARE(q(ex.extract_data(url, email_regex, {}).first), fixtureFindings());
        QVERIFY_EXCEPTION_THROWN(ex.extract_data(webUrl(QStringLiteral("/missing")).toStdString(), email_regex, {}),
                                 std::exception);
        QCOMPARE(q(crawl::extract_data_process_se_urls(ex, url, email_regex, {}).second),
                 fixtureLinks(QStringLiteral("127.0.0.1")));
    }

    void searchResultPage()
    {
        const QString url = webUrl(QStringLiteral("/google/search?q=kw"));
        const Outcome plain = run(url);
        QVERIFY2(plain.ok, qPrintable(plain.error));
        QCOMPARE(plain.result.second.size(), size_t(3));
        const Outcome filtered = run(url, QStringList(), email_regex, true);
        QVERIFY2(filtered.ok, qPrintable(filtered.error));
        QCOMPARE(q(filtered.result.first), QStringList{QStringLiteral("found@result.example")});
        QCOMPARE(q(filtered.result.second),
                 (QStringList{QStringLiteral("http://result.example/a"), QStringLiteral("https://result2.example/")}));
    }

    // A server that accepts and then says nothing, before or in the middle of a response, or
    // during the TLS handshake: the call fails after about 10 seconds. The three run at once.
    void silentServersFail()
    {
        SilentServer mute;
        SilentServer halfway("HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: 1000\r\n\r\n<p>a@b.com");
        SilentServer tls;
        QVERIFY(mute.start() && halfway.start() && tls.start());
        const QString urls[3] = {QStringLiteral("http://127.0.0.1:%1/").arg(mute.port()),
                                 QStringLiteral("http://127.0.0.1:%1/").arg(halfway.port()),
                                 QStringLiteral("https://127.0.0.1:%1/").arg(tls.port())};
        Outcome outcomes[3];
        std::thread threads[3];
        for (int i = 0; i < 3; ++i) {
            threads[i] = std::thread([&, i] {
                const StringList none;
                QElapsedTimer timer;
                timer.start();
                try {
                    sornex::extract::extract_data(urls[i].toStdString(), email_regex, none);
                    outcomes[i].ok = true;
                } catch (const std::exception& e) {
                    outcomes[i].error = QString::fromUtf8(e.what());
                }
                outcomes[i].seconds = double(timer.elapsed()) / 1000.0;
            });
        }
        for (auto& t : threads)
            t.join();
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(!outcomes[i].ok, qPrintable(urls[i]));
            // Bounds wide enough for a loaded machine: not at once, and not hanging.
            qInfo("%s: %.1f s, %s", qPrintable(urls[i]), outcomes[i].seconds, qPrintable(outcomes[i].error));
            QVERIFY2(outcomes[i].seconds > 9.0 && outcomes[i].seconds < 40.0,
                     qPrintable(
                         QStringLiteral("%1: %2 s, %3").arg(urls[i]).arg(outcomes[i].seconds).arg(outcomes[i].error)));
        }
        QVERIFY2(outcomes[0].error.contains(QStringLiteral("no data")), qPrintable(outcomes[0].error));
        QVERIFY2(outcomes[1].error.contains(QStringLiteral("no data")), qPrintable(outcomes[1].error));
        QVERIFY2(outcomes[2].error.contains(QStringLiteral("time"), Qt::CaseInsensitive),
                 qPrintable(outcomes[2].error));
    }

    // The request carries the User-Agent as the only header of our own; the rest is what HTTP needs.
    void onlyTheUserAgentIsOurs()
    {
        SilentServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        QVERIFY(server.start());
        const Outcome o = run(QStringLiteral("http://127.0.0.1:%1/page").arg(server.port()));
        QVERIFY2(o.ok, qPrintable(o.error));
        QVERIFY(server.waitForReceived("\r\n\r\n"));
        const QList<QByteArray> lines = server.received().split('\n');
        QCOMPARE(lines.value(0), QByteArray("GET /page HTTP/1.1\r"));
        QStringList names;
        for (int i = 1; i < lines.size() && lines[i] != "\r"; ++i) {
            names << QString::fromLatin1(lines[i].left(lines[i].indexOf(':'))).toLower();
            if (names.last() == QLatin1String("user-agent"))
                QCOMPARE(lines[i], QByteArray("User-Agent: ") + user_agent + "\r");
        }
        names.sort();
        QCOMPARE(names, (QStringList{QStringLiteral("accept"), QStringLiteral("host"), QStringLiteral("user-agent")}));
    }

    // ---- proxies -----------------------------------------------------------------------------

    void httpEntryPlainPage()
    {
        const QString entry = QStringLiteral("http://127.0.0.1:%1").arg(m_tinyproxy.port());
        const QString page = webUrl(QStringLiteral("/fixture.html?via-http-entry"));
        const Outcome o = run(page, {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QCOMPARE(o.console, QByteArray("Proxy http: 127.0.0.1:" + QByteArray::number(m_tinyproxy.port()) + "\n"));
        QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("GET ") + page));
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("GET /fixture.html?via-http-entry HTTP/1.1\" 200")));
        const QStringList lines = m_web.accessLog().split(QLatin1Char('\n')).filter(QStringLiteral("via-http-entry"));
        QVERIFY(lines.last().contains(QStringLiteral("tinyproxy")));
    }

    void httpEntryTlsPageUsesConnect()
    {
        const QString entry = QStringLiteral("HTTP://LOCALHOST:%1").arg(m_tinyproxy.port());
        const Outcome o = run(m_web.httpsUrl(QStringLiteral("/fixture.html"), QStringLiteral("localhost")), {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.second), fixtureLinks(QStringLiteral("localhost")));
        QCOMPARE(o.console, QByteArray("Proxy http: localhost:" + QByteArray::number(m_tinyproxy.port()) + "\n"));
        QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("CONNECT localhost:%1").arg(m_web.httpsPort())));
    }

    void httpsEntryPlainPageSpeaksTlsToTheProxy()
    {
        const int before = m_stunnel->countLogLines(QStringLiteral("accepted connection"));
        const QString entry = QStringLiteral("https://127.0.0.1:%1").arg(m_stunnel->port());
        const QString page = webUrl(QStringLiteral("/fixture.html?via-https-entry"));
        const Outcome o = run(page, {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QCOMPARE(o.console, QByteArray("Proxy https: 127.0.0.1:" + QByteArray::number(m_stunnel->port()) + "\n"));
        QTRY_VERIFY(m_stunnel->countLogLines(QStringLiteral("accepted connection")) > before);
        QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("GET ") + page));
    }

    void httpsEntryTlsPageTunnelsOverPlainTcp()
    {
        // The connection to the proxy that carries a tunnel is plain TCP for both kinds of entry:
        // an "https://" entry naming a plain HTTP proxy serves https pages.
        const QString entry = QStringLiteral("https://127.0.0.1:%1").arg(m_tinyproxy.port());
        const Outcome o =
            run(m_web.httpsUrl(QStringLiteral("/fixture.html?tunnel"), QStringLiteral("localhost")), {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("CONNECT localhost:%1").arg(m_web.httpsPort())));
    }

    void proxyDecidedAnewAtEachHop()
    {
        // First hop: a plain page requested from the proxy by its full address; second hop after
        // the redirect: an https page through a CONNECT tunnel.
        const QString entry = QStringLiteral("http://127.0.0.1:%1").arg(m_tinyproxy.port());
        const int connects = m_tinyproxy.countLogLines(QStringLiteral("CONNECT localhost:%1").arg(m_web.httpsPort()));
        const QString first = m_hop.url(QStringLiteral("/to-https"));
        const Outcome o = run(first, {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.first), fixtureFindings());
        QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("GET ") + first));
        QTRY_VERIFY(m_tinyproxy.countLogLines(QStringLiteral("CONNECT localhost:%1").arg(m_web.httpsPort())) >
                    connects);
    }

    void proxyCredentialsAreNotSent()
    {
        // A recording server in the proxy's place shows the request exactly as the proxy gets it.
        SilentServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        QVERIFY(proxy.start());
        const QString page = webUrl(QStringLiteral("/fixture.html"));
        const Outcome o = run(page, {QStringLiteral("http://Someone:Secret@127.0.0.1:%1").arg(proxy.port())});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(o.console,
                 QByteArray("Proxy http: someone:secret@127.0.0.1:" + QByteArray::number(proxy.port()) + "\n"));
        QVERIFY(proxy.waitForReceived("\r\n\r\n"));
        QVERIFY(proxy.received().startsWith("GET " + page.toLatin1() + " HTTP/1.1\r\n"));
        QVERIFY(!proxy.received().toLower().contains("authorization"));
    }

    // An "http://" entry without a port means port 80, an "https://" entry port 443 (where the
    // test can listen on them).
    void proxyEntryWithoutPort_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("port");
        QTest::addColumn<QByteArray>("start");
        QTest::newRow("http") << "http://127.0.0.1" << 80 << QByteArray("GET http://");
        QTest::newRow("https") << "https://127.0.0.1" << 443 << QByteArray("\x16\x03"); // a TLS handshake
    }
    void proxyEntryWithoutPort()
    {
        QFETCH(QString, entry);
        QFETCH(int, port);
        QFETCH(QByteArray, start);
        SilentServer proxy("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        if (!proxy.start(quint16(port)))
            QSKIP("the port cannot be listened on here");
        run(webUrl(QStringLiteral("/fixture.html")), {entry});
        QVERIFY(proxy.waitForReceived(start));
        QVERIFY(proxy.received().startsWith(start));
    }

    void socksEntries_data()
    {
        QTest::addColumn<QString>("scheme");
        QTest::addColumn<bool>("https");
        QTest::newRow("socks5 http page") << "socks5" << false;
        QTest::newRow("socks5 https page") << "socks5" << true;
        QTest::newRow("socks4 http page") << "socks4" << false;
        QTest::newRow("socks4 https page") << "SOCKS4" << true;
    }
    void socksEntries()
    {
        QFETCH(QString, scheme);
        QFETCH(bool, https);
        const quint16 target = https ? m_web.httpsPort() : m_web.httpPort();
        const QString dest = QStringLiteral("-> 127.0.0.1.");
        const QString destPort = QStringLiteral(" 127.0.0.1.%1").arg(target);
        const int before = m_dante.countLogLines(destPort);
        const QString entry = QStringLiteral("%1://127.0.0.1:%2").arg(scheme).arg(m_dante.port());
        const QString page = https ? m_web.httpsUrl(QStringLiteral("/fixture.html"), QStringLiteral("localhost"))
                                   : m_web.url(QStringLiteral("/fixture.html"), QStringLiteral("localhost"));
        const Outcome o = run(page, {entry});
        QVERIFY2(o.ok, qPrintable(o.error));
        QCOMPARE(q(o.result.second), fixtureLinks(QStringLiteral("localhost")));
        QCOMPARE(QString::fromUtf8(o.console),
                 QStringLiteral("Proxy %1: ['127.0.0.1', '%2']\n").arg(scheme.toLower()).arg(m_dante.port()));
        QTRY_VERIFY(m_dante.countLogLines(destPort) > before);
        QVERIFY(m_dante.logText().contains(dest));
    }

    void socksEntryWithoutPortFailsAfterItsLine()
    {
        const int before = m_dante.countLogLines(QStringLiteral("tcp/accept"));
        const Outcome o = run(webUrl(QStringLiteral("/fixture.html")), {QStringLiteral("socks5://127.0.0.1")});
        QVERIFY(!o.ok);
        QCOMPARE(o.console, QByteArray("Proxy socks5: ['127.0.0.1']\n"));
        QVERIFY2(o.error.contains(QStringLiteral("port")), qPrintable(o.error));
        const Outcome p = run(webUrl(QStringLiteral("/fixture.html")), {QStringLiteral("socks4://127.0.0.1:x1080")});
        QVERIFY(!p.ok);
        QCOMPARE(p.console, QByteArray("Proxy socks4: ['127.0.0.1', 'x1080']\n"));
        QCOMPARE(m_dante.countLogLines(QStringLiteral("tcp/accept")), before);
    }

    void entryOfAnotherKindMeansNoProxy_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::newRow("no scheme") << "127.0.0.1:%1";
        QTest::newRow("other scheme") << "ftp://127.0.0.1:%1";
    }
    void entryOfAnotherKindMeansNoProxy()
    {
        QFETCH(QString, entry);
        const int before = m_tinyproxy.countLogLines(QStringLiteral("Request (file descriptor"));
        const Outcome o = run(webUrl(QStringLiteral("/fixture.html")), {entry.arg(m_tinyproxy.port())});
        QVERIFY2(o.ok, qPrintable(o.error));
        QVERIFY(o.console.isEmpty());
        QCOMPARE(q(o.result.first), fixtureFindings());
        QTest::qWait(200);
        QCOMPARE(m_tinyproxy.countLogLines(QStringLiteral("Request (file descriptor")), before);
    }

    void environmentProxiesAreIgnored()
    {
        const int before = m_tinyproxy.countLogLines(QStringLiteral("Request (file descriptor"));
        {
            // A proxy from the environment would make this fail (nothing listens on port 1) or
            // show up in tinyproxy's log.
            EnvGuard a("http_proxy", "http://127.0.0.1:1");
            EnvGuard b("HTTPS_PROXY", "http://127.0.0.1:1");
            EnvGuard c("ALL_PROXY", "http://127.0.0.1:1");
            const Outcome o = run(webUrl(QStringLiteral("/fixture.html")));
            QVERIFY2(o.ok, qPrintable(o.error));
            const Outcome t = run(m_web.httpsUrl(QStringLiteral("/fixture.html")));
            QVERIFY2(t.ok, qPrintable(t.error));
        }
        QCOMPARE(m_tinyproxy.countLogLines(QStringLiteral("Request (file descriptor")), before);
        {
            // no_proxy does not bypass a proxy taken from the list.
            EnvGuard n("no_proxy", "*");
            const QString page = webUrl(QStringLiteral("/fixture.html?no-proxy-env"));
            const Outcome o = run(page, {QStringLiteral("http://127.0.0.1:%1").arg(m_tinyproxy.port())});
            QVERIFY2(o.ok, qPrintable(o.error));
            QVERIFY(m_tinyproxy.waitForLog(QStringLiteral("GET ") + page));
        }
    }

    void proxyIsChosenAtRandom()
    {
        const QStringList entries = {QStringLiteral("http://127.0.0.1:%1").arg(m_tinyproxy.port()),
                                     QStringLiteral("socks5://127.0.0.1:%1").arg(m_dante.port())};
        int http = 0, socks = 0;
        for (int i = 0; i < 24; ++i) {
            const Outcome o = run(webUrl(QStringLiteral("/fixture.html")), entries);
            QVERIFY2(o.ok, qPrintable(o.error));
            http += o.console.startsWith("Proxy http: ") ? 1 : 0;
            socks += o.console.startsWith("Proxy socks5: ") ? 1 : 0;
        }
        QCOMPARE(http + socks, 24);
        QVERIFY(http > 0 && socks > 0); // all alike has a chance of about 1 in 8 million
    }

    // Concurrent calls through different proxies, or none, do not disturb each other.
    void concurrentCallsKeepTheirOwnProxy()
    {
        const QStringList choices[4] = {
            {},
            {QStringLiteral("http://127.0.0.1:%1").arg(m_tinyproxy.port())},
            {QStringLiteral("socks5://127.0.0.1:%1").arg(m_dante.port())},
            {QStringLiteral("https://127.0.0.1:%1").arg(m_stunnel->port())},
        };
        std::atomic<int> good{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < 8; ++t) {
            threads.emplace_back([&, t] {
                sornex::extract::Extractor ex;
                StringList proxies;
                for (const QString& p : choices[t % 4])
                    proxies.push_back(p.toStdString());
                const QString marker = QStringLiteral("/fixture.html?thread=%1").arg(t);
                for (int round = 0; round < 5; ++round) {
                    try {
                        const ExtractResult r = ex.extract_data(webUrl(marker).toStdString(), email_regex, proxies);
                        if (q(r.first) == fixtureFindings() && q(r.second) == fixtureLinks(QStringLiteral("127.0.0.1")))
                            ++good;
                    } catch (const std::exception&) {
                    }
                }
            });
        }
        for (auto& t : threads)
            t.join();
        QCOMPARE(good.load(), 40);
        // Threads 1 and 5 went through tinyproxy directly, 3 and 7 through stunnel and then
        // tinyproxy: their requests show in its log; those of the others do not.
        for (int t = 0; t < 8; ++t) {
            const QString request = QStringLiteral("GET ") + webUrl(QStringLiteral("/fixture.html?thread=%1").arg(t)) +
                                    QStringLiteral(" HTTP");
            if (t % 2 == 1)
                QTRY_COMPARE(m_tinyproxy.countLogLines(request), 5);
            else
                QCOMPARE(m_tinyproxy.countLogLines(request), 0);
        }
    }
};

QTEST_GUILESS_MAIN(TestUrlextractNet)
#include "test_urlextract_net.moc"
