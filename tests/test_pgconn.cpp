// The PostgreSQL client layer against a real server started by the test: connections over the Unix
// socket, TCP and TLS, hostile parameter texts, the error kinds a store acts on (a server restart
// and a kill among them), the transaction guard, and passwords kept out of every message. libpq's
// own parser is the reference for what redaction keeps; psql (as the superuser) reads back what
// the layer wrote.

#include <memory>
#include <string>

#include <libpq-fe.h>

#include <QCryptographicHash>
#include <QtTest>

#include "support/pgserver.h"
#include "support/servers.h"
#include "utils/storage/pgconn.h"

namespace {

using sornex::storage::PgConnection;
using sornex::storage::PgError;
using sornex::storage::PgParam;
using sornex::storage::PgTransaction;

std::string str(const QString& s)
{
    return s.toStdString();
}

QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), int(s.size()));
}

// The options libpq reads from a connection string; a keyword missing from the map is unset.
QMap<QString, QString> libpqOptions(const QString& conninfo, bool* ok)
{
    QMap<QString, QString> out;
    char* error = nullptr;
    PQconninfoOption* options = PQconninfoParse(conninfo.toUtf8().constData(), &error);
    PQfreemem(error);
    *ok = options != nullptr;
    for (const PQconninfoOption* o = options; o && o->keyword; ++o) {
        if (o->val)
            out.insert(QString::fromUtf8(o->keyword), QString::fromUtf8(o->val));
    }
    PQconninfoFree(options);
    return out;
}

// Runs f and returns the PgError it throws; fails the test when it throws nothing.
template <typename F> std::unique_ptr<PgError> failure(F f)
{
    try {
        f();
    } catch (const PgError& e) {
        return std::make_unique<PgError>(e);
    }
    return nullptr;
}

} // namespace

class TestPgconn : public QObject
{
    Q_OBJECT

private:
    sornex_test::PostgresServer m_pg; // one server for the whole program: initdb takes a while
    std::unique_ptr<sornex_test::TestCa> m_ca;
    std::unique_ptr<sornex_test::PostgresServer> m_tlsPg;

private slots:
    void initTestCase()
    {
        // libpq's variables of whoever runs the tests (PGSSLMODE, PGHOST, ...) would steer the
        // connections made here.
        for (const QString& name : QProcessEnvironment::systemEnvironment().keys()) {
            if (name.startsWith(QStringLiteral("PG")))
                qunsetenv(name.toLocal8Bit().constData());
        }
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
        QVERIFY2(m_pg.createSchema(m_pg.database(), QStringLiteral("crawl"), m_pg.user()), qPrintable(m_pg.error()));
        QVERIFY2(m_pg.execSql(QStringLiteral("SET ROLE sornex;"
                                             "CREATE TABLE hostile (id serial PRIMARY KEY, v text);"
                                             "CREATE TABLE x (id int);"
                                             "CREATE TABLE ledger (v text);"
                                             "CREATE TABLE counters (id int PRIMARY KEY, n int);"
                                             "INSERT INTO counters VALUES (1, 0), (2, 0);"
                                             "CREATE TABLE crawl.survivors (tag text)")),
                 qPrintable(m_pg.error()));
    }

    void isPostgresUri_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("postgresql") << "postgresql://u:p@h:5432/db" << true;
        QTest::newRow("postgres") << "postgres://h/db" << true;
        QTest::newRow("socket") << "postgresql:///db?host=/run/pg" << true;
        QTest::newRow("file") << "mydata.db" << false;
        QTest::newRow("path") << "./postgresql://h/db" << false;
        QTest::newRow("upper case") << "POSTGRESQL://h/db" << false; // libpq would not read it as a URI
        QTest::newRow("key=value") << "host=h dbname=db" << false;
        QTest::newRow("one slash") << "postgresql:/h" << false;
        QTest::newRow("empty") << "" << false;
    }
    void isPostgresUri()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(sornex::storage::is_postgres_uri(str(text)), expected);
    }

    // Either form of a connection string names PostgreSQL; a file name never does, and an address
    // of another kind is told by its scheme.
    void connectionStringOrFile_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("postgres");
        QTest::addColumn<QString>("foreign"); // the scheme foreign_scheme finds
        QTest::newRow("uri") << "postgresql://u:p@h:5432/db" << true << "";
        QTest::newRow("key=value") << "host=h dbname=db user=u password=SeCrEt1 sslmode=require" << true << "";
        QTest::newRow("one pair") << "dbname=crawl" << true << "";
        QTest::newRow("quoted value") << "host=h dbname='my db'" << true << "";
        QTest::newRow("file") << "mydata" << false << "";
        QTest::newRow("file with =") << "tasks/a=b.mydata" << false << "";
        QTest::newRow("unknown key") << "colour=blue" << false << "";
        QTest::newRow("mysql") << "mysql://h/db" << false << "mysql";
        QTest::newRow("http") << "http://example.com/x" << false << "http";
        QTest::newRow("relative path") << "./postgresql://h/db" << false << "";
    }
    void connectionStringOrFile()
    {
        QFETCH(QString, text);
        QFETCH(bool, postgres);
        QFETCH(QString, foreign);
        QCOMPARE(sornex::storage::is_postgres_conninfo(str(text)), postgres);
        QCOMPARE(QString::fromStdString(sornex::storage::foreign_scheme(str(text))), foreign);
    }

    // The redacted text keeps every option libpq reads except the passwords, and shows no spelling
    // of them. `agrees`: libpq reads the text as options, with the password where a URI puts it
    // (not so when the password holds an unencoded '/' or '@'); then the options are compared too.
    void redaction_data()
    {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<bool>("agrees");
        QTest::newRow("uri") << "postgresql://alice:s3cr3t@db.example:5433/crawl?sslmode=require"
                             << QStringList{"s3cr3t"} << true;
        QTest::newRow("uri encoded") << "postgresql://alice:p%40ss%2Fw%3Frd@127.0.0.1/crawl"
                                     << QStringList{"p%40ss%2Fw%3Frd", "p@ss/w?rd"} << true;
        QTest::newRow("uri query") << "postgres://alice@h/db?application_name=x&password=t0psecret&connect_timeout=5"
                                   << QStringList{"t0psecret"} << true;
        QTest::newRow("uri both") << "postgresql://al:first1@h/db?sslpassword=keyphrase&sslkey=/k.pem"
                                  << QStringList{"first1", "keyphrase"} << true;
        QTest::newRow("uri raw slash") << "postgresql://alice:pa/ss@h/db" << QStringList{"pa/ss"} << false;
        QTest::newRow("uri raw at") << "postgresql://alice:pa@ss@h/db" << QStringList{"pa@ss"} << false;
        QTest::newRow("uri raw question") << "postgresql://alice:pa?ss@h/db" << QStringList{"pa?ss"} << true;
        QTest::newRow("pairs") << "host=h user=alice password=plainpw dbname=crawl" << QStringList{"plainpw"} << true;
        QTest::newRow("pairs quoted") << "host=h password = 'sp ace\\'q' dbname=crawl"
                                      << QStringList{"sp ace'q", "sp ace\\'q"} << true;
        QTest::newRow("no password") << "postgresql://alice@h:5432/db?sslmode=verify-full" << QStringList{} << true;
        QTest::newRow("bare name") << "crawl" << QStringList{} << false; // a database name: no options to parse
    }
    void redaction()
    {
        QFETCH(QString, conninfo);
        QFETCH(QStringList, secrets);
        QFETCH(bool, agrees);
        const QString shown = QString::fromStdString(sornex::storage::redacted(str(conninfo)));
        for (const QString& s : secrets)
            QVERIFY2(!shown.contains(s), qPrintable(shown));
        QCOMPARE(shown.contains(QStringLiteral("***")), !secrets.isEmpty());
        if (!agrees)
            return;
        bool okBefore = false, okAfter = false;
        QMap<QString, QString> before = libpqOptions(conninfo, &okBefore);
        QMap<QString, QString> after = libpqOptions(shown, &okAfter);
        QVERIFY(okBefore && okAfter);
        for (const char* secret : {"password", "sslpassword"}) {
            const QString key = QLatin1String(secret);
            QCOMPARE(after.contains(key), before.contains(key));
            if (after.contains(key))
                QCOMPARE(after.take(key), QStringLiteral("***"));
            before.remove(key);
        }
        QCOMPARE(after, before);
    }

    // Every way in: the Unix socket (trust), TCP with the password in the URI, in key=value form
    // and in libpq's environment.
    void connects_data()
    {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<QString>("pgpassword");
        QTest::addColumn<bool>("socket");
        QString quoted = m_pg.password();
        quoted.replace(QLatin1Char('\''), QStringLiteral("\\'"));
        QTest::newRow("socket") << m_pg.socketUri() << QString() << true;
        QTest::newRow("tcp") << m_pg.uri() << QString() << false;
        QTest::newRow("tcp postgres://") << m_pg.uri().replace(QStringLiteral("postgresql://"),
                                                               QStringLiteral("postgres://"))
                                         << QString() << false;
        QTest::newRow("key=value") << QStringLiteral("host=127.0.0.1 port=%1 user=sornex password='%2' dbname=sornex")
                                          .arg(m_pg.port())
                                          .arg(quoted)
                                   << QString() << false;
        QTest::newRow("PGPASSWORD") << QStringLiteral("postgresql://127.0.0.1:%1/sornex?user=sornex").arg(m_pg.port())
                                    << m_pg.password() << false;
    }
    void connects()
    {
        QFETCH(QString, conninfo);
        QFETCH(QString, pgpassword);
        QFETCH(bool, socket);
        if (!pgpassword.isEmpty())
            qputenv("PGPASSWORD", pgpassword.toUtf8());
        const auto restore = qScopeGuard([] { qunsetenv("PGPASSWORD"); });
        PgConnection c(str(conninfo));
        QVERIFY(c.is_open());
        QVERIFY(c.server_version() >= 100000);
        const auto r = c.exec("SELECT current_user, inet_server_addr() IS NULL, current_setting('client_encoding')");
        QCOMPARE(r.rows.size(), std::size_t(1));
        QCOMPARE(r.rows[0][0].value_or("NULL"), std::string("sornex"));
        QCOMPARE(r.rows[0][1].value_or("NULL"), std::string(socket ? "t" : "f"));
        QCOMPARE(r.rows[0][2].value_or("NULL"), std::string("UTF8"));
        QVERIFY(!QString::fromStdString(c.description()).contains(QStringLiteral("s@c")));
    }

    // The password of the URI, in every spelling, stays out of the error; so does the right one.
    void wrongPassword_data()
    {
        QTest::addColumn<QString>("conninfo");
        QTest::addColumn<QStringList>("secrets");
        QTest::addColumn<QString>("reason");
        const QString wrong = QStringLiteral("Wr0ng'p@ss/w:rd%");
        const QString uri = m_pg.uri(QString(), QString(), wrong);
        const QString encoded = QString::fromLatin1(QUrl::toPercentEncoding(wrong));
        QTest::newRow("uri") << uri << QStringList{wrong, encoded, m_pg.password()} << "password authentication failed";
        QTest::newRow("key=value")
            << QStringLiteral("host=127.0.0.1 port=%1 user=sornex dbname=sornex password=Wr0ngPlain").arg(m_pg.port())
            << QStringList{"Wr0ngPlain"} << "password authentication failed";
        // libpq would take "pa" for the port and quote it in its message.
        QTest::newRow("unencoded slash")
            << QStringLiteral("postgresql://sornex:qz/ss9@127.0.0.1:%1/sornex").arg(m_pg.port())
            << QStringList{"qz/ss9", "qz", "ss9"} << "percent-encoded";
    }
    void wrongPassword()
    {
        QFETCH(QString, conninfo);
        QFETCH(QStringList, secrets);
        QFETCH(QString, reason);
        const auto e = failure([&] { PgConnection c(str(conninfo)); });
        QVERIFY(e);
        QCOMPARE(e->kind(), PgError::Kind::ConnectFailed);
        const QString what = QString::fromUtf8(e->what());
        QVERIFY2(what.contains(reason), qPrintable(what));
        QVERIFY2(!what.contains(QLatin1Char('\n')), qPrintable(what));
        for (const QString& s : secrets)
            QVERIFY2(!what.contains(s), qPrintable(what + QStringLiteral(" shows ") + s));
    }

    // Values travel as bound parameters: what the server stores is exactly the bytes given (its own
    // md5 and length agree), and nothing in them is taken for SQL.
    void hostileTextsRoundTrip_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("isNull");
        QByteArray controls;
        for (char c = 1; c < 32; ++c)
            controls += c;
        controls += '\x7f';
        QByteArray longText;
        while (longText.size() < 10000)
            longText += "a'\\\"b;-- ";
        longText.truncate(10000);
        QTest::newRow("quotes") << QByteArray("it's \"quoted\" ''") << false;
        QTest::newRow("injection") << QByteArray("'; drop table x; --") << false;
        QTest::newRow("backslashes") << QByteArray("\\ \\' \\\\ \\x41 E'\\n' $1 $$") << false;
        QTest::newRow("control bytes") << controls << false;
        QTest::newRow("non-ASCII") << QByteArray("Grüße, 日本語, 🙂, \xe2\x80\x8b zero width") << false;
        QTest::newRow("10000 characters") << longText << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("NULL") << QByteArray() << true;
    }
    void hostileTextsRoundTrip()
    {
        QFETCH(QByteArray, value);
        QFETCH(bool, isNull);
        PgConnection c(str(m_pg.uri()));
        const PgParam param = isNull ? PgParam(std::nullopt) : PgParam(value.toStdString());
        const auto inserted = c.exec("INSERT INTO hostile (v) VALUES ($1) RETURNING id", {param});
        QCOMPARE(inserted.affected, std::int64_t(1));
        const std::string id = inserted.scalar().value_or("");
        const auto r = c.exec("SELECT v, md5(v), length(v) FROM hostile WHERE id = $1", {id});
        QCOMPARE(r.rows.size(), std::size_t(1));
        if (isNull) {
            QVERIFY(!r.rows[0][0].has_value());
            return;
        }
        QVERIFY(r.rows[0][0].has_value());
        QCOMPARE(bytes(*r.rows[0][0]), value);
        QCOMPARE(bytes(r.rows[0][1].value_or("")), QCryptographicHash::hash(value, QCryptographicHash::Md5).toHex());
        QCOMPARE(QString::fromStdString(r.rows[0][2].value_or("")),
                 QString::number(QString::fromUtf8(value).toUcs4().size()));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT to_regclass('x') IS NOT NULL")), QStringLiteral("t"));
    }

    // The kinds a store acts on, and the SQLSTATE beside them.
    void errorKinds()
    {
        PgConnection a(str(m_pg.uri()));
        PgConnection b(str(m_pg.uri()));

        auto e = failure([&] { a.exec("SELECT 1 / $1::int", {0}); });
        QVERIFY(e);
        QCOMPARE(e->kind(), PgError::Kind::Other);
        QCOMPARE(e->sqlstate(), std::string("22012"));
        QVERIFY2(!QByteArray(e->what()).contains('\n'), e->what());

        e = failure([&] { a.exec("SELECT $1::text", {std::string("a\0b", 3)}); });
        QVERIFY(e);
        QCOMPARE(e->kind(), PgError::Kind::Other);
        QVERIFY(e->sqlstate().empty());

        // One statement per call: a second one is refused rather than run.
        e = failure([&] { a.exec("SELECT 1; DROP TABLE x"); });
        QVERIFY(e);
        QCOMPARE(e->sqlstate(), std::string("42601"));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT to_regclass('x') IS NOT NULL")), QStringLiteral("t"));

        // A repeatable-read transaction that updates a row another session changed since its
        // snapshot loses: serialization failure, to be retried whole.
        {
            PgTransaction t(a, PgTransaction::Isolation::RepeatableRead);
            QCOMPARE(a.exec("SELECT n FROM counters WHERE id = 1").scalar().value_or(""), std::string("0"));
            QCOMPARE(b.exec("UPDATE counters SET n = n + 1 WHERE id = 1").affected, std::int64_t(1));
            e = failure([&] { a.exec("UPDATE counters SET n = n + 10 WHERE id = 1"); });
            QVERIFY(e);
            QCOMPARE(e->kind(), PgError::Kind::RetryTransaction);
            QCOMPARE(e->sqlstate(), std::string("40001"));
        }
        QVERIFY(!a.in_transaction());
        QCOMPARE(m_pg.query(QStringLiteral("SELECT n FROM counters WHERE id = 1")), QStringLiteral("1"));

        // Notices go to the sink when there is one, one line each.
        std::vector<std::string> notices;
        a.set_notice_sink([&](std::string_view line) { notices.emplace_back(line); });
        a.exec("DO $$BEGIN RAISE NOTICE 'hello %', 42; END$$");
        QCOMPARE(notices.size(), std::size_t(1));
        QVERIFY2(QString::fromStdString(notices[0]).contains(QStringLiteral("hello 42")), notices[0].c_str());
    }

    void transactionGuard()
    {
        PgConnection c(str(m_pg.socketUri()));
        c.exec("DELETE FROM ledger");
        try {
            PgTransaction t(c);
            c.exec("INSERT INTO ledger VALUES ($1)", {"rolled back"});
            throw std::runtime_error("the caller fails half-way");
        } catch (const std::runtime_error&) {
        }
        QVERIFY(!c.in_transaction());
        {
            PgTransaction t(c);
            c.exec("INSERT INTO ledger VALUES ($1), ($2)", {"kept", "kept too"});
            QCOMPARE(c.exec("UPDATE ledger SET v = v || '!'").affected, std::int64_t(2));
            t.commit();
            QVERIFY(!t.active());
        }
        // A statement failed; a commit the caller tries anyway must not look like success.
        const auto e = failure([&] {
            PgTransaction t(c);
            c.exec("INSERT INTO ledger VALUES ($1)", {"after a failure"});
            try {
                c.exec("SELECT 1 / 0");
            } catch (const PgError&) {
            }
            t.commit();
        });
        QVERIFY(e);
        QVERIFY(!c.in_transaction());
        QCOMPARE(m_pg.query(QStringLiteral("SELECT string_agg(v, ',' ORDER BY v) FROM ledger")),
                 QStringLiteral("kept too!,kept!")); // C collation: " " before "!"
    }

    void tls_data()
    {
        QTest::addColumn<bool>("serverTls");
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("params"); // {ca}: the trusted CA, {other}: the untrusted one
        QTest::addColumn<bool>("connects");
        QTest::newRow("verify-full 127.0.0.1") << true << "127.0.0.1"
                                               << "sslmode=verify-full&sslrootcert={ca}" << true;
        QTest::newRow("verify-full localhost") << true << "localhost"
                                               << "sslmode=verify-full&sslrootcert={ca}" << true;
        QTest::newRow("untrusted CA") << true << "127.0.0.1"
                                      << "sslmode=verify-full&sslrootcert={other}" << false;
        QTest::newRow("require, server without TLS") << false << "127.0.0.1"
                                                     << "sslmode=require" << false;
    }
    void tls()
    {
        QFETCH(bool, serverTls);
        QFETCH(QString, host);
        QFETCH(QString, params);
        QFETCH(bool, connects);
        if (!m_ca) {
            m_ca = std::make_unique<sornex_test::TestCa>();
            QVERIFY2(m_ca->ok(), qPrintable(m_ca->error()));
        }
        if (serverTls && !m_tlsPg) {
            m_tlsPg = std::make_unique<sornex_test::PostgresServer>();
            QVERIFY2(m_tlsPg->enableTls(m_ca->certFile(), m_ca->keyFile()), qPrintable(m_tlsPg->error()));
            QVERIFY2(m_tlsPg->start(), qPrintable(m_tlsPg->error()));
        }
        const sornex_test::PostgresServer& server = serverTls ? *m_tlsPg : m_pg;
        const auto enc = [](const QString& s) { return QString::fromLatin1(QUrl::toPercentEncoding(s)); };
        params.replace(QStringLiteral("{ca}"), enc(m_ca->caFile()));
        params.replace(QStringLiteral("{other}"), enc(m_ca->untrustedCaFile()));
        const QString uri = server.uri(QString(), QString(), QString(), host) + QLatin1Char('?') + params;
        if (!connects) {
            const auto e = failure([&] { PgConnection c(str(uri)); });
            QVERIFY(e);
            QCOMPARE(e->kind(), PgError::Kind::ConnectFailed);
            QVERIFY2(!QString::fromUtf8(e->what()).contains(server.password()), e->what());
            return;
        }
        PgConnection c(str(uri));
        QCOMPARE(c.exec("SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()").scalar().value_or(""),
                 std::string("t"));
    }

    // Last, since it restarts the shared server: a session cut off by a crash-like restart or a
    // killed postmaster fails as "connection lost", for good; a new connection works and finds
    // what was committed.
    void connectionLost_data()
    {
        QTest::addColumn<bool>("kill");
        QTest::newRow("restart -m immediate") << false;
        QTest::newRow("postmaster killed") << true;
    }
    void connectionLost()
    {
        QFETCH(bool, kill);
        const std::string tag = QTest::currentDataTag();
        PgConnection c(str(m_pg.uri()));
        c.exec("INSERT INTO crawl.survivors VALUES ($1)", {tag});
        {
            PgTransaction open(c);
            c.exec("INSERT INTO crawl.survivors VALUES ($1)", {"never committed"});
            if (kill) {
                m_pg.kill();
                QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
            } else {
                QVERIFY2(m_pg.restartImmediate(), qPrintable(m_pg.error()));
            }
            const auto e = failure([&] { c.exec("SELECT 1"); });
            QVERIFY(e);
            QCOMPARE(e->kind(), PgError::Kind::ConnectionLost);
            QVERIFY(!c.is_open());
        } // the guard's rollback meets a dead connection: nothing is thrown, nothing hangs
        const auto again = failure([&] { c.exec("SELECT 1"); });
        QVERIFY(again);
        QCOMPARE(again->kind(), PgError::Kind::ConnectionLost);

        PgConnection fresh(str(m_pg.uri()));
        QCOMPARE(fresh.exec("SELECT count(*) FROM crawl.survivors WHERE tag = $1", {tag}).scalar().value_or(""),
                 std::string("1"));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT count(*) FROM crawl.survivors WHERE tag = 'never committed'")),
                 QStringLiteral("0"));
    }
};

QTEST_GUILESS_MAIN(TestPgconn)
#include "test_pgconn.moc"
