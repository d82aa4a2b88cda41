#include "support/servers.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <string>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include "support/testsupport.h"

namespace sornex_test {
namespace {

bool canConnect(quint16 port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    return ok;
}

QString tail(const QString& text, int lines = 15)
{
    QStringList all = text.split(QLatin1Char('\n'));
    while (all.size() > lines)
        all.removeFirst();
    return all.join(QLatin1Char('\n'));
}

bool runOpenssl(const QStringList& args, const QString& workdir, QString* error)
{
    QProcess p;
    p.setWorkingDirectory(workdir);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(QStringLiteral("openssl"), args);
    if (!p.waitForStarted(10000) || !p.waitForFinished(60000) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        *error = QStringLiteral("openssl %1 failed: %2")
                     .arg(args.join(QLatin1Char(' ')), QString::fromLocal8Bit(p.readAll()));
        return false;
    }
    return true;
}

} // namespace

bool writeFile(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return false;
    return f.write(bytes) == bytes.size();
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray();
    return f.readAll();
}

// ---------------------------------------------------------------------------------------------
// TestCa

TestCa::TestCa()
{
    m_ok = m_dir.isValid() && make();
    if (!m_dir.isValid())
        m_error = QStringLiteral("cannot create a temporary folder for the test CA");
}

TestCa::~TestCa() = default;

QString TestCa::caFile() const
{
    return m_dir.filePath(QStringLiteral("ca.pem"));
}
QString TestCa::certFile() const
{
    return m_dir.filePath(QStringLiteral("server.pem"));
}
QString TestCa::keyFile() const
{
    return m_dir.filePath(QStringLiteral("server.key"));
}
QString TestCa::untrustedCaFile() const
{
    return m_dir.filePath(QStringLiteral("other-ca.pem"));
}
QString TestCa::untrustedCertFile() const
{
    return m_dir.filePath(QStringLiteral("other-server.pem"));
}
QString TestCa::untrustedKeyFile() const
{
    return m_dir.filePath(QStringLiteral("other-server.key"));
}

void TestCa::trustForThisProcess() const
{
    qputenv("SSL_CERT_FILE", QFile::encodeName(caFile()));
}

bool TestCa::make()
{
    const QString d = m_dir.path();
    const QByteArray ext = "basicConstraints=critical,CA:FALSE\n"
                           "keyUsage=critical,digitalSignature,keyEncipherment\n"
                           "extendedKeyUsage=serverAuth\n"
                           "subjectAltName=DNS:localhost,IP:127.0.0.1\n";
    if (!writeFile(m_dir.filePath(QStringLiteral("server.ext")), ext)) {
        m_error = QStringLiteral("cannot write the certificate extensions file");
        return false;
    }
    const QStringList ec = {QStringLiteral("-newkey"), QStringLiteral("ec"), QStringLiteral("-pkeyopt"),
                            QStringLiteral("ec_paramgen_curve:prime256v1"), QStringLiteral("-nodes")};
    struct Pair
    {
        QString ca, caKey, cert, key, cn;
        int serial;
    };
    const Pair pairs[] = {
        {QStringLiteral("ca.pem"), QStringLiteral("ca.key"), QStringLiteral("server.pem"), QStringLiteral("server.key"),
         QStringLiteral("Sornex Test CA"), 2},
        {QStringLiteral("other-ca.pem"), QStringLiteral("other-ca.key"), QStringLiteral("other-server.pem"),
         QStringLiteral("other-server.key"), QStringLiteral("Sornex Untrusted Test CA"), 3},
    };
    for (const Pair& p : pairs) {
        QStringList caArgs = {QStringLiteral("req"), QStringLiteral("-x509")};
        caArgs << ec << QStringList{QStringLiteral("-keyout"), p.caKey,
                                    QStringLiteral("-out"),    p.ca,
                                    QStringLiteral("-days"),   QStringLiteral("30"),
                                    QStringLiteral("-subj"),   QStringLiteral("/CN=") + p.cn,
                                    QStringLiteral("-addext"), QStringLiteral("basicConstraints=critical,CA:TRUE"),
                                    QStringLiteral("-addext"), QStringLiteral("keyUsage=critical,keyCertSign,cRLSign")};
        if (!runOpenssl(caArgs, d, &m_error))
            return false;
        QStringList csrArgs = {QStringLiteral("req"), QStringLiteral("-new")};
        csrArgs << ec << QStringList{QStringLiteral("-keyout"), p.key,
                                     QStringLiteral("-out"),    p.cert + QStringLiteral(".csr"),
                                     QStringLiteral("-subj"),   QStringLiteral("/CN=localhost")};
        if (!runOpenssl(csrArgs, d, &m_error))
            return false;
        const QStringList signArgs = {QStringLiteral("x509"),        QStringLiteral("-req"),
                                      QStringLiteral("-in"),         p.cert + QStringLiteral(".csr"),
                                      QStringLiteral("-CA"),         p.ca,
                                      QStringLiteral("-CAkey"),      p.caKey,
                                      QStringLiteral("-set_serial"), QString::number(p.serial),
                                      QStringLiteral("-days"),       QStringLiteral("30"),
                                      QStringLiteral("-extfile"),    QStringLiteral("server.ext"),
                                      QStringLiteral("-out"),        p.cert};
        if (!runOpenssl(signArgs, d, &m_error))
            return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// ServerProcess

ServerProcess::ServerProcess(QString name, int portCount) : m_name(std::move(name)), m_ports(portCount, 0) {}

ServerProcess::~ServerProcess()
{
    stop();
}

quint16 ServerProcess::portAt(int index) const
{
    return index < m_ports.size() ? m_ports[index] : 0;
}

void ServerProcess::setPortCount(int count)
{
    m_ports.fill(0, count);
}

QString ServerProcess::path(const QString& name) const
{
    return m_dir.filePath(name);
}

QString ServerProcess::findProgram(const QStringList& names)
{
    const QStringList extra = {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin"), QStringLiteral("/usr/local/sbin")};
    for (const QString& n : names) {
        QString found = QStandardPaths::findExecutable(n);
        if (found.isEmpty())
            found = QStandardPaths::findExecutable(n, extra);
        if (!found.isEmpty())
            return found;
    }
    return names.value(0);
}

bool ServerProcess::start()
{
    m_error.clear();
    if (!m_dir.isValid()) {
        m_error = m_name + QStringLiteral(": cannot create a temporary folder");
        return false;
    }
    if (m_pid > 0)
        return true;
    QString why;
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startOnce(&why))
            return true;
        stop();
    }
    m_error = m_name + QStringLiteral(": ") + why;
    return false;
}

bool ServerProcess::startOnce(QString* error)
{
    for (int i = 0; i < m_ports.size(); ++i) {
        quint16 p = 0;
        do {
            p = freePort();
        } while (p != 0 && m_ports.mid(0, i).contains(p));
        if (p == 0) {
            *error = QStringLiteral("no free port");
            return false;
        }
        m_ports[i] = p;
    }
    QFile::remove(logFile());
    if (!writeConfig(error))
        return false;

    const QString prog = program();
    std::vector<std::string> args;
    args.push_back(QFile::encodeName(prog).toStdString());
    for (const QString& a : arguments())
        args.push_back(QFile::encodeName(a).toStdString());
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string folder = QFile::encodeName(m_dir.path()).toStdString();
    const std::string console = QFile::encodeName(path(QStringLiteral("console.txt"))).toStdString();
    const int out = ::open(console.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (out < 0) {
        *error = QStringLiteral("cannot open the console file");
        return false;
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        *error = QStringLiteral("fork failed");
        return false;
    }
    if (pid == 0) {
        // Child: own process group (so that stop() reaches every process the daemon forks), killed
        // with the test program, output into the console file.
        ::setpgid(0, 0);
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent)
            ::_exit(127);
        ::dup2(out, STDOUT_FILENO);
        ::dup2(out, STDERR_FILENO);
        const int devnull = ::open("/dev/null", O_RDONLY);
        if (devnull >= 0)
            ::dup2(devnull, STDIN_FILENO);
        if (::chdir(folder.c_str()) != 0)
            ::_exit(127);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(out);
    ::setpgid(pid, pid); // also from the parent, so that stop() works even before the child ran
    m_pid = pid;
    return waitUntilListening(error);
}

bool ServerProcess::waitUntilListening(QString* error)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 10000) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *error = QStringLiteral("exited during start-up (status %1)\nconsole:\n%2\nlog:\n%3")
                         .arg(status)
                         .arg(tail(consoleText()), tail(logText()));
            return false;
        }
        bool all = true;
        for (quint16 p : m_ports)
            all = all && canConnect(p);
        if (all)
            return true;
        QThread::msleep(20);
    }
    *error = QStringLiteral("does not accept connections after 10 s\nconsole:\n%1\nlog:\n%2")
                 .arg(tail(consoleText()), tail(logText()));
    return false;
}

void ServerProcess::stop()
{
    if (m_pid <= 0)
        return;
    const pid_t group = m_pid;
    ::kill(-group, SIGTERM);
    QElapsedTimer timer;
    timer.start();
    bool reaped = false;
    // Wait for the daemon itself and for every process left in its group (workers, children).
    while (timer.elapsed() < 5000) {
        if (!reaped) {
            int status = 0;
            reaped = ::waitpid(group, &status, WNOHANG) == group;
        }
        if (reaped && ::kill(-group, 0) != 0 && errno == ESRCH)
            break;
        QThread::msleep(10);
    }
    ::kill(-group, SIGKILL);
    if (!reaped) {
        int status = 0;
        ::waitpid(group, &status, 0);
    }
    m_pid = -1;
}

bool ServerProcess::isRunning() const
{
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}

QString ServerProcess::logText() const
{
    return QString::fromUtf8(readFile(logFile()));
}

QString ServerProcess::consoleText() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("console.txt"))));
}

bool ServerProcess::waitForText(const QString& file, const QString& needle, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (QString::fromUtf8(readFile(file)).contains(needle))
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

bool ServerProcess::waitForLog(const QString& needle, int timeoutMs) const
{
    return waitForText(logFile(), needle, timeoutMs);
}

int ServerProcess::countLogLines(const QString& needle) const
{
    int n = 0;
    const QStringList lines = logText().split(QLatin1Char('\n'));
    for (const QString& l : lines)
        n += l.contains(needle) ? 1 : 0;
    return n;
}

// ---------------------------------------------------------------------------------------------
// NginxServer

NginxServer::NginxServer(const QString& documentRoot)
    : ServerProcess(QStringLiteral("nginx"), 1),
      m_root(documentRoot.isEmpty() ? path(QStringLiteral("www")) : documentRoot)
{
    QDir().mkpath(m_root);
}

void NginxServer::enableHttps(const QString& certFile, const QString& keyFile)
{
    m_https = true;
    countPorts();
    m_cert = certFile;
    m_key = keyFile;
}

void NginxServer::enableSecondHttpPort()
{
    m_secondHttp = true;
    countPorts();
}

void NginxServer::logHostNames()
{
    m_logHost = true;
}

void NginxServer::countPorts()
{
    setPortCount(1 + (m_https ? 1 : 0) + (m_secondHttp ? 1 : 0));
}

void NginxServer::addLocation(const QString& block)
{
    m_locations << block;
}

bool NginxServer::writeDocument(const QString& relativePath, const QByteArray& bytes) const
{
    return writeFile(m_root + QLatin1Char('/') + relativePath, bytes);
}

QString NginxServer::url(const QString& path, const QString& host) const
{
    return QStringLiteral("http://%1:%2%3").arg(host).arg(httpPort()).arg(path);
}

QString NginxServer::httpsUrl(const QString& path, const QString& host) const
{
    return QStringLiteral("https://%1:%2%3").arg(host).arg(httpsPort()).arg(path);
}

QString NginxServer::accessLog() const
{
    return QString::fromUtf8(readFile(path(QStringLiteral("access.log"))));
}

bool NginxServer::waitForAccessLog(const QString& needle, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (accessLog().contains(needle))
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

int NginxServer::countAccessLines(const QString& needle) const
{
    int n = 0;
    const QStringList lines = accessLog().split(QLatin1Char('\n'));
    for (const QString& l : lines)
        n += l.contains(needle) ? 1 : 0;
    return n;
}

QString NginxServer::program() const
{
    return findProgram({QStringLiteral("nginx")});
}

QStringList NginxServer::arguments() const
{
    return {QStringLiteral("-p"), folder(), QStringLiteral("-c"), path(QStringLiteral("nginx.conf")),
            QStringLiteral("-e"), logFile()};
}

QString NginxServer::logFile() const
{
    return path(QStringLiteral("error.log"));
}

bool NginxServer::writeConfig(QString* error)
{
    // The workers of a master running as root switch to an unprivileged user by default, which
    // could not read a document root inside a private temporary folder.
    QString conf;
    if (::geteuid() == 0)
        conf += QStringLiteral("user root root;\n");
    conf += QStringLiteral("daemon off;\nworker_processes 1;\n");
    conf += QStringLiteral("pid %1;\nlock_file %2;\nerror_log %3 info;\n")
                .arg(path(QStringLiteral("nginx.pid")), path(QStringLiteral("nginx.lock")), logFile());
    conf += QStringLiteral("events { worker_connections 256; }\nhttp {\n");
    conf +=
        QStringLiteral("  types { text/html html htm; text/plain txt; }\n  default_type application/octet-stream;\n");
    conf += QStringLiteral("  log_format sornex '$remote_addr $server_port \"$request\" $status $body_bytes_sent "
                           "\"$http_user_agent\" \"$http_via\"%1';\n")
                .arg(m_logHost ? QStringLiteral(" $host") : QString());
    conf += QStringLiteral("  access_log %1 sornex;\n").arg(path(QStringLiteral("access.log")));
    for (const char* t : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
        conf += QStringLiteral("  %1_temp_path %2;\n")
                    .arg(QLatin1String(t), path(QLatin1String(t) + QStringLiteral("_temp")));
    }
    conf += QStringLiteral("  server {\n    listen 127.0.0.1:%1;\n").arg(httpPort());
    if (m_secondHttp)
        conf += QStringLiteral("    listen 127.0.0.1:%1;\n").arg(secondHttpPort());
    if (m_https) {
        conf += QStringLiteral("    listen 127.0.0.1:%1 ssl;\n    ssl_certificate %2;\n    ssl_certificate_key %3;\n")
                    .arg(QString::number(portAt(1)), m_cert, m_key);
    }
    conf += QStringLiteral("    server_name localhost;\n    root %1;\n").arg(m_root);
    for (const QString& l : m_locations)
        conf += QStringLiteral("    ") + l + QLatin1Char('\n');
    conf += QStringLiteral("  }\n}\n");
    if (!writeFile(path(QStringLiteral("nginx.conf")), conf.toUtf8())) {
        *error = QStringLiteral("cannot write nginx.conf");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// TinyproxyServer

TinyproxyServer::TinyproxyServer() : ServerProcess(QStringLiteral("tinyproxy"), 1) {}

QString TinyproxyServer::program() const
{
    return findProgram({QStringLiteral("tinyproxy")});
}

QStringList TinyproxyServer::arguments() const
{
    return {QStringLiteral("-d"), QStringLiteral("-c"), path(QStringLiteral("tinyproxy.conf"))};
}

QString TinyproxyServer::logFile() const
{
    return path(QStringLiteral("tinyproxy.log"));
}

bool TinyproxyServer::writeConfig(QString* error)
{
    // No ConnectPort line: CONNECT is allowed to every port (the test servers use random ones).
    QString conf =
        QStringLiteral("Port %1\nListen 127.0.0.1\nTimeout 60\nMaxClients 64\nAllow 127.0.0.1\n").arg(port());
    conf += QStringLiteral("LogFile \"%1\"\nLogLevel Info\nPidFile \"%2\"\n")
                .arg(logFile(), path(QStringLiteral("tinyproxy.pid")));
    if (!writeFile(path(QStringLiteral("tinyproxy.conf")), conf.toUtf8())) {
        *error = QStringLiteral("cannot write tinyproxy.conf");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// StunnelServer

StunnelServer::StunnelServer(quint16 targetPort, const QString& certFile, const QString& keyFile)
    : ServerProcess(QStringLiteral("stunnel"), 1), m_target(targetPort), m_cert(certFile), m_key(keyFile)
{}

QString StunnelServer::program() const
{
    return findProgram({QStringLiteral("stunnel4"), QStringLiteral("stunnel")});
}

QStringList StunnelServer::arguments() const
{
    return {path(QStringLiteral("stunnel.conf"))};
}

QString StunnelServer::logFile() const
{
    return path(QStringLiteral("stunnel.log"));
}

bool StunnelServer::writeConfig(QString* error)
{
    QString conf = QStringLiteral("foreground = yes\npid = %1\noutput = %2\ndebug = notice\n")
                       .arg(path(QStringLiteral("stunnel.pid")), logFile());
    conf += QStringLiteral("[tls]\naccept = 127.0.0.1:%1\nconnect = 127.0.0.1:%2\ncert = %3\nkey = %4\n")
                .arg(QString::number(port()), QString::number(m_target), m_cert, m_key);
    if (!writeFile(path(QStringLiteral("stunnel.conf")), conf.toUtf8())) {
        *error = QStringLiteral("cannot write stunnel.conf");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// DanteServer

DanteServer::DanteServer() : ServerProcess(QStringLiteral("danted"), 1) {}

QString DanteServer::program() const
{
    return findProgram({QStringLiteral("danted")});
}

QStringList DanteServer::arguments() const
{
    return {QStringLiteral("-f"), path(QStringLiteral("danted.conf")),
            QStringLiteral("-p"), path(QStringLiteral("danted.pid")),
            QStringLiteral("-N"), QStringLiteral("1")};
}

QString DanteServer::logFile() const
{
    return path(QStringLiteral("danted.log"));
}

bool DanteServer::writeConfig(QString* error)
{
    QString conf = QStringLiteral("logoutput: %1\ninternal: 127.0.0.1 port = %2\nexternal: 127.0.0.1\n")
                       .arg(logFile())
                       .arg(port());
    conf += QStringLiteral("clientmethod: none\nsocksmethod: none\n");
    const QString user = ::geteuid() == 0 ? QStringLiteral("root") : QString();
    if (!user.isEmpty())
        conf += QStringLiteral("user.privileged: %1\nuser.unprivileged: %1\n").arg(user);
    conf += QStringLiteral("client pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  log: connect error\n}\n");
    conf += QStringLiteral("socks pass {\n  from: 127.0.0.0/8 to: 0.0.0.0/0\n  command: connect\n"
                           "  log: connect error\n}\n");
    if (!writeFile(path(QStringLiteral("danted.conf")), conf.toUtf8())) {
        *error = QStringLiteral("cannot write danted.conf");
        return false;
    }
    return true;
}

// ---------------------------------------------------------------------------------------------
// SilentServer

SilentServer::SilentServer(QByteArray greeting) : m_greeting(std::move(greeting)) {}

SilentServer::~SilentServer()
{
    if (m_thread.joinable()) {
        const char byte = 0;
        [[maybe_unused]] const ssize_t n = ::write(m_wakePipe[1], &byte, 1);
        m_thread.join();
    }
    for (int fd : {m_listenFd, m_wakePipe[0], m_wakePipe[1]}) {
        if (fd >= 0)
            ::close(fd);
    }
}

int listenOnLoopback(quint16 port, int backlog, quint16* bound)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        return -1;
    }
    *bound = ntohs(addr.sin_port);
    return fd;
}

bool SilentServer::start(quint16 port)
{
    if (::pipe2(m_wakePipe, O_CLOEXEC) != 0)
        return false;
    m_listenFd = listenOnLoopback(port, 64, &m_port);
    if (m_listenFd < 0)
        return false;
    m_thread = std::thread([this] { run(); });
    return true;
}

QByteArray SilentServer::received() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

bool SilentServer::waitForReceived(const QByteArray& needle, int timeoutMs) const
{
    QElapsedTimer timer;
    timer.start();
    for (;;) {
        if (received().contains(needle))
            return true;
        if (timer.elapsed() >= timeoutMs)
            return false;
        QThread::msleep(20);
    }
}

void SilentServer::run()
{
    std::vector<int> open;   // clients that may still send
    std::vector<int> closed; // clients that hung up (kept until the end, like the others)
    for (;;) {
        std::vector<pollfd> fds = {{m_listenFd, POLLIN, 0}, {m_wakePipe[0], POLLIN, 0}};
        for (int c : open)
            fds.push_back({c, POLLIN, 0});
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR)
                continue;
            break;
        }
        if (fds[1].revents)
            break;
        for (std::size_t i = 2; i < fds.size(); ++i) {
            if (!fds[i].revents)
                continue;
            char buf[4096];
            const ssize_t n = ::recv(fds[i].fd, buf, sizeof buf, 0);
            if (n > 0) {
                std::lock_guard<std::mutex> guard(m_mutex);
                m_received.append(buf, int(n));
            } else {
                closed.push_back(fds[i].fd);
                open.erase(std::find(open.begin(), open.end(), fds[i].fd));
            }
        }
        if (fds[0].revents & POLLIN) {
            const int c = ::accept4(m_listenFd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c >= 0) {
                open.push_back(c);
                m_accepted.fetch_add(1);
                if (!m_greeting.isEmpty()) [[maybe_unused]]
                    const ssize_t n = ::send(c, m_greeting.constData(), m_greeting.size(), MSG_NOSIGNAL);
            }
        }
    }
    for (int c : open)
        ::close(c);
    for (int c : closed)
        ::close(c);
}

} // namespace sornex_test
