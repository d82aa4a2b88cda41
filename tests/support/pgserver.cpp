#include "support/pgserver.h"

#include <cerrno>
#include <string>
#include <vector>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QStringList>
#include <QThread>
#include <QUrl>

#include "support/servers.h"
#include "support/testsupport.h"

namespace sornex_test {
namespace {

const QString kSuperuser = QStringLiteral("postgres");
const QString kRole = QStringLiteral("sornex");
// Characters that a URI must percent-encode and SQL must quote.
const QString kRolePassword = QStringLiteral("pw:'s@c/r%t?");
const QString kDatabase = QStringLiteral("sornex");
constexpr int kReadyTimeoutMs = 60000; // crash recovery on a slow machine included

QString tail(const QString& text, int lines = 20)
{
    QStringList all = text.split(QLatin1Char('\n'));
    while (all.size() > lines)
        all.removeFirst();
    return all.join(QLatin1Char('\n'));
}

// The newest installed server: /usr/lib/postgresql/<major>/bin with initdb and postgres.
QString findBinDir()
{
    const QDir root(QStringLiteral("/usr/lib/postgresql"));
    int best = -1;
    QString found;
    for (const QString& entry : root.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        const int major = entry.toInt(&numeric);
        const QString bin = root.filePath(entry + QStringLiteral("/bin"));
        if (numeric && major > best && QFileInfo(bin + QStringLiteral("/initdb")).isExecutable() &&
            QFileInfo(bin + QStringLiteral("/postgres")).isExecutable()) {
            best = major;
            found = bin;
        }
    }
    return found;
}

// The environment of the tools without the PG* variables of whoever runs the tests, which would
// otherwise steer psql to another server or another mode.
QProcessEnvironment toolEnvironment()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const QString& name : env.keys()) {
        if (name.startsWith(QStringLiteral("PG")))
            env.remove(name);
    }
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    return env;
}

} // namespace

PostgresServer::PostgresServer() : m_bin(findBinDir()) {}

PostgresServer::~PostgresServer()
{
    // Immediate: nothing of this cluster is kept, so a shutdown checkpoint would be wasted time.
    if (m_pid > 0) {
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        QElapsedTimer timer;
        timer.start();
        while (::waitpid(m_pid, &status, WNOHANG) == 0 && timer.elapsed() < 10000)
            QThread::msleep(5);
        ::kill(-m_group, SIGKILL);
        ::waitpid(m_pid, &status, WNOHANG);
        m_pid = -1;
    }
    waitForGroupExit(5000);
}

bool PostgresServer::enableTls(const QString& certFile, const QString& keyFile)
{
    const QString cert = m_dir.filePath(QStringLiteral("server.crt"));
    const QString key = m_dir.filePath(QStringLiteral("server.key"));
    QFile::remove(cert);
    QFile::remove(key);
    // The server refuses a key that others may read; the owner follows in prepare().
    m_tls = QFile::copy(certFile, cert) && QFile::copy(keyFile, key) && ::chmod(QFile::encodeName(key), 0600) == 0;
    if (!m_tls)
        m_error = QStringLiteral("postgres: cannot copy the TLS certificate and key into the server's folder");
    return m_tls;
}

void PostgresServer::setDurable(bool durable)
{
    m_durable = durable;
}

QString PostgresServer::user() const
{
    return kRole;
}
QString PostgresServer::password() const
{
    return kRolePassword;
}
QString PostgresServer::database() const
{
    return kDatabase;
}

QString PostgresServer::logText() const
{
    return QString::fromUtf8(readFile(m_dir.filePath(QStringLiteral("postgres.log"))));
}

bool PostgresServer::giveToServer(const QString& path) const
{
    return !m_switchUser || ::chown(QFile::encodeName(path), m_uid, m_gid) == 0;
}

// Who runs the server, and the folder made theirs.
bool PostgresServer::prepare()
{
    if (!m_dir.isValid()) {
        m_error = QStringLiteral("postgres: cannot create a temporary folder");
        return false;
    }
    if (m_bin.isEmpty()) {
        m_error = QStringLiteral("postgres: no server under /usr/lib/postgresql/<version>/bin (Debian's postgresql)");
        return false;
    }
    m_switchUser = ::geteuid() == 0;
    if (m_switchUser) {
        const passwd* pw = ::getpwnam("postgres");
        if (!pw)
            pw = ::getpwnam("nobody");
        if (!pw) {
            m_error = QStringLiteral("postgres: running as root, and neither user postgres nor nobody exists");
            return false;
        }
        m_osUser = QString::fromLocal8Bit(pw->pw_name);
        m_uid = pw->pw_uid;
        m_gid = pw->pw_gid;
    } else {
        m_uid = ::geteuid();
        m_gid = ::getegid();
        const passwd* pw = ::getpwuid(m_uid);
        m_osUser = pw ? QString::fromLocal8Bit(pw->pw_name) : QString::number(m_uid);
    }
    if (!giveToServer(m_dir.path())) {
        m_error = QStringLiteral("postgres: cannot give the folder %1 to user %2").arg(m_dir.path(), m_osUser);
        return false;
    }
    if (m_tls && !(giveToServer(m_dir.filePath(QStringLiteral("server.crt"))) &&
                   giveToServer(m_dir.filePath(QStringLiteral("server.key"))))) {
        m_error = QStringLiteral("postgres: cannot give the TLS key to user %1").arg(m_osUser);
        return false;
    }
    return true;
}

bool PostgresServer::runTool(const QString& tool, const QStringList& args, bool asServer, QString* output)
{
    QProcess p;
    p.setProcessEnvironment(toolEnvironment());
    p.setWorkingDirectory(m_dir.path());
    p.setProcessChannelMode(QProcess::SeparateChannels);
    const QString program = m_bin + QLatin1Char('/') + tool;
    if (asServer && m_switchUser) {
        // util-linux's setpriv: no shell, no PAM, no login environment; just the user switch.
        QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
        if (setpriv.isEmpty())
            setpriv = QStringLiteral("/usr/bin/setpriv");
        QStringList all = {QStringLiteral("--reuid=%1").arg(m_uid), QStringLiteral("--regid=%1").arg(m_gid),
                           QStringLiteral("--clear-groups"), QStringLiteral("--"), program};
        all << args;
        p.start(setpriv, all);
    } else {
        p.start(program, args);
    }
    const bool finished = p.waitForStarted(10000) && p.waitForFinished(120000);
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    const QString err = QString::fromUtf8(p.readAllStandardError());
    if (output)
        *output = out;
    if (!finished || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        if (!finished)
            p.kill();
        m_error = QStringLiteral("%1 failed (exit %2): %3%4").arg(tool).arg(p.exitCode()).arg(tail(err), tail(out, 5));
        return false;
    }
    return true;
}

bool PostgresServer::initCluster()
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    if (!runTool(QStringLiteral("initdb"),
                 {QStringLiteral("-D"), data, QStringLiteral("-U"), kSuperuser, QStringLiteral("-E"),
                  QStringLiteral("UTF8"), QStringLiteral("--locale=C"), QStringLiteral("--auth=trust"),
                  QStringLiteral("--no-sync"), QStringLiteral("--no-instructions")},
                 true, nullptr))
        return false;
    const QByteArray hba = "# written by the test's PostgresServer\n"
                           "local all all trust\n"
                           "host all all 127.0.0.1/32 scram-sha-256\n";
    QFile conf(data + QStringLiteral("/postgresql.conf"));
    if (!writeFile(data + QStringLiteral("/pg_hba.conf"), hba) || !conf.open(QIODevice::Append) ||
        conf.write("\ninclude 'sornex.conf'\n") < 0) {
        m_error = QStringLiteral("postgres: cannot write the cluster's configuration");
        return false;
    }
    return true;
}

bool PostgresServer::writeSettings()
{
    const QString data = m_dir.filePath(QStringLiteral("data"));
    const char* durability = m_durable ? "on" : "off";
    QString conf = QStringLiteral("listen_addresses = '127.0.0.1'\nport = %1\nunix_socket_directories = '%2'\n")
                       .arg(m_port)
                       .arg(m_dir.path());
    conf += QStringLiteral("max_connections = 150\nshared_buffers = 64MB\njit = off\n");
    conf +=
        QStringLiteral("fsync = %1\nfull_page_writes = %1\nsynchronous_commit = on\n").arg(QLatin1String(durability));
    conf += QStringLiteral("password_encryption = 'scram-sha-256'\nlogging_collector = off\n"
                           "log_destination = 'stderr'\n");
    if (m_tls) {
        conf += QStringLiteral("ssl = on\nssl_cert_file = '%1'\nssl_key_file = '%2'\n")
                    .arg(m_dir.filePath(QStringLiteral("server.crt")), m_dir.filePath(QStringLiteral("server.key")));
    }
    const QString path = data + QStringLiteral("/sornex.conf");
    if (!writeFile(path, conf.toUtf8()) || !giveToServer(path)) {
        m_error = QStringLiteral("postgres: cannot write sornex.conf");
        return false;
    }
    return true;
}

bool PostgresServer::start()
{
    m_error.clear();
    if (m_pid > 0)
        return true;
    if (!m_initialized) {
        if (!prepare() || !initCluster())
            return false;
        // A port that someone else takes between the look-up and the bind makes the postmaster
        // exit at once: try another one.
        QString why;
        for (int attempt = 0; attempt < 3; ++attempt) {
            m_port = freePort();
            if (!writeSettings())
                return false;
            if (launch() && waitUntilReady(&why))
                break;
            stop();
            m_port = 0;
        }
        if (m_port == 0) {
            m_error = QStringLiteral("postgres: ") + why;
            return false;
        }
        m_initialized = true;
        return createRole(kRole, kRolePassword) && createDatabase(kDatabase, kRole);
    }
    // Sessions of a postmaster that was killed hold on to its shared memory until they notice;
    // a new postmaster would refuse to start beside them.
    waitForGroupExit(10000);
    QString why;
    if (!writeSettings() || !launch())
        return false;
    if (!waitUntilReady(&why)) {
        m_error = QStringLiteral("postgres: ") + why;
        return false;
    }
    return true;
}

bool PostgresServer::launch()
{
    const std::string postgres = QFile::encodeName(m_bin + QStringLiteral("/postgres")).toStdString();
    const std::string data = QFile::encodeName(m_dir.filePath(QStringLiteral("data"))).toStdString();
    const std::string folder = QFile::encodeName(m_dir.path()).toStdString();
    const std::string log = QFile::encodeName(m_dir.filePath(QStringLiteral("postgres.log"))).toStdString();
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (out < 0) {
        m_error = QStringLiteral("postgres: cannot open the log file");
        return false;
    }
    std::vector<std::string> envStrings;
    const QProcessEnvironment env = toolEnvironment();
    for (const QString& name : env.keys())
        envStrings.push_back((name + QLatin1Char('=') + env.value(name)).toStdString());
    std::vector<char*> envp;
    for (std::string& e : envStrings)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string arg0 = postgres, arg1 = "-D", arg2 = data;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    const bool switchUser = m_switchUser;
    const uid_t uid = m_uid;
    const gid_t gid = m_gid;
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid < 0) {
        ::close(out);
        m_error = QStringLiteral("postgres: fork failed");
        return false;
    }
    if (pid == 0) {
        ::setpgid(0, 0);
        if (switchUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(126);
        // After the user switch, which clears it.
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
        ::execve(argv[0], argv, envp.data());
        ::_exit(127);
    }
    ::close(out);
    ::setpgid(pid, pid);
    m_pid = pid;
    m_group = pid;
    return true;
}

// Ready as pg_ctl sees it: postmaster.pid names our postmaster and says "ready".
bool PostgresServer::waitUntilReady(QString* why)
{
    const QString pidFile = m_dir.filePath(QStringLiteral("data/postmaster.pid"));
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < kReadyTimeoutMs) {
        int status = 0;
        if (::waitpid(m_pid, &status, WNOHANG) == m_pid) {
            m_pid = -1;
            *why = QStringLiteral("exited during start-up (status %1); log:\n%2").arg(status).arg(tail(logText()));
            return false;
        }
        const QStringList lines = QString::fromUtf8(readFile(pidFile)).split(QLatin1Char('\n'));
        if (lines.size() >= 8 && lines[0].trimmed().toInt() == m_pid && lines[7].trimmed() == QStringLiteral("ready"))
            return true;
        QThread::msleep(20);
    }
    *why = QStringLiteral("not ready after %1 s; log:\n%2").arg(kReadyTimeoutMs / 1000).arg(tail(logText()));
    return false;
}

void PostgresServer::waitForGroupExit(int timeoutMs)
{
    if (m_group <= 0)
        return;
    QElapsedTimer timer;
    timer.start();
    while (!(::kill(-m_group, 0) != 0 && errno == ESRCH)) {
        if (timer.elapsed() >= timeoutMs) {
            ::kill(-m_group, SIGKILL);
            QThread::msleep(50);
            break;
        }
        QThread::msleep(10);
    }
    m_group = m_pid > 0 ? m_group : -1;
}

void PostgresServer::stop()
{
    if (m_pid <= 0) {
        waitForGroupExit(5000);
        return;
    }
    const int modes[] = {SIGINT, SIGQUIT, SIGKILL}; // fast, immediate, and at last no choice
    int status = 0;
    bool reaped = false;
    for (int sig : modes) {
        ::kill(m_pid, sig);
        QElapsedTimer timer;
        timer.start();
        while (!(reaped = ::waitpid(m_pid, &status, WNOHANG) == m_pid) && timer.elapsed() < 10000)
            QThread::msleep(5);
        if (reaped)
            break;
    }
    m_pid = -1;
    waitForGroupExit(5000);
}

bool PostgresServer::restartImmediate()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGQUIT);
        int status = 0;
        QElapsedTimer timer;
        timer.start();
        while (::waitpid(m_pid, &status, WNOHANG) == 0 && timer.elapsed() < 10000)
            QThread::msleep(5);
        m_pid = -1;
    }
    return start();
}

void PostgresServer::kill()
{
    if (m_pid <= 0)
        return;
    ::kill(m_pid, SIGKILL);
    int status = 0;
    ::waitpid(m_pid, &status, 0);
    m_pid = -1;
}

bool PostgresServer::isRunning() const
{
    return m_pid > 0 && ::kill(m_pid, 0) == 0;
}

QString PostgresServer::uri(const QString& database, const QString& user, const QString& password,
                            const QString& host) const
{
    // Concatenated, not QString::arg(): the percent-encoded parts would look like its markers.
    const auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return QStringLiteral("postgresql://") + enc(user.isEmpty() ? kRole : user) + QLatin1Char(':') +
           enc(password.isEmpty() ? kRolePassword : password) + QLatin1Char('@') + host + QLatin1Char(':') +
           QString::number(m_port) + QLatin1Char('/') + enc(database.isEmpty() ? kDatabase : database);
}

QString PostgresServer::socketUri(const QString& database, const QString& user) const
{
    const auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
    return QStringLiteral("postgresql:///") + enc(database.isEmpty() ? kDatabase : database) +
           QStringLiteral("?host=") + enc(m_dir.path()) + QStringLiteral("&port=") + QString::number(m_port) +
           QStringLiteral("&user=") + enc(user.isEmpty() ? kRole : user);
}

QString PostgresServer::quoteIdent(const QString& name)
{
    QString q = name;
    q.replace(QLatin1Char('"'), QStringLiteral("\"\""));
    return QLatin1Char('"') + q + QLatin1Char('"');
}

QString PostgresServer::quoteLiteral(const QString& text)
{
    QString q = text;
    q.replace(QLatin1Char('\''), QStringLiteral("''"));
    return QLatin1Char('\'') + q + QLatin1Char('\'');
}

bool PostgresServer::execSql(const QString& sql, const QString& database, QString* output)
{
    const QString conninfo =
        QStringLiteral("host='%1' port=%2 user=%3 dbname='%4'")
            .arg(m_dir.path(), QString::number(m_port), kSuperuser, database.isEmpty() ? kDatabase : database);
    QString out;
    const bool ok =
        runTool(QStringLiteral("psql"),
                {QStringLiteral("-X"), QStringLiteral("-q"), QStringLiteral("-v"), QStringLiteral("ON_ERROR_STOP=1"),
                 QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-F"), QStringLiteral("|"),
                 QStringLiteral("-d"), conninfo, QStringLiteral("-c"), sql},
                false, &out);
    if (output) {
        if (out.endsWith(QLatin1Char('\n')))
            out.chop(1);
        *output = out;
    }
    return ok;
}

QString PostgresServer::query(const QString& sql, const QString& database)
{
    QString out;
    if (!execSql(sql, database, &out))
        return QString();
    return out.isNull() ? QStringLiteral("") : out;
}

bool PostgresServer::createRole(const QString& name, const QString& password)
{
    return execSql(QStringLiteral("CREATE ROLE %1 LOGIN PASSWORD %2").arg(quoteIdent(name), quoteLiteral(password)),
                   QStringLiteral("postgres"));
}

bool PostgresServer::createDatabase(const QString& name, const QString& owner)
{
    return execSql(QStringLiteral("CREATE DATABASE %1 OWNER %2").arg(quoteIdent(name), quoteIdent(owner)),
                   QStringLiteral("postgres"));
}

bool PostgresServer::createSchema(const QString& database, const QString& schema, const QString& owner)
{
    return execSql(QStringLiteral("CREATE SCHEMA %1 AUTHORIZATION %2").arg(quoteIdent(schema), quoteIdent(owner)),
                   database);
}

} // namespace sornex_test
