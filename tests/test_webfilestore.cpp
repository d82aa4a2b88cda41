// The web task's file store on real SQLite files: the meanings of its operations, read back
// through SQLite itself; the refusal of files of other kinds, whose bytes stay as they were; a
// second harvester kept out; a crawl of a made-up site by one and by eight threads against a
// breadth-first search of the same site; and reopening after a process was killed in the middle
// of its finishes. The program also serves as its own child process (--finish-loop, --hold).

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstring>
#include <iostream>
#include <map>
#include <mutex>
#include <queue>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <rapidjson/document.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "crawl/webfilestore.h"
#include "utils/storage/sqlite3help.h"

using crawl::WebEntry;
using crawl::WebFileStore;
using crawl::WebPage;

namespace {

QByteArray fileBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The rows of a query as "a|b|c", read through SQLite alone.
QStringList query(const std::string& path, const char* sql)
{
    QStringList out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt* select = nullptr;
        if (sqlite3_prepare_v2(db, sql, -1, &select, nullptr) == SQLITE_OK) {
            while (sqlite3_step(select) == SQLITE_ROW) {
                QStringList cells;
                for (int i = 0; i < sqlite3_column_count(select); ++i)
                    cells << QString::fromUtf8(reinterpret_cast<const char*>(sqlite3_column_text(select, i)));
                out << cells.join(QLatin1Char('|'));
            }
        } else {
            out << QStringLiteral("error: ") + QString::fromUtf8(sqlite3_errmsg(db));
        }
        sqlite3_finalize(select);
    }
    sqlite3_close(db);
    return out;
}

// The queue in order: "url|depth|source_kwd".
QStringList queueRows(const std::string& path)
{
    return query(path, "select q.url, a.depth, q.source_kwd from queue q join address a using (url) order by q.id");
}

// "depth|fetched" of one address; empty when the store does not know it.
QString address(const std::string& path, const std::string& url)
{
    const std::string sql = "select depth, fetched from address where url = '" + url + "'";
    const QStringList rows = query(path, sql.c_str());
    return rows.isEmpty() ? QString() : rows.first();
}

// The counts the store keeps, against the tables counted by SQLite.
void checkCounts(WebFileStore& store)
{
    const std::string& path = store.path();
    QCOMPARE(QString::number(store.waiting()), query(path, "select count(*) from queue").value(0));
    QCOMPARE(QString::number(store.fetched_count()),
             query(path, "select count(*) from address where fetched").value(0));
    QCOMPARE(QString::number(store.findings_count()), query(path, "select count(*) from finding").value(0));
}

std::vector<std::string> findingsOf(const WebFileStore& store)
{
    std::vector<std::string> out;
    store.for_each_finding([&](const crawl::WebFinding& f) {
        out.push_back(f.data + " " + f.url + " " + f.kwd + " " + std::to_string(f.depth));
    });
    return out;
}

std::string site(int node)
{
    return "http://site.test/" + std::to_string(node);
}

// The made-up site: every page links four others and yields one finding of its own and one that
// many pages share.
WebPage sitePage(int node, int nodes)
{
    WebPage page;
    page.fetched = {site(node)};
    page.findings = {"own" + std::to_string(node) + "@site.test", "shared" + std::to_string(node % 37) + "@site.test"};
    std::set<int> seen;
    for (const int to : {(node * 7 + 1) % nodes, (node * 13 + 5) % nodes, (node * node + 3) % nodes, node / 2}) {
        if (seen.insert(to).second)
            page.links.push_back(site(to));
    }
    return page;
}

int nodeOf(const std::string& url)
{
    return std::stoi(url.substr(std::strlen("http://site.test/")));
}

// Workers that take and finish until nothing is waiting or held.
void crawlSite(WebFileStore& store, int threads, int nodes, int64_t limit)
{
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            while (store.waiting() > 0) {
                const auto taken = store.take();
                if (!taken) {
                    std::this_thread::yield();
                    continue;
                }
                store.finish(*taken, sitePage(nodeOf(taken->entry.url), nodes), limit);
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
}

// ---- The child processes.

// Loops take and finish on four threads over an endless site, printing each finding as soon as its
// page is committed, until it is killed.
int finishLoop(const std::string& path)
{
    WebFileStore store(path);
    std::mutex out;
    std::vector<std::thread> pool;
    for (int t = 0; t < 4; ++t) {
        pool.emplace_back([&] {
            for (;;) {
                const auto taken = store.take();
                if (!taken) {
                    std::this_thread::yield();
                    continue;
                }
                const long node = std::stol(taken->entry.url.substr(std::strlen("http://site.test/")));
                WebPage page;
                page.fetched = {taken->entry.url};
                page.findings = {"own" + std::to_string(node) + "@site.test",
                                 "shared" + std::to_string(node % 11) + "@site.test"};
                for (long k = 1; k <= 3; ++k)
                    page.links.push_back(site(static_cast<int>(node * 3 + k)));
                const crawl::WebFinished done = store.finish(*taken, page, 1000);
                const std::lock_guard<std::mutex> guard(out);
                for (const std::string& f : done.new_findings)
                    std::cout << f << '\n';
                std::cout.flush();
            }
        });
    }
    for (std::thread& t : pool)
        t.join();
    return 0;
}

// Holds the store open until standard input closes.
int hold(const std::string& path)
{
    WebFileStore store(path);
    store.seed({{site(1), "", 1}});
    std::cout << "ready" << std::endl;
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
}

} // namespace

class TestWebFileStore : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_files = 0;
    std::string freshPath() { return m_dir.filePath(QStringLiteral("task%1.db").arg(++m_files)).toStdString(); }

private slots:
    void missingFileIsCreatedOnFirstWrite()
    {
        const std::string path = freshPath();
        {
            WebFileStore store(path);
            QVERIFY(!store.settings());
            QVERIFY(!store.take());
            QVERIFY(!store.is_fetched(site(1)));
            QVERIFY(findingsOf(store).empty());
            store.clear_queue();
            store.clear_findings();
            QCOMPARE(store.seed({}), std::size_t(0));
        }
        QVERIFY(!QFile::exists(QString::fromStdString(path)));
        {
            WebFileStore store(path);
            store.set_settings("{\"depth\": 3}");
        }
        WebFileStore store(path);
        QCOMPARE(store.settings().value_or("none"), std::string("{\"depth\": 3}"));
        QCOMPARE(query(path, "select value from task where key = 'kind'"), QStringList{"web"});
        QCOMPARE(query(path, "pragma journal_mode"), QStringList{"wal"});
    }

    void seedingTwiceDoublesNothing()
    {
        WebFileStore store(freshPath());
        const std::vector<WebEntry> seeds = {{site(1), "k1", 1}, {site(2), "k2", 1}, {site(1), "k1", 1}};
        QCOMPARE(store.seed(seeds), std::size_t(2));
        QCOMPARE(store.seed(seeds), std::size_t(0));
        // Known while held, and once fetched.
        const auto taken = store.take();
        QVERIFY(taken);
        QCOMPARE(store.seed(seeds), std::size_t(0));
        store.finish(*taken, {{site(1)}, {}, {}}, 3);
        QCOMPARE(store.seed(seeds), std::size_t(0));
        QCOMPARE(queueRows(store.path()), QStringList{"http://site.test/2|1|k2"});
        checkCounts(store);
    }

    void takeIsFifoAndSkipsHeldEntries()
    {
        WebFileStore store(freshPath());
        store.seed({{site(1), "", 1}, {site(2), "", 1}, {site(3), "", 1}});
        const auto a = store.take();
        const auto b = store.take();
        QVERIFY(a && b);
        QCOMPARE(a->entry.url, site(1));
        QCOMPARE(b->entry.url, site(2));
        QCOMPARE(a->waiting, std::size_t(3));
        // An entry put down is the oldest free one again; its old take is void.
        store.release(*a);
        const auto again = store.take();
        QVERIFY(again);
        QCOMPARE(again->entry.url, site(1));
        QVERIFY(!store.finish(*a, {{site(1)}, {"x@y.test"}, {}}, 3).current);
        QCOMPARE(store.findings_count(), std::size_t(0));
        const auto c = store.take();
        QVERIFY(c);
        QCOMPARE(c->entry.url, site(3));
        QVERIFY(!store.take());
        QCOMPARE(store.waiting(), std::size_t(3)); // held ones included
        QVERIFY(store.finish(*b, {{site(2)}, {}, {}}, 3).current);
        QCOMPARE(store.waiting(), std::size_t(2));
        checkCounts(store);
    }

    void findingsAreStoredOnceFirstPageWins()
    {
        WebFileStore store(freshPath());
        store.seed({{site(1), "k1", 1}, {site(2), "k2", 2}});
        const auto a = store.take();
        const auto b = store.take();
        QCOMPARE(store.finish(*a, {{site(1)}, {"x@a.test", "y@a.test"}, {}}, 3).new_findings,
                 (std::vector<std::string>{"x@a.test", "y@a.test"}));
        QCOMPARE(store.finish(*b, {{site(2)}, {"y@a.test", "z@a.test"}, {}}, 3).new_findings,
                 std::vector<std::string>{"z@a.test"});
        QCOMPARE(findingsOf(store),
                 (std::vector<std::string>{"x@a.test http://site.test/1 k1 1", "y@a.test http://site.test/1 k1 1",
                                           "z@a.test http://site.test/2 k2 2"}));
        checkCounts(store);
        store.clear_findings();
        QVERIFY(findingsOf(store).empty());
        checkCounts(store);
        store.seed({{site(3), "", 1}});
        QCOMPARE(store.finish(*store.take(), {{site(3)}, {"x@a.test"}, {}}, 3).new_findings,
                 std::vector<std::string>{"x@a.test"});
    }

    void linksJoinOneLevelDeeperBelowTheLimit_data()
    {
        QTest::addColumn<int>("depth");
        QTest::addColumn<int>("limit");
        QTest::addColumn<QStringList>("queue");
        const QStringList deeper = {"http://site.test/10|3|k", "http://site.test/11|3|k"};
        QTest::newRow("below the limit") << 2 << 4 << deeper;
        QTest::newRow("one below the limit") << 2 << 3 << deeper;
        QTest::newRow("at the limit") << 3 << 3 << QStringList();
    }
    void linksJoinOneLevelDeeperBelowTheLimit()
    {
        QFETCH(int, depth);
        QFETCH(int, limit);
        QFETCH(QStringList, queue);
        WebFileStore store(freshPath());
        store.seed({{site(1), "k", depth}, {site(2), "", 1}});
        const auto taken = store.take();
        // Known links (queued, or the page itself) join nothing.
        const crawl::WebFinished done =
            store.finish(*taken, {{site(1)}, {}, {site(10), site(2), site(1), site(11)}}, limit);
        QCOMPARE(done.queued, std::size_t(queue.size()));
        QCOMPARE(queueRows(store.path()), QStringList{"http://site.test/2|1|"} + queue);
        checkCounts(store);
    }

    // A link met at a shorter depth than the one the store knows: X is known at `known` (queued,
    // or fetched), then a page at depth 1 with keyword "s" links it.
    void linkMetAtAShorterDepthMovesUp_data()
    {
        QTest::addColumn<bool>("fetched");
        QTest::addColumn<int>("limit");
        QTest::addColumn<int>("queued");
        QTest::addColumn<QStringList>("queue");
        QTest::addColumn<QString>("x");
        QTest::newRow("queued: in place")
            << false << 5 << 1 << QStringList{"http://site.test/9|2|s", "http://site.test/3|1|"} << "2|0";
        QTest::newRow("fetched, below the limit: queued again")
            << true << 5 << 1 << QStringList{"http://site.test/3|1|", "http://site.test/9|2|s"} << "2|1";
        QTest::newRow("fetched, at the limit: not queued")
            << true << 2 << 0 << QStringList{"http://site.test/3|1|"} << "2|1";
    }
    void linkMetAtAShorterDepthMovesUp()
    {
        QFETCH(bool, fetched);
        QFETCH(int, limit);
        QFETCH(int, queued);
        QFETCH(QStringList, queue);
        QFETCH(QString, x);
        WebFileStore store(freshPath());
        store.seed({{site(9), "x", 4}, {site(3), "", 1}, {site(1), "s", 1}});
        if (fetched)
            store.finish(*store.take(), {{site(9)}, {}, {}}, limit);
        else
            store.release(*store.take());
        // Take the page that links X (site 3 stays queued, and X when it is).
        std::optional<crawl::WebTaken> s;
        std::vector<crawl::WebTaken> others;
        while (!s) {
            auto t = store.take();
            QVERIFY(t);
            if (t->entry.url == site(1))
                s = t;
            else
                others.push_back(*t);
        }
        for (const auto& o : others)
            store.release(o);
        QCOMPARE(store.finish(*s, {{site(1)}, {}, {site(9)}}, limit).queued, std::size_t(queued));
        QCOMPARE(queueRows(store.path()), queue);
        QCOMPARE(address(store.path(), site(9)), x);
        checkCounts(store);
    }

    // A held entry that a shorter way reaches meanwhile is queued again from there when its page is done.
    void heldEntryMovedUpIsQueuedAgain()
    {
        WebFileStore store(freshPath());
        store.seed({{site(9), "x", 4}, {site(1), "s", 1}});
        const auto x = store.take();
        const auto s = store.take();
        QCOMPARE(store.finish(*s, {{site(1)}, {}, {site(9)}}, 5).queued, std::size_t(1));
        QCOMPARE(store.finish(*x, {{site(9)}, {}, {}}, 5).queued, std::size_t(0));
        QCOMPARE(queueRows(store.path()), QStringList{"http://site.test/9|2|s"});
        QCOMPARE(address(store.path(), site(9)), QStringLiteral("2|1"));
        checkCounts(store);
    }

    void redirectHopsAreRecordedAsFetched()
    {
        WebFileStore store(freshPath());
        store.seed({{site(1), "", 2}, {site(5), "", 2}, {site(6), "", 1}});
        const auto taken = store.take();
        QVERIFY(!store.is_fetched(site(2)));
        // Hops to a new address, to one queued as deep (it leaves the queue: its page is fetched)
        // and to one queued shallower (it stays, to be fetched from its own depth).
        store.finish(*taken, {{site(1), site(2), site(5), site(6)}, {}, {}}, 3);
        for (const int n : {1, 2, 5, 6})
            QVERIFY2(store.is_fetched(site(n)), site(n).c_str());
        QVERIFY(!store.is_fetched(site(7)));
        QCOMPARE(store.fetched_count(), std::size_t(4));
        QCOMPARE(queueRows(store.path()), QStringList{"http://site.test/6|1|"});
        QCOMPARE(address(store.path(), site(2)), QStringLiteral("2|1"));
        checkCounts(store);
        // A failed page: only the addresses tried, and it counts as fetched.
        store.finish(*store.take(), {{site(6)}, {}, {}}, 3);
        QCOMPARE(store.waiting(), std::size_t(0));
        checkCounts(store);
    }

    void clearQueueEndsTheTask()
    {
        WebFileStore store(freshPath());
        store.set_settings("{}");
        store.seed({{site(1), "", 1}, {site(2), "", 1}});
        store.finish(*store.take(), {{site(1)}, {"x@a.test"}, {site(3)}}, 3);
        const auto held = store.take();
        store.clear_queue();
        QCOMPARE(store.waiting(), std::size_t(0));
        QCOMPARE(store.fetched_count(), std::size_t(0));
        QCOMPARE(store.findings_count(), std::size_t(1));
        QVERIFY(!store.settings());
        QVERIFY(!store.is_fetched(site(1)));
        QVERIFY(!store.take());
        QVERIFY(!store.finish(*held, {{site(2)}, {"y@a.test"}, {}}, 3).current);
        QCOMPARE(store.seed({{site(1), "", 1}}), std::size_t(1));
        QCOMPARE(store.take()->entry.url, site(1));
        QCOMPARE(query(store.path(), "select data from finding"), QStringList{"x@a.test"});
        checkCounts(store);
    }

    void otherKindsAreRefusedUnchanged_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("says");
        QTest::newRow("the window's store") << "window"
                                            << "it holds the window's data store (table configuration)";
        QTest::newRow("not a database") << "text"
                                        << "it is not an SQLite database";
        QTest::newRow("other tables") << "tables"
                                      << "an SQLite database of another kind (tables people, places)";
        QTest::newRow("a newer schema") << "newer"
                                        << "has the schema version 2, which this harvester does not read";
    }
    void otherKindsAreRefusedUnchanged()
    {
        QFETCH(QString, kind);
        QFETCH(QString, says);
        const std::string path = freshPath();
        if (kind == QLatin1String("window")) {
            QVERIFY(sornex::storage::set_value(path, "datalist", rapidjson::Value(rapidjson::kObjectType)));
        } else if (kind == QLatin1String("text")) {
            QFile f(QString::fromStdString(path));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray("url\tdepth\nhttp://site.test/\t1\n").repeated(40));
        } else {
            {
                WebFileStore store(path);
                store.set_settings("{}");
            }
            sqlite3* db = nullptr;
            QCOMPARE(sqlite3_open(path.c_str(), &db), SQLITE_OK);
            const char* sql = kind == QLatin1String("tables")
                                  ? "pragma journal_mode = delete; drop table task; drop table tally; drop table "
                                    "address; drop table queue; drop table finding; create table people (name); "
                                    "create table places (name)"
                                  : "pragma journal_mode = delete; update task set value = '2' where key = 'version'";
            QCOMPARE(sqlite3_exec(db, sql, nullptr, nullptr, nullptr), SQLITE_OK);
            sqlite3_close(db);
        }
        const QByteArray before = fileBytes(path);
        const QStringList files = QDir(m_dir.path()).entryList(QDir::Files);
        try {
            WebFileStore store(path);
            QFAIL("opened");
        } catch (const WebFileStore::Refused& e) {
            const QString line = QString::fromStdString(e.what());
            QVERIFY2(line.contains(QString::fromStdString(path)) && line.contains(says), e.what());
            QVERIFY(!line.contains(QLatin1Char('\n')));
        }
        QCOMPARE(fileBytes(path), before);
        QCOMPARE(QDir(m_dir.path()).entryList(QDir::Files), files);
    }

    void aSecondHarvesterIsKeptOut()
    {
        const std::string path = freshPath();
        QProcess child;
        child.start(QCoreApplication::applicationFilePath(), {"--hold", QString::fromStdString(path)});
        QVERIFY(child.waitForReadyRead(30000));
        QCOMPARE(child.readLine().trimmed(), QByteArray("ready"));
        try {
            WebFileStore store(path);
            QFAIL("opened");
        } catch (const WebFileStore::Refused& e) {
            QCOMPARE(QString::fromStdString(e.what()),
                     QStringLiteral("the store %1 is in use by another harvester").arg(QString::fromStdString(path)));
        }
        child.closeWriteChannel();
        QVERIFY(child.waitForFinished(30000));
        QCOMPARE(child.exitCode(), 0);
        WebFileStore store(path);
        QCOMPARE(store.waiting(), std::size_t(1));
        // Nor does a second store of this process open it.
        QVERIFY_EXCEPTION_THROWN(WebFileStore again(path), WebFileStore::Refused);
    }

    // A crawl of a site by one thread and by eight: every page within the depth limit is fetched
    // and known at its shortest distance from the seed (a breadth-first search of the same site
    // says which), and the findings are those of these pages.
    void threadsGiveTheResultOfOne_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one") << 1;
        QTest::newRow("eight") << 8;
    }
    void threadsGiveTheResultOfOne()
    {
        QFETCH(int, threads);
        constexpr int nodes = 3000;
        constexpr int64_t limit = 6;
        std::map<int, int64_t> distance = {{0, 1}};
        std::queue<int> bfs;
        bfs.push(0);
        while (!bfs.empty()) {
            const int node = bfs.front();
            bfs.pop();
            if (distance[node] >= limit)
                continue;
            for (const std::string& link : sitePage(node, nodes).links) {
                if (distance.emplace(nodeOf(link), distance[node] + 1).second)
                    bfs.push(nodeOf(link));
            }
        }
        QStringList known, findings;
        for (const auto& [node, depth] : distance) {
            known << QStringLiteral("%1|%2|1").arg(QString::fromStdString(site(node))).arg(depth);
            for (const std::string& f : sitePage(node, nodes).findings)
                findings << QString::fromStdString(f);
        }
        known.sort();
        findings.removeDuplicates();
        findings.sort();

        WebFileStore store(freshPath());
        store.seed({{site(0), "", 1}});
        crawlSite(store, threads, nodes, limit);
        QStringList storedKnown = query(store.path(), "select url, depth, fetched from address");
        QStringList storedFindings = query(store.path(), "select data from finding");
        storedKnown.sort();
        storedFindings.sort();
        QCOMPARE(storedKnown, known);
        QCOMPARE(storedFindings, findings);
        checkCounts(store);
    }

    // A process killed in the middle of its finishes, three times over: the file is sound, every
    // finding whose page was committed is there, and the entries it held are free again.
    void reopenAfterAKill()
    {
        const std::string path = freshPath();
        {
            WebFileStore store(path);
            store.seed({{site(1), "", 1}});
        }
        std::set<QByteArray> committed;
        for (int round = 0; round < 3; ++round) {
            QProcess child;
            child.start(QCoreApplication::applicationFilePath(), {"--finish-loop", QString::fromStdString(path)});
            QVERIFY(child.waitForStarted());
            const std::size_t goal = committed.size() + 400;
            while (committed.size() < goal) {
                QVERIFY2(child.state() == QProcess::Running || child.bytesAvailable() > 0,
                         child.readAllStandardError().constData());
                if (!child.canReadLine() && !child.waitForReadyRead(30000))
                    continue;
                while (child.canReadLine())
                    committed.insert(child.readLine().trimmed());
            }
            ::kill(static_cast<pid_t>(child.processId()), SIGKILL);
            QVERIFY(child.waitForFinished(30000));
            QCOMPARE(child.exitStatus(), QProcess::CrashExit);
            while (child.canReadLine())
                committed.insert(child.readLine().trimmed());

            QCOMPARE(query(path, "pragma integrity_check"), QStringList{"ok"});
            QStringList stored = query(path, "select data from finding");
            const std::set<QByteArray> storedSet = [&] {
                std::set<QByteArray> s;
                for (const QString& d : stored)
                    s.insert(d.toUtf8());
                return s;
            }();
            QVERIFY(std::includes(storedSet.begin(), storedSet.end(), committed.begin(), committed.end()));

            WebFileStore store(path);
            checkCounts(store);
            QCOMPARE(query(path, "select count(*) from queue where url not in (select url from address where queued = "
                                 "queue.id)"),
                     QStringList{"0"});
            // Every queued entry can be taken, those the child held included.
            std::size_t taken = 0;
            std::vector<crawl::WebTaken> all;
            while (auto t = store.take())
                all.push_back(*t);
            taken = all.size();
            QCOMPARE(taken, store.waiting());
            for (const auto& t : all)
                store.release(t);
        }
    }
};

int main(int argc, char** argv)
{
    if (argc == 3 && std::strcmp(argv[1], "--finish-loop") == 0)
        return finishLoop(argv[2]);
    if (argc == 3 && std::strcmp(argv[1], "--hold") == 0)
        return hold(argv[2]);
    QCoreApplication app(argc, argv);
    TestWebFileStore test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_webfilestore.moc"
