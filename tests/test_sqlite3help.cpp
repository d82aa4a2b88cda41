// The data store on a real SQLite file: the stored bytes read back through SQLite itself, the
// failure cases, a write that meets another connection's lock, and independent results.

#include <cstdio>
#include <future>
#include <string>
#include <thread>

#include <fcntl.h>
#include <grp.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QtTest>

#include "support/capture.h"
#include "utils/base/trace.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace {

using sornex_test::TraceCapture;

std::string str(const QString& s)
{
    return s.toStdString();
}
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}
QByteArray dumps(const rapidjson::Value& v)
{
    return bytes(sornex::text::json::dumps(v));
}
rapidjson::Document loads(const QByteArray& text)
{
    return sornex::text::json::loads(text.toStdString());
}

// Rows of a query through SQLite itself, columns joined by '|', NULL shown as NULL.
QStringList query(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QStringList rows;
    if (sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return {QStringLiteral("cannot open")};
    }
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql, -1, &stmt, nullptr) == SQLITE_OK) {
        while (sqlite3_step(stmt) == SQLITE_ROW) {
            QStringList cols;
            for (int i = 0; i < sqlite3_column_count(stmt); ++i) {
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
                cols << (text ? QString::fromUtf8(text) : QStringLiteral("NULL"));
            }
            rows << cols.join(QLatin1Char('|'));
        }
    } else {
        rows << QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
    return rows;
}

void execute(const QString& path, const char* sql)
{
    sqlite3* db = nullptr;
    QCOMPARE(sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr),
             SQLITE_OK);
    char* error = nullptr;
    const int rc = sqlite3_exec(db, sql, nullptr, nullptr, &error);
    const QString message = QString::fromUtf8(error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    QVERIFY2(rc == SQLITE_OK, qPrintable(message));
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// One read, one write and a second read of `waitlist`, with what each wrote to the error stream.
struct Outcome
{
    std::string got;
    bool get_traced = false;
    std::string set; // "stored" (no trace), "traced" or "threw"
    std::string after;
    std::string read; // how the first read came out: "stored", "absent" or "failed"

    std::string serialise() const
    {
        return got + '\n' + (get_traced ? "1" : "0") + '\n' + set + '\n' + after + '\n' + read;
    }
    static Outcome parse(const std::string& text)
    {
        Outcome o;
        const QList<QByteArray> parts = bytes(text).split('\n');
        if (parts.size() == 5) {
            o.got = parts[0].toStdString();
            o.get_traced = parts[1] == "1";
            o.set = parts[2].toStdString();
            o.after = parts[3].toStdString();
            o.read = parts[4].toStdString();
        }
        return o;
    }
};

Outcome exercise(const std::string& path)
{
    Outcome o;
    const rapidjson::Document def = sornex::text::json::loads("[\"default\"]");
    const rapidjson::Document value = sornex::text::json::loads("[\"new\"]");
    {
        TraceCapture capture;
        sornex::storage::ReadOutcome outcome = sornex::storage::ReadOutcome::Stored;
        o.got = sornex::text::json::dumps(sornex::storage::get_value(path, "waitlist", def, &outcome));
        o.get_traced = !capture.finish().empty();
        o.read = outcome == sornex::storage::ReadOutcome::Stored   ? "stored"
                 : outcome == sornex::storage::ReadOutcome::Absent ? "absent"
                                                                   : "failed";
    }
    {
        TraceCapture capture;
        try {
            sornex::storage::set_value(path, "waitlist", value);
            o.set = capture.finish().empty() ? "stored" : "traced";
        } catch (const sornex::Error&) {
            o.set = "threw";
        }
    }
    TraceCapture quiet;
    o.after = sornex::text::json::dumps(sornex::storage::get_value(path, "waitlist", def));
    return o;
}

// Runs exercise() in a child process that cannot write the store. As root (CI), permission bits
// do not stop the process itself, so the child gives up root for the `nobody` ids first; the
// child checks that the file really is unwritable for it before it starts.
Outcome exerciseUnprivileged(const QString& folder, const std::string& path, QString* problem)
{
    int fds[2];
    if (::pipe(fds) != 0) {
        *problem = QStringLiteral("pipe failed");
        return {};
    }
    const std::string dir = str(folder);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        if (::access(dir.c_str(), X_OK) != 0)
            ::_exit(4);
        if (::access(path.c_str(), W_OK) == 0 || ::access(dir.c_str(), W_OK) == 0)
            ::_exit(5);
        const std::string text = exercise(path).serialise();
        const bool ok = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(ok ? 0 : 6);
    }
    ::close(fds[1]);
    std::string text;
    char buf[4096];
    ssize_t got = 0;
    while ((got = ::read(fds[0], buf, sizeof buf)) > 0)
        text.append(buf, static_cast<size_t>(got));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (code == 4)
        *problem = QStringLiteral("user nobody cannot reach the temporary folder ") + folder;
    else if (code != 0)
        *problem = QStringLiteral("unprivileged child failed with code %1").arg(code);
    return Outcome::parse(text);
}

enum class Setup
{
    NoFile,
    EmptyFile,
    NotADatabase,
    ReadOnly,
    MissingFolder,
    OtherKeyOnly,
    NotJson,
    NullValue
};

} // namespace
Q_DECLARE_METATYPE(Setup)

class TestSqlite3help : public QObject
{
    Q_OBJECT
private slots:
    void storedText_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("stored");
        QTest::newRow("whole number") << QByteArray("5") << QByteArray("5");
        QTest::newRow("empty queue") << QByteArray("[]") << QByteArray("[]");
        QTest::newRow("empty findings") << QByteArray("{}") << QByteArray("{}");
        QTest::newRow("empty text") << QByteArray("\"\"") << QByteArray("\"\"");
        QTest::newRow("one seed")
            << QByteArray("[{\"url\":\"https://www.example.com/search?q=keyword1\",\"source_kwd\":\"keyword1\","
                          "\"depth\":1}]")
            << QByteArray("[{\"url\": \"https://www.example.com/search?q=keyword1\", \"source_kwd\": \"keyword1\", "
                          "\"depth\": 1}]");
        QTest::newRow("line breaks, quotes, backslashes, Cyrillic, Chinese, emoji")
            << QByteArray("\"a\\nb\\r\\nc \\\"q\\\" C:\\\\d Привет 中文 😀 /\"")
            << QByteArray("\"a\\nb\\r\\nc \\\"q\\\" C:\\\\d \\u041f\\u0440\\u0438\\u0432\\u0435\\u0442 "
                          "\\u4e2d\\u6587 \\ud83d\\ude00 /\"");
        QTest::newRow("findings keep their order")
            << QByteArray("{\"zeta@example.com\":{\"url\":\"http://b\",\"kwd\":\"\",\"depth\":2},"
                          "\"Alpha@example.com\":{\"url\":\"http://a\",\"kwd\":\"k\",\"depth\":1},"
                          "\"m\\u00fcller@example.com\":{\"url\":\"http://c\",\"kwd\":\"k\",\"depth\":3}}")
            << QByteArray("{\"zeta@example.com\": {\"url\": \"http://b\", \"kwd\": \"\", \"depth\": 2}, "
                          "\"Alpha@example.com\": {\"url\": \"http://a\", \"kwd\": \"k\", \"depth\": 1}, "
                          "\"m\\u00fcller@example.com\": {\"url\": \"http://c\", \"kwd\": \"k\", \"depth\": 3}}");
    }
    void storedText()
    {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, stored);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mydata"));
        const rapidjson::Document v = loads(value);
        sornex::storage::set_value(str(path), "key", v);
        QCOMPARE(query(path, "select ID is NULL, field, value from configuration"),
                 QStringList{QStringLiteral("1|key|") + QString::fromLatin1(stored)});
        const rapidjson::Document back = sornex::storage::get_value(str(path), "key", rapidjson::Value(0));
        QCOMPARE(dumps(back), stored);
        QVERIFY(back == v);
    }

    void freshStoreThenInsertThenUpdate()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mydata"));
        {
            TraceCapture capture;
            const rapidjson::Document v = sornex::storage::get_value(str(path), "searchdepth", rapidjson::Value(5));
            QCOMPARE(dumps(v), QByteArray("5"));
            QVERIFY(!capture.finish().empty());
        }
        // The first access of any kind leaves an empty database; reading never creates the table.
        QCOMPARE(QFileInfo(path).size(), qint64(0));
        QCOMPARE(query(path, "select count(*) from sqlite_master"), QStringList{QStringLiteral("0")});

        TraceCapture capture;
        sornex::storage::set_value(str(path), "a", rapidjson::Value(1));
        sornex::storage::set_value(str(path), "b", rapidjson::Value("x"));
        sornex::storage::set_value(str(path), "a", rapidjson::Value(2));
        QCOMPARE(QString::fromStdString(capture.finish()), QString());
        QCOMPARE(query(path, "select type, name, tbl_name, sql from sqlite_master order by name"),
                 QStringList({QStringLiteral("table|configuration|configuration|CREATE TABLE configuration "
                                             "(ID INT PRIMARY KEY, field TEXT, value TEXT)"),
                              QStringLiteral("index|sqlite_autoindex_configuration_1|configuration|NULL")}));
        // One row per key in insertion order; the update kept the row of `a` in its place.
        QCOMPARE(query(path, "select rowid, ID is NULL, typeof(ID), field, value from configuration order by rowid"),
                 QStringList({QStringLiteral("1|1|null|a|2"), QStringLiteral("2|1|null|b|\"x\"")}));
        QCOMPARE(query(path, "pragma journal_mode"), QStringList{QStringLiteral("delete")});
    }

    void failures_data()
    {
        QTest::addColumn<Setup>("setup");
        QTest::addColumn<QByteArray>("got");
        QTest::addColumn<bool>("getTraced");
        QTest::addColumn<QByteArray>("set");
        QTest::addColumn<QByteArray>("after");
        // How the read reports itself to a caller that writes back what it read: a key that does
        // not exist yet may be started afresh, a store that cannot be read must not be overwritten.
        QTest::addColumn<QByteArray>("read");
        const QByteArray def = "[\"default\"]";
        const QByteArray stored = "[\"stored\"]";
        const QByteArray fresh = "[\"new\"]";
        QTest::newRow("no file") << Setup::NoFile << def << true << QByteArray("stored") << fresh
                                 << QByteArray("absent");
        QTest::newRow("empty file, no table")
            << Setup::EmptyFile << def << true << QByteArray("stored") << fresh << QByteArray("absent");
        QTest::newRow("key never written")
            << Setup::OtherKeyOnly << def << true << QByteArray("stored") << fresh << QByteArray("absent");
        QTest::newRow("not a database") << Setup::NotADatabase << def << true << QByteArray("traced") << def
                                        << QByteArray("failed");
        QTest::newRow("read-only file") << Setup::ReadOnly << stored << false << QByteArray("traced") << stored
                                        << QByteArray("stored");
        QTest::newRow("missing folder") << Setup::MissingFolder << def << true << QByteArray("threw") << def
                                        << QByteArray("failed");
        QTest::newRow("stored text not JSON")
            << Setup::NotJson << def << true << QByteArray("stored") << fresh << QByteArray("failed");
        QTest::newRow("stored NULL") << Setup::NullValue << def << true << QByteArray("stored") << fresh
                                     << QByteArray("failed");
    }
    void failures()
    {
        QFETCH(Setup, setup);
        QFETCH(QByteArray, got);
        QFETCH(bool, getTraced);
        QFETCH(QByteArray, set);
        QFETCH(QByteArray, after);
        QFETCH(QByteArray, read);
        QTemporaryDir dir;
        QString folder = dir.path();
        QString path = dir.filePath(QStringLiteral("mydata"));
        const QByteArray junk = QByteArray("this is not a database\n").repeated(50);
        switch (setup) {
        case Setup::NoFile:
            break;
        case Setup::EmptyFile:
            QVERIFY(QFile(path).open(QIODevice::WriteOnly));
            break;
        case Setup::OtherKeyOnly:
            sornex::storage::set_value(str(path), "kwds", rapidjson::Value("k"));
            break;
        case Setup::NotADatabase: {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly) && f.write(junk) == junk.size());
            break;
        }
        case Setup::ReadOnly:
            sornex::storage::set_value(str(path), "waitlist", loads("[\"stored\"]"));
            QVERIFY(::chmod(qPrintable(path), 0444) == 0 && ::chmod(qPrintable(folder), 0555) == 0);
            break;
        case Setup::MissingFolder:
            folder = dir.filePath(QStringLiteral("missing"));
            path = folder + QStringLiteral("/mydata");
            break;
        case Setup::NotJson:
            execute(path, "create table configuration (ID INT PRIMARY KEY, field TEXT, value TEXT);"
                          "insert into configuration (field, value) values ('waitlist', '[\"unclosed');");
            break;
        case Setup::NullValue:
            execute(path, "create table configuration (ID INT PRIMARY KEY, field TEXT, value TEXT);"
                          "insert into configuration (field, value) values ('waitlist', NULL);");
            break;
        }

        Outcome o;
        if (setup == Setup::ReadOnly) {
            QString problem;
            o = exerciseUnprivileged(folder, str(path), &problem);
            ::chmod(qPrintable(folder), 0700);
            ::chmod(qPrintable(path), 0644);
            if (problem.startsWith(QStringLiteral("user nobody")))
                QSKIP(qPrintable(problem));
            QVERIFY2(problem.isEmpty(), qPrintable(problem));
        } else {
            o = exercise(str(path));
        }
        QCOMPARE(bytes(o.got), got);
        QCOMPARE(o.get_traced, getTraced);
        QCOMPARE(bytes(o.set), set);
        QCOMPARE(bytes(o.after), after);
        QCOMPARE(bytes(o.read), read);

        if (setup == Setup::NotADatabase)
            QCOMPARE(fileBytes(path), junk);
        if (setup == Setup::MissingFolder)
            QVERIFY(!QFileInfo::exists(folder));
        if (setup == Setup::NotJson || setup == Setup::NullValue || setup == Setup::OtherKeyOnly)
            QCOMPARE(query(path, "select count(*) from configuration where field='waitlist'"),
                     QStringList{QStringLiteral("1")});
    }

    void duplicateRowsReadFirstWriteAll()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mydata"));
        execute(path, "create table configuration (ID INT PRIMARY KEY, field TEXT, value TEXT);"
                      "insert into configuration (field, value) values ('k', '1'), ('k', '2');");
        QCOMPARE(dumps(sornex::storage::get_value(str(path), "k", rapidjson::Value(0))), QByteArray("1"));
        // The read tells that the text is one of two rows, which a write of it would both change.
        const sornex::storage::StoredText read = sornex::storage::get_stored_text(str(path), "k", "0");
        QCOMPARE(read.text, std::string("1"));
        QCOMPARE(read.rows, std::size_t(2));
        QVERIFY(read.is_text);
        sornex::storage::set_value(str(path), "k", rapidjson::Value(3));
        QCOMPARE(query(path, "select value from configuration"),
                 QStringList({QStringLiteral("3"), QStringLiteral("3")}));
        QCOMPARE(sornex::storage::get_stored_text(str(path), "absent", "0").rows, std::size_t(0));
    }

    // Values as another program could store them: of another SQLite kind than text, or as text in
    // a store that keeps its texts as UTF-16. Each reads as the text SQLite hands out for it, and
    // the read tells whether the value was TEXT (a number becomes TEXT in the column of that type).
    void valuesOfOtherKinds_data()
    {
        QTest::addColumn<QByteArray>("sql");
        QTest::addColumn<QByteArray>("read");
        QTest::addColumn<bool>("text");
        const QByteArray table = "create table configuration (ID INT PRIMARY KEY, field TEXT, value TEXT);";
        QTest::newRow("integer") << table + "insert into configuration (field, value) values ('k', 5);"
                                 << QByteArray("5") << true;
        QTest::newRow("real") << table + "insert into configuration (field, value) values ('k', 1.5);"
                              << QByteArray("1.5") << true;
        QTest::newRow("integer, column without a type")
            << QByteArray("create table configuration (ID INT PRIMARY KEY, field TEXT, value);"
                          "insert into configuration (field, value) values ('k', 5);")
            << QByteArray("5") << false;
        QTest::newRow("bytes") << table + "insert into configuration (field, value) values ('k', X'5B315D');"
                               << QByteArray("[1]") << false;
        QTest::newRow("text kept as UTF-16")
            << "PRAGMA encoding='UTF-16le';" + table +
                   "insert into configuration (field, value) values ('k', '[\"\xd0\x96\", {\"a\": 1}]');"
            << QByteArray("[\"\\u0416\", {\"a\": 1}]") << true;
    }
    void valuesOfOtherKinds()
    {
        QFETCH(QByteArray, sql);
        QFETCH(QByteArray, read);
        QFETCH(bool, text);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mydata"));
        execute(path, sql.constData());
        sornex::storage::ReadOutcome outcome = sornex::storage::ReadOutcome::Failed;
        QCOMPARE(dumps(sornex::storage::get_value(str(path), "k", rapidjson::Value(0), &outcome)), read);
        QCOMPARE(outcome, sornex::storage::ReadOutcome::Stored);
        const sornex::storage::StoredText stored = sornex::storage::get_stored_text(str(path), "k", "0");
        QCOMPARE(stored.rows, std::size_t(1));
        QCOMPARE(stored.is_text, text);
    }

    // Another connection holds a lock for about a second; the write waits for it and succeeds.
    void writeWaitsForLock_data()
    {
        QTest::addColumn<QByteArray>("begin");
        QTest::addColumn<bool>("writes");
        QTest::newRow("exclusive lock") << QByteArray("BEGIN EXCLUSIVE") << true;
        QTest::newRow("reserved lock, then commit") << QByteArray("BEGIN IMMEDIATE") << true;
        QTest::newRow("shared lock of an unfinished read") << QByteArray("BEGIN") << false;
    }
    void writeWaitsForLock()
    {
        QFETCH(QByteArray, begin);
        QFETCH(bool, writes);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("mydata"));
        sornex::storage::set_value(str(path), "waitlist", loads("[\"before\"]"));

        std::promise<bool> locked;
        std::future<bool> lockedFuture = locked.get_future();
        std::promise<std::string> finished;
        std::future<std::string> finishedFuture = finished.get_future();
        std::thread holder([&] {
            sqlite3* db = nullptr;
            sqlite3_open_v2(path.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr);
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt* read = nullptr;
            bool ok = sqlite3_exec(db, begin.constData(), nullptr, nullptr, nullptr) == SQLITE_OK;
            if (writes) {
                ok = ok && sqlite3_exec(db, "insert into configuration (field, value) values ('holder', '\"held\"')",
                                        nullptr, nullptr, nullptr) == SQLITE_OK;
            } else {
                ok = ok && sqlite3_prepare_v2(db, "select * from configuration", -1, &read, nullptr) == SQLITE_OK &&
                     sqlite3_step(read) == SQLITE_ROW;
            }
            locked.set_value(ok);
            std::this_thread::sleep_for(std::chrono::seconds(1));
            sqlite3_finalize(read);
            const bool committed = sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
            finished.set_value(committed ? std::string() : std::string(sqlite3_errmsg(db)));
            sqlite3_close(db);
        });
        const bool holding = lockedFuture.get();
        TraceCapture capture;
        sornex::storage::set_value(str(path), "waitlist", loads("[\"after\"]"));
        const std::string traces = capture.finish();
        const std::string holderError = finishedFuture.get();
        holder.join();
        QVERIFY(holding);
        QCOMPARE(QString::fromStdString(traces), QString());
        QCOMPARE(QString::fromStdString(holderError), QString());
        QCOMPARE(query(path, "select value from configuration where field='waitlist'"),
                 QStringList{QStringLiteral("[\"after\"]")});
        if (writes)
            QCOMPARE(query(path, "select value from configuration where field='holder'"),
                     QStringList{QStringLiteral("\"held\"")});
    }

    void resultsAreIndependent()
    {
        QTemporaryDir dir;
        const std::string path = str(dir.filePath(QStringLiteral("mydata")));
        const QByteArray queue = "[{\"url\": \"http://a/\", \"source_kwd\": \"k\", \"depth\": 1}]";
        sornex::storage::set_value(path, "waitlist", loads(queue));
        const rapidjson::Document empty(rapidjson::kArrayType);

        rapidjson::Document first = sornex::storage::get_value(path, "waitlist", empty);
        first[0]["url"].SetString("changed", first.GetAllocator());
        first.PushBack(rapidjson::Value(2), first.GetAllocator());
        QCOMPARE(dumps(sornex::storage::get_value(path, "waitlist", empty)), queue);

        TraceCapture quiet;
        rapidjson::Document a = sornex::storage::get_value(path, "missing", empty);
        rapidjson::Document b = sornex::storage::get_value(path, "missing", empty);
        a.PushBack(rapidjson::Value(1), a.GetAllocator());
        QCOMPARE(dumps(a), QByteArray("[1]"));
        QCOMPARE(dumps(b), QByteArray("[]"));
        QCOMPARE(dumps(empty), QByteArray("[]"));
        // Without a default the empty text is the default.
        QCOMPARE(dumps(sornex::storage::get_value(path, "missing")), QByteArray("\"\""));
    }
};

QTEST_GUILESS_MAIN(TestSqlite3help)
#include "test_sqlite3help.moc"
