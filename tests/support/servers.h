#pragma once
// Real servers on loopback for the test programs: nginx (HTTP and HTTPS), tinyproxy, stunnel and
// dante, each started from a generated configuration inside a temporary folder of its own, on free
// 127.0.0.1 ports, and stopped (with every process it forked) when the object goes away. Also a
// test certificate authority made with openssl, and an in-process listener that accepts
// connections and then stays silent.
//
// Typical use:
//
//     sornex_test::TestCa ca;                 // once per test program, e.g. in initTestCase
//     QVERIFY2(ca.ok(), qPrintable(ca.error()));
//     ca.trustForThisProcess();               // SSL_CERT_FILE = the test CA
//     sornex_test::NginxServer web;
//     web.writeDocument(QStringLiteral("page.html"), "<a href=\"/x\">x</a>");
//     web.enableHttps(ca.certFile(), ca.keyFile());
//     web.addLocation(QStringLiteral("location = /old { return 301 /page.html; }"));
//     QVERIFY2(web.start(), qPrintable(web.error()));
//     ... fetch web.url("/page.html") or web.httpsUrl("/page.html") ...
//     QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /page.html HTTP/1.1\" 200")));
//
// Servers run in the foreground mode of each daemon and write their pid, log and temporary files
// only inside their folder. The start functions wait until every port accepts connections; a
// port that another process grabbed in the meantime is replaced by a new one (up to three tries).
// Log files are written by the server after it answered, so tests that look for a line in a log
// use the waitFor... functions rather than reading the log once.

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>

#include <sys/types.h>

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <QVector>

namespace sornex_test {

// Writes bytes to a file, creating its parent folders; false on any failure.
bool writeFile(const QString& path, const QByteArray& bytes);
// The whole file, or an empty array when it cannot be read.
QByteArray readFile(const QString& path);

// A TCP socket listening on 127.0.0.1:port (0: a free port), close-on-exec, with SO_REUSEADDR;
// the bound port goes to *bound. -1 on any failure (nothing is left open).
int listenOnLoopback(quint16 port, int backlog, quint16* bound);

// A certificate authority made with openssl at the time of construction, in a temporary folder:
// a trusted CA with a server certificate for "localhost" and 127.0.0.1, and a second CA, meant to
// stay untrusted, with a server certificate for the same names.
class TestCa final
{
public:
    TestCa();
    ~TestCa();
    TestCa(const TestCa&) = delete;
    TestCa& operator=(const TestCa&) = delete;

    bool ok() const { return m_ok; }
    QString error() const { return m_error; }

    QString caFile() const;            // the trusted CA certificate (PEM), usable as a CA bundle
    QString certFile() const;          // server certificate signed by the trusted CA
    QString keyFile() const;           // its private key
    QString untrustedCaFile() const;   // the second CA's certificate
    QString untrustedCertFile() const; // server certificate signed by the second CA
    QString untrustedKeyFile() const;

    // Sets SSL_CERT_FILE to caFile(), so that libcurl (through the project's TLS set-up) trusts
    // the test CA instead of the system's roots.
    void trustForThisProcess() const;

private:
    bool make();
    QTemporaryDir m_dir;
    bool m_ok = false;
    QString m_error;
};

// A daemon started from a generated configuration; the base of the concrete servers below.
class ServerProcess
{
public:
    virtual ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    // Writes the configuration, starts the daemon and waits until all its ports accept
    // connections. False with error() set when it could not be started.
    bool start();
    // Stops the daemon and every process of its process group; also done by the destructor.
    void stop();
    bool isRunning() const;

    quint16 port() const { return portAt(0); } // the main listening port
    QString error() const { return m_error; }
    QString folder() const { return m_dir.path(); }
    // The server's own log file, and what it wrote to standard output and the error stream.
    QString logText() const;
    QString consoleText() const;
    // Waits (up to timeoutMs) until the log file contains needle; true when it does.
    bool waitForLog(const QString& needle, int timeoutMs = 5000) const;
    // Number of lines of the log that contain needle.
    int countLogLines(const QString& needle) const;

protected:
    ServerProcess(QString name, int portCount);
    quint16 portAt(int index) const;
    void setPortCount(int count);            // before start()
    QString path(const QString& name) const; // a file inside folder()

    virtual QString program() const = 0;
    virtual QStringList arguments() const = 0;
    virtual QString logFile() const = 0;
    // Writes the configuration for the ports chosen at this moment.
    virtual bool writeConfig(QString* error) = 0;
    // Executables of daemons often live in sbin folders that are not on every PATH.
    static QString findProgram(const QStringList& names);

private:
    bool startOnce(QString* error);
    bool waitUntilListening(QString* error);
    static bool waitForText(const QString& file, const QString& needle, int timeoutMs);

    QString m_name;
    QTemporaryDir m_dir;
    QVector<quint16> m_ports;
    pid_t m_pid = -1;
    QString m_error;
};

// nginx serving a document root over HTTP and, when enabled, over HTTPS and on a second HTTP port.
// Access log line format:
//   <client> <server port> "<request line>" <status> <body bytes> "<User-Agent>" "<Via>"
// followed by " <host>" when logHostNames() was called.
class NginxServer final : public ServerProcess
{
public:
    // documentRoot empty: a folder "www" inside folder(), filled with writeDocument.
    explicit NginxServer(const QString& documentRoot = QString());

    // Before start(): also listen with TLS using this certificate and key.
    void enableHttps(const QString& certFile, const QString& keyFile);
    // Before start(): also listen for plain HTTP on a second port, with the same locations.
    void enableSecondHttpPort();
    // Before start(): end every access log line with the host name the request was for (nginx's
    // $host: from the Host header, lower-case, without the port), to tell sites on one port apart.
    void logHostNames();
    // Before start(): a raw block added to the server (e.g. "location = /a { return 302 /b; }").
    void addLocation(const QString& block);
    // Writes a file below the document root (relativePath without a leading slash).
    bool writeDocument(const QString& relativePath, const QByteArray& bytes) const;
    QString documentRoot() const { return m_root; }

    quint16 httpPort() const { return portAt(0); }
    quint16 httpsPort() const { return m_https ? portAt(1) : 0; }
    quint16 secondHttpPort() const { return m_secondHttp ? portAt(m_https ? 2 : 1) : 0; }
    // http://<host>:<httpPort><path> and https://<host>:<httpsPort><path>; path begins with "/".
    QString url(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const;
    QString httpsUrl(const QString& path, const QString& host = QStringLiteral("127.0.0.1")) const;

    QString accessLog() const;
    bool waitForAccessLog(const QString& needle, int timeoutMs = 5000) const;
    int countAccessLines(const QString& needle) const;

protected:
    QString program() const override;
    QStringList arguments() const override;
    QString logFile() const override;
    bool writeConfig(QString* error) override;

private:
    QString m_root;
    void countPorts();
    bool m_https = false;
    bool m_secondHttp = false;
    bool m_logHost = false;
    QString m_cert;
    QString m_key;
    QStringList m_locations;
};

// tinyproxy, an HTTP proxy (plain requests and CONNECT to any port), log level Info: every
// request shows as a line "Request (file descriptor N): <request line>". It adds a Via header
// to the requests that it forwards.
class TinyproxyServer final : public ServerProcess
{
public:
    TinyproxyServer();

protected:
    QString program() const override;
    QStringList arguments() const override;
    QString logFile() const override;
    bool writeConfig(QString* error) override;
};

// stunnel accepting TLS connections (with the given certificate) and passing them in plain to
// 127.0.0.1:targetPort. Log lines "Service [tls] accepted connection from ..." count clients.
class StunnelServer final : public ServerProcess
{
public:
    StunnelServer(quint16 targetPort, const QString& certFile, const QString& keyFile);

protected:
    QString program() const override;
    QStringList arguments() const override;
    QString logFile() const override;
    bool writeConfig(QString* error) override;

private:
    quint16 m_target;
    QString m_cert;
    QString m_key;
};

// dante (danted), a SOCKS 4 and 5 server without authentication. Each relayed connection shows
// as a log line containing "tcp/connect" and the destination as "<ip>.<port>".
class DanteServer final : public ServerProcess
{
public:
    DanteServer();

protected:
    QString program() const override;
    QStringList arguments() const override;
    QString logFile() const override;
    bool writeConfig(QString* error) override;
};

// An in-process TCP listener on 127.0.0.1 that accepts every connection, sends greeting (when not
// empty) and then sends nothing more and closes nothing until it is destroyed: a server that
// hangs. With a greeting such as a status line and headers it hangs in the middle of a response;
// with a whole response (e.g. "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n") it answers every
// request at once. Everything the clients send is recorded, so it also shows the exact request
// that a client (or a client talking to it as to a proxy) made.
class SilentServer final
{
public:
    explicit SilentServer(QByteArray greeting = QByteArray());
    ~SilentServer();
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;

    // Binds the port (0: a free one) and starts accepting; false when the port cannot be bound.
    bool start(quint16 port = 0);
    quint16 port() const { return m_port; }
    int acceptedCount() const { return m_accepted.load(); }
    // Everything received so far from all clients, in arrival order.
    QByteArray received() const;
    // Waits (up to timeoutMs) until received() contains needle.
    bool waitForReceived(const QByteArray& needle, int timeoutMs = 5000) const;

private:
    void run();
    QByteArray m_greeting;
    int m_listenFd = -1;
    int m_wakePipe[2] = {-1, -1};
    quint16 m_port = 0;
    std::atomic<int> m_accepted{0};
    mutable std::mutex m_mutex;
    QByteArray m_received;
    std::thread m_thread;
};

} // namespace sornex_test
