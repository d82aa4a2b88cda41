// The shared test servers themselves: each one starts on a free loopback port, really serves or
// relays (checked with raw sockets and openssl s_client, independent of the project's own HTTP
// code), logs what it did, and is gone, with every process it forked, after stop().

#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <QtTest>

#include "support/servers.h"

using namespace sornex_test;

namespace {

int connectTo(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool sendAll(int fd, const QByteArray& bytes)
{
    return ::send(fd, bytes.constData(), bytes.size(), MSG_NOSIGNAL) == bytes.size();
}

QByteArray readExactly(int fd, int n)
{
    QByteArray out;
    char buf[256];
    while (out.size() < n) {
        const ssize_t got = ::recv(fd, buf, std::min<size_t>(sizeof buf, n - out.size()), 0);
        if (got <= 0)
            break;
        out.append(buf, int(got));
    }
    return out;
}

QByteArray readAll(int fd)
{
    QByteArray out;
    char buf[4096];
    for (;;) {
        const ssize_t got = ::recv(fd, buf, sizeof buf, 0);
        if (got <= 0)
            break;
        out.append(buf, int(got));
    }
    ::close(fd);
    return out;
}

QByteArray httpGet(quint16 port, const QByteArray& target)
{
    const int fd = connectTo(port);
    if (fd < 0)
        return QByteArray();
    sendAll(fd, "GET " + target + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    return readAll(fd);
}

QByteArray socksGet(quint16 socksPort, int version, quint16 target, const QByteArray& path)
{
    const int fd = connectTo(socksPort);
    if (fd < 0)
        return QByteArray();
    const char hi = char(target >> 8), lo = char(target & 0xff);
    if (version == 5) {
        sendAll(fd, QByteArray("\x05\x01\x00", 3));
        if (readExactly(fd, 2) != QByteArray("\x05\x00", 2)) {
            ::close(fd);
            return QByteArray();
        }
        QByteArray req("\x05\x01\x00\x01\x7f\x00\x00\x01", 8);
        req.append(hi).append(lo);
        sendAll(fd, req);
        const QByteArray reply = readExactly(fd, 10);
        if (reply.size() != 10 || reply[1] != 0) {
            ::close(fd);
            return QByteArray();
        }
    } else {
        QByteArray req("\x04\x01", 2);
        req.append(hi).append(lo).append(QByteArray("\x7f\x00\x00\x01", 4)).append('\0');
        sendAll(fd, req);
        const QByteArray reply = readExactly(fd, 8);
        if (reply.size() != 8 || reply[1] != char(0x5a)) {
            ::close(fd);
            return QByteArray();
        }
    }
    sendAll(fd, "GET " + path + " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
    return readAll(fd);
}

bool portClosed(quint16 port)
{
    const int fd = connectTo(port);
    if (fd >= 0)
        ::close(fd);
    return fd < 0;
}

} // namespace

class TestServers : public QObject
{
    Q_OBJECT

    TestCa m_ca;

private slots:
    void initTestCase()
    {
        QVERIFY2(m_ca.ok(), qPrintable(m_ca.error()));
        QVERIFY(QFile::exists(m_ca.caFile()));
        QVERIFY(QFile::exists(m_ca.untrustedCertFile()));
    }

    void nginxServesAndLogs()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("sub/page.html"), "hello page"));
        web.addLocation(QStringLiteral("location = /moved { return 302 /sub/page.html; }"));
        web.enableHttps(m_ca.certFile(), m_ca.keyFile());
        QVERIFY2(web.start(), qPrintable(web.error()));
        QVERIFY(web.httpsPort() != 0 && web.httpsPort() != web.httpPort());
        QVERIFY(web.url(QStringLiteral("/x")).startsWith(QStringLiteral("http://127.0.0.1:")));

        const QByteArray page = httpGet(web.httpPort(), "/sub/page.html");
        QVERIFY2(page.startsWith("HTTP/1.1 200"), page.constData());
        QVERIFY(page.endsWith("hello page"));
        const QByteArray moved = httpGet(web.httpPort(), "/moved");
        QVERIFY(moved.startsWith("HTTP/1.1 302"));
        QVERIFY(moved.contains("/sub/page.html"));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /sub/page.html HTTP/1.0\" 200 10")));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /moved HTTP/1.0\" 302")));

        // TLS with the test CA, checked by openssl itself.
        QProcess client;
        client.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(web.httpsPort()), QStringLiteral("-CAfile"), m_ca.caFile(),
                      QStringLiteral("-verify_return_error"), QStringLiteral("-verify_ip"), QStringLiteral("127.0.0.1"),
                      QStringLiteral("-quiet")});
        QVERIFY(client.waitForStarted());
        client.write("GET /sub/page.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
        QVERIFY(client.waitForFinished(15000));
        QVERIFY2(client.readAllStandardOutput().endsWith("hello page"), client.readAllStandardError().constData());

        const quint16 port = web.httpPort();
        web.stop();
        QVERIFY(!web.isRunning());
        QVERIFY(portClosed(port));
    }

    void tinyproxyRelays()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("p.html"), "through the proxy"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        TinyproxyServer proxy;
        QVERIFY2(proxy.start(), qPrintable(proxy.error()));
        const QByteArray abs = "http://127.0.0.1:" + QByteArray::number(web.httpPort()) + "/p.html";
        const QByteArray page = httpGet(proxy.port(), abs);
        QVERIFY2(page.endsWith("through the proxy"), page.constData());
        QVERIFY(proxy.waitForLog(QStringLiteral("Request (file descriptor")));
        QVERIFY(proxy.logText().contains(QString::fromLatin1("GET " + abs)));
        QVERIFY(web.waitForAccessLog(QStringLiteral("tinyproxy")));
        const quint16 port = proxy.port();
        proxy.stop();
        QVERIFY(portClosed(port));
    }

    void stunnelWrapsTls()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("s.html"), "behind stunnel"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        StunnelServer tls(web.httpPort(), m_ca.certFile(), m_ca.keyFile());
        QVERIFY2(tls.start(), qPrintable(tls.error()));
        QProcess client;
        client.start(QStringLiteral("openssl"),
                     {QStringLiteral("s_client"), QStringLiteral("-connect"),
                      QStringLiteral("127.0.0.1:%1").arg(tls.port()), QStringLiteral("-CAfile"), m_ca.caFile(),
                      QStringLiteral("-verify_return_error"), QStringLiteral("-quiet")});
        QVERIFY(client.waitForStarted());
        client.write("GET /s.html HTTP/1.0\r\nHost: localhost\r\n\r\n");
        QVERIFY(client.waitForFinished(15000));
        QVERIFY(client.readAllStandardOutput().endsWith("behind stunnel"));
        QVERIFY(tls.waitForLog(QStringLiteral("Service [tls] accepted connection")));
        const quint16 port = tls.port();
        tls.stop();
        QVERIFY(portClosed(port));
    }

    void danteRelaysBothVersions()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("d.html"), "through socks"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        DanteServer socks;
        QVERIFY2(socks.start(), qPrintable(socks.error()));
        QVERIFY(socksGet(socks.port(), 5, web.httpPort(), "/d.html").endsWith("through socks"));
        QVERIFY(socksGet(socks.port(), 4, web.httpPort(), "/d.html").endsWith("through socks"));
        const QString dest = QStringLiteral("127.0.0.1.%1").arg(web.httpPort());
        QVERIFY(socks.waitForLog(dest));
        QTRY_COMPARE(socks.countLogLines(QStringLiteral("tcp/connect")), 2);
        const quint16 port = socks.port();
        socks.stop();
        QVERIFY(portClosed(port));
    }

    void silentServerAcceptsAndSaysNothing()
    {
        SilentServer silent("HTTP/1.1 200 OK\r\n");
        QVERIFY(silent.start());
        const int fd = connectTo(silent.port());
        QVERIFY(fd >= 0);
        timeval tv{0, 300000};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        QCOMPARE(readExactly(fd, 17), QByteArray("HTTP/1.1 200 OK\r\n"));
        char c;
        QVERIFY(::recv(fd, &c, 1, 0) < 0); // nothing more, connection still open
        ::close(fd);
        QTRY_COMPARE(silent.acceptedCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestServers)
#include "test_servers.moc"
