#pragma once
// A throw-away PostgreSQL server for a test program: a cluster made with initdb in a temporary
// folder, its postmaster listening on a free 127.0.0.1 port and on a Unix socket inside that
// folder, and gone with every process it started when the object goes away.
//
// Typical use (one server per test program: initdb and the first start take about two seconds):
//
//     sornex_test::PostgresServer pg;          // e.g. a member of the test class
//     QVERIFY2(pg.start(), qPrintable(pg.error()));
//     sornex::storage::PgConnection c(pg.uri().toStdString());    // TCP, role "sornex", password
//     QCOMPARE(pg.query(QStringLiteral("SELECT count(*) FROM t")), QStringLiteral("3"));
//
// The binaries are Debian's, from the newest /usr/lib/postgresql/<version>/bin. PostgreSQL refuses
// to run as root, and CI runs as root: then the server (initdb and the postmaster) runs as the
// unprivileged user "postgres" that the postgresql package creates ("nobody" where it is missing),
// with the folder given to that user; otherwise it runs as the current user. psql, which the
// helpers below use as the superuser over the Unix socket, runs as the current user.
//
// The postmaster runs in the foreground as a child of the test program, in a process group of its
// own and killed with the test program (PR_SET_PDEATHSIG), so that a test program that crashes
// leaves no server behind; that is why it is started directly rather than through pg_ctl, which
// would detach it. (The death signal follows the thread that called start(): call it from the
// test's main thread.) stop(), restartImmediate() and kill() send the signals pg_ctl's shutdown modes
// send (SIGINT for "fast", SIGQUIT for "immediate") or SIGKILL.
//
// Fast settings: fsync and full-page writes off (setDurable(true) keeps them on, for a test that
// crashes the server and wants what was committed), synchronous commit on (a commit is in the
// write-ahead log before it returns, so committed rows survive restartImmediate() and kill()).
// max_connections is 150: three harvesters of twenty workers each, their tools and the tests'.
//
// Authentication: trust over the Unix socket, scram-sha-256 over TCP. The first start creates the
// role user() with password() (which holds characters a URI must escape) and the database
// database() owned by it; the bootstrap superuser is "postgres", without a password.

#include <sys/types.h>

#include <QString>
#include <QTemporaryDir>

namespace sornex_test {

class PostgresServer final
{
public:
    PostgresServer();
    ~PostgresServer();
    PostgresServer(const PostgresServer&) = delete;
    PostgresServer& operator=(const PostgresServer&) = delete;

    // Before the first start(): serve TLS with this certificate and key (e.g. TestCa's), copied
    // into the folder with the key readable only by the server's user. False with error() set
    // when they cannot be copied.
    bool enableTls(const QString& certFile, const QString& keyFile);
    // Before the first start(): keep fsync and full-page writes on.
    void setDurable(bool durable);

    // The first call makes the cluster (initdb), starts it on a free port and creates the role
    // and the database; a later call starts the same cluster again on the same port. Waits until
    // the server accepts connections (after crash recovery, if any). False with error() set.
    bool start();
    // Fast shutdown (as pg_ctl stop -m fast), waiting until every server process has gone.
    void stop();
    // Immediate shutdown (as pg_ctl restart -m immediate): no checkpoint, every session cut off,
    // then a start that runs crash recovery. False with error() set when it did not come back.
    bool restartImmediate();
    // SIGKILL of the postmaster alone, as a crash would; its sessions end when they notice.
    // start() brings the cluster back.
    void kill();
    bool isRunning() const;

    QString error() const { return m_error; }
    QString folder() const { return m_dir.path(); } // also the Unix socket's folder
    quint16 port() const { return m_port; }
    QString binDir() const { return m_bin; }        // e.g. /usr/lib/postgresql/15/bin
    QString serverUser() const { return m_osUser; } // the operating-system user of the server
    QString logText() const;                        // what the server wrote to its error stream

    QString user() const;     // the role created at the first start
    QString password() const; // its password
    QString database() const; // the database it owns

    // postgresql://user:password@127.0.0.1:port/database, each part percent-encoded; empty
    // arguments mean user(), password() and database(). host: "127.0.0.1" or "localhost".
    QString uri(const QString& database = QString(), const QString& user = QString(),
                const QString& password = QString(), const QString& host = QStringLiteral("127.0.0.1")) const;
    // postgresql:///database?host=<folder>&port=<port>&user=<user>: the Unix socket, no password.
    QString socketUri(const QString& database = QString(), const QString& user = QString()) const;

    // Run as the superuser through psql over the Unix socket, one statement each (CREATE DATABASE
    // cannot share its string with another). False with error() set on failure.
    bool createRole(const QString& name, const QString& password);
    bool createDatabase(const QString& name, const QString& owner);
    bool createSchema(const QString& database, const QString& schema, const QString& owner);
    // Any SQL, in database() unless told otherwise; *output gets the result rows, one a line,
    // fields separated by '|'.
    bool execSql(const QString& sql, const QString& database = QString(), QString* output = nullptr);
    // The output of execSql, or a null QString on failure.
    QString query(const QString& sql, const QString& database = QString());

    // SQL quoting for the helpers' callers: "ident" and 'literal'.
    static QString quoteIdent(const QString& name);
    static QString quoteLiteral(const QString& text);

private:
    bool prepare();
    bool initCluster();
    bool writeSettings();
    bool launch();
    bool waitUntilReady(QString* why);
    void waitForGroupExit(int timeoutMs);
    bool giveToServer(const QString& path) const;
    bool runTool(const QString& tool, const QStringList& args, bool asServer, QString* output);

    QTemporaryDir m_dir;
    QString m_bin;
    QString m_osUser;
    uid_t m_uid = 0;
    gid_t m_gid = 0;
    bool m_switchUser = false;
    bool m_initialized = false;
    bool m_tls = false;
    bool m_durable = false;
    quint16 m_port = 0;
    pid_t m_pid = -1;   // the postmaster
    pid_t m_group = -1; // its process group, which may outlive it for a moment
    QString m_error;
};

} // namespace sornex_test
