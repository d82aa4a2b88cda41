// url2string and url2json against a real nginx over HTTP and HTTPS (test CA): bodies returned as
// sent, redirects followed up to the cap, libcurl's default headers only, and every kind of
// failure handed to the caller.

#include <QtTest>

#include "app/url2json.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/base/trace.h"

namespace {
constexpr int kHops = 31; // one more than the redirect cap
}

class TestUrl2json : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        QVERIFY2(m_ca.ok(), qPrintable(m_ca.error()));
        m_ca.trustForThisProcess();

        QVERIFY(m_web.writeDocument(QStringLiteral("version.txt"), "1.0.0.2"));
        QVERIFY(m_web.writeDocument(QStringLiteral("utf8.txt"), "\xef\xbb\xbf"
                                                                "caf\xc3\xa9 \xe6\x97\xa5\n\r\n"));
        QVERIFY(m_web.writeDocument(QStringLiteral("empty.txt"), ""));
        QVERIFY(m_web.writeDocument(QStringLiteral("latin1.txt"), "caf\xe9"));
        QVERIFY(m_web.writeDocument(QStringLiteral("overlong.txt"), "a\xc0\xaf"));
        QVERIFY(m_web.writeDocument(QStringLiteral("surrogate.txt"), "a\xed\xa0\x80"));
        QVERIFY(m_web.writeDocument(QStringLiteral("truncated.txt"), "a\xe6\x97"));
        QVERIFY(m_web.writeDocument(QStringLiteral("toohigh.txt"), "\xf4\x90\x80\x80"));
        QVERIFY(m_web.writeDocument(QStringLiteral("data.json"),
                                    "{\"b\": [1, 2.5, \"x\"], \"a\": null, \"\\u00e9\": true}"));
        QVERIFY(m_web.writeDocument(QStringLiteral("broken.json"), "{\"a\": "));
        QVERIFY(m_web.writeDocument(QStringLiteral("latin1.json"), "\"caf\xe9\""));
        m_web.enableHttps(m_ca.certFile(), m_ca.keyFile());
        m_web.addLocation(QStringLiteral("location = /moved { return 301 /version.txt; }"));
        m_web.addLocation(QStringLiteral("location = /missing { return 404; }"));
        m_web.addLocation(QStringLiteral("location = /error { return 500 \"server error\"; }"));
        m_web.addLocation(QStringLiteral("location = /nocontent { return 204; }"));
        m_web.addLocation(QStringLiteral("location = /notmodified { return 304; }"));
        m_web.addLocation(QStringLiteral("location = /redirect-nowhere { return 302; }"));
        for (int hop = 0; hop < kHops; ++hop)
            m_web.addLocation(QStringLiteral("location = /hop/%1 { return 302 /hop/%2; }").arg(hop).arg(hop + 1));
        m_web.addLocation(QStringLiteral("location = /hop/%1 { return 200 \"arrived\"; }").arg(kHops));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));

        QVERIFY(m_untrustedWeb.writeDocument(QStringLiteral("version.txt"), "1.0.0.2"));
        m_untrustedWeb.enableHttps(m_ca.untrustedCertFile(), m_ca.untrustedKeyFile());
        QVERIFY2(m_untrustedWeb.start(), qPrintable(m_untrustedWeb.error()));
    }

    void bodies_data()
    {
        QTest::addColumn<bool>("https");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QByteArray>("expected");
        for (bool https : {true, false}) {
            const char* scheme = https ? "https " : "http ";
            QTest::addRow("%sversion", scheme) << https << "/version.txt" << QByteArray("1.0.0.2");
            QTest::addRow("%sUTF-8, byte-order mark and line ends kept", scheme)
                << https << "/utf8.txt"
                << QByteArray("\xef\xbb\xbf"
                              "caf\xc3\xa9 \xe6\x97\xa5\n\r\n");
            QTest::addRow("%sempty body", scheme) << https << "/empty.txt" << QByteArray();
            QTest::addRow("%sredirect followed", scheme) << https << "/moved" << QByteArray("1.0.0.2");
            QTest::addRow("%s30 redirects followed", scheme) << https << "/hop/1" << QByteArray("arrived");
            QTest::addRow("%sno content", scheme) << https << "/nocontent" << QByteArray();
        }
    }
    void bodies()
    {
        QFETCH(bool, https);
        QFETCH(QString, path);
        QFETCH(QByteArray, expected);
        const QString url = https ? m_web.httpsUrl(path) : m_web.url(path);
        const std::string body = url2json::url2string(url.toStdString());
        QCOMPARE(QByteArray::fromStdString(body), expected);
    }

    void failures_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("mentions");
        QTest::newRow("404") << m_web.httpsUrl(QStringLiteral("/missing")) << "404";
        QTest::newRow("500") << m_web.httpsUrl(QStringLiteral("/error")) << "500";
        QTest::newRow("304 is not a success") << m_web.httpsUrl(QStringLiteral("/notmodified")) << "304";
        QTest::newRow("redirect without a target") << m_web.httpsUrl(QStringLiteral("/redirect-nowhere")) << "302";
        QTest::newRow("31 redirects") << m_web.httpsUrl(QStringLiteral("/hop/0")) << "redirect";
        QTest::newRow("Latin-1 body") << m_web.httpsUrl(QStringLiteral("/latin1.txt")) << "UTF-8";
        QTest::newRow("overlong form") << m_web.httpsUrl(QStringLiteral("/overlong.txt")) << "UTF-8";
        QTest::newRow("surrogate") << m_web.httpsUrl(QStringLiteral("/surrogate.txt")) << "UTF-8";
        QTest::newRow("truncated sequence") << m_web.httpsUrl(QStringLiteral("/truncated.txt")) << "UTF-8";
        QTest::newRow("above U+10FFFF") << m_web.httpsUrl(QStringLiteral("/toohigh.txt")) << "UTF-8";
        QTest::newRow("untrusted certificate")
            << m_untrustedWeb.httpsUrl(QStringLiteral("/version.txt")) << "certificate";
        QTest::newRow("refused connection")
            << QStringLiteral("https://127.0.0.1:%1/version.txt").arg(sornex_test::freePort()) << "127.0.0.1";
        QTest::newRow("plain HTTP to the TLS port")
            << QStringLiteral("http://127.0.0.1:%1/version.txt").arg(m_web.httpsPort()) << "400";
        QTest::newRow("file scheme") << QStringLiteral("file:///etc/hostname") << "file";
        QTest::newRow("not an address") << QStringLiteral("no address at all") << "no address at all";
    }
    void failures()
    {
        QFETCH(QString, url);
        QFETCH(QString, mentions);
        try {
            url2json::url2string(url.toStdString());
            QFAIL("no failure");
        } catch (const sornex::Error& e) {
            QVERIFY2(QString::fromUtf8(e.what()).contains(mentions, Qt::CaseInsensitive), e.what());
        }
    }

    // Only libcurl's own headers: no User-Agent at all (nginx logs "-").
    void defaultHeadersOnly()
    {
        url2json::url2string(m_web.httpsUrl(QStringLiteral("/version.txt?ua")).toStdString());
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /version.txt?ua HTTP/1.1\" 200 7 \"-\"")));
    }

    // Ten fetches leave no connection behind: nginx sees each one closed.
    void responsesClosed()
    {
        for (int i = 0; i < 10; ++i) {
            url2json::url2string(m_web.httpsUrl(QStringLiteral("/version.txt?close%1").arg(i)).toStdString());
            QVERIFY_EXCEPTION_THROWN(
                url2json::url2string(m_web.httpsUrl(QStringLiteral("/latin1.txt?close%1").arg(i)).toStdString()),
                sornex::Error);
        }
        QVERIFY(sornex_test::waitUntil([this] { return establishedTo(m_web.httpsPort()) == 0; }, 10000));
    }

    void json()
    {
        const rapidjson::Document doc = url2json::url2json(m_web.httpsUrl(QStringLiteral("/data.json")).toStdString());
        QVERIFY(doc.IsObject());
        QCOMPARE(doc.MemberCount(), rapidjson::SizeType(3));
        auto it = doc.MemberBegin();
        QCOMPARE(QString::fromUtf8(it->name.GetString()), QStringLiteral("b"));
        QVERIFY(it->value.IsArray());
        QCOMPARE(it->value.Size(), rapidjson::SizeType(3));
        QCOMPARE(it->value[0].GetInt(), 1);
        QCOMPARE(it->value[1].GetDouble(), 2.5);
        QCOMPARE(QString::fromUtf8(it->value[2].GetString()), QStringLiteral("x"));
        ++it;
        QCOMPARE(QString::fromUtf8(it->name.GetString()), QStringLiteral("a"));
        QVERIFY(it->value.IsNull());
        ++it;
        QCOMPARE(QString::fromUtf8(it->name.GetString()), QStringLiteral("\u00e9"));
        QVERIFY(it->value.IsTrue());
    }

    void jsonFailures_data()
    {
        QTest::addColumn<QString>("path");
        QTest::newRow("invalid JSON") << "/broken.json";
        QTest::newRow("not UTF-8") << "/latin1.json";
        QTest::newRow("status") << "/missing";
    }
    void jsonFailures()
    {
        QFETCH(QString, path);
        QVERIFY_EXCEPTION_THROWN(url2json::url2json(m_web.httpsUrl(path).toStdString()), sornex::Error);
    }

private:
    // Established TCP connections from this process's side to 127.0.0.1:port, read from /proc.
    static int establishedTo(quint16 port)
    {
        QFile tcp(QStringLiteral("/proc/net/tcp"));
        if (!tcp.open(QIODevice::ReadOnly))
            return -1;
        const QByteArray remote =
            QByteArray("0100007F:") + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
        int count = 0;
        const QList<QByteArray> lines = tcp.readAll().split('\n');
        for (const QByteArray& line : lines) {
            const QList<QByteArray> f = line.simplified().split(' ');
            if (f.size() > 3 && f[2] == remote && f[3] == "01")
                ++count;
        }
        return count;
    }

    sornex_test::TestCa m_ca;
    sornex_test::NginxServer m_web;
    sornex_test::NginxServer m_untrustedWeb;
};

QTEST_GUILESS_MAIN(TestUrl2json)
#include "test_url2json.moc"
