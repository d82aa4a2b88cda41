// The web task's PostgreSQL store against a real server started by the test: what the operations
// mean (as for the file store), harvesters that share a task (takers that never share an entry,
// seeds and settings claimed at the same moment, a lease that runs out), a server restarted in the
// middle of many finishes, hostile texts stored exactly (psql, as the superuser, reads them back),
// and schemas that are not a web task's. Every test works in a schema of its own.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <QCryptographicHash>
#include <QTemporaryDir>
#include <QtTest>

#include "crawl/pgtaskstore.h"
#include "crawl/webfilestore.h"
#include "support/pgserver.h"
#include "support/testsupport.h"

namespace {

using crawl::PgTaskStore;
using crawl::WebEntry;
using crawl::WebFinding;
using crawl::WebFinished;
using crawl::WebPage;
using crawl::WebTaken;

std::string str(const QString& s)
{
    return s.toStdString();
}

QString qstr(const std::string& s)
{
    return QString::fromStdString(s);
}

std::vector<WebFinding> findingsOf(const PgTaskStore& store)
{
    std::vector<WebFinding> out;
    store.for_each_finding([&](const WebFinding& f) { out.push_back(f); });
    return out;
}

std::vector<std::string> dataOf(const PgTaskStore& store)
{
    std::vector<std::string> out;
    store.for_each_finding([&](const WebFinding& f) { out.push_back(f.data); });
    return out;
}

// Runs f and returns the text of the sornex::Error it throws (empty when it throws none).
template <typename F> QString failure(F f)
{
    try {
        f();
    } catch (const sornex::Error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

// Starts n threads that wait for one another and then run f(i) at once.
template <typename F> void together(int n, F f)
{
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
        threads.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < n)
                std::this_thread::yield();
            f(i);
        });
    }
    for (std::thread& t : threads)
        t.join();
}

// The synthetic site of the many-workers tests: page n links to its children 2n+1 and 2n+2, to
// its parent and to page 0, and yields one finding of its own, one of another page and one that
// every page yields.
std::string pageUrl(int n)
{
    return "http://site.test/p/" + std::to_string(n);
}
int pageNumber(const std::string& url)
{
    return std::stoi(url.substr(url.rfind('/') + 1));
}
WebPage sitePage(int n, int pages)
{
    WebPage page;
    page.fetched = {pageUrl(n)};
    page.findings = {"common@site.test", "f" + std::to_string(n) + "@site.test",
                     "f" + std::to_string((n * 7) % pages) + "@site.test"};
    if (page.findings[2] == page.findings[1])
        page.findings.pop_back();
    for (int child : {2 * n + 1, 2 * n + 2}) {
        if (child < pages)
            page.links.push_back(pageUrl(child));
    }
    if (n > 0) {
        page.links.push_back(pageUrl((n - 1) / 2));
        if ((n - 1) / 2 != 0)
            page.links.push_back(pageUrl(0));
    }
    return page;
}

} // namespace

class TestPgTaskStore : public QObject
{
    Q_OBJECT

private:
    sornex_test::PostgresServer m_pg;
    int m_schemas = 0;

    std::string uri() const { return str(m_pg.uri()); }
    // A schema of its own for each test (and each row).
    PgTaskStore::Options fresh()
    {
        PgTaskStore::Options o;
        o.schema = "t" + std::to_string(++m_schemas);
        return o;
    }
    QString count(const PgTaskStore::Options& o, const QString& table, const QString& where = QString())
    {
        return m_pg.query(QStringLiteral("SELECT count(*) FROM %1.%2 %3").arg(qstr(o.schema), table, where));
    }

private slots:
    void initTestCase()
    {
        for (const QString& name : QProcessEnvironment::systemEnvironment().keys()) {
            if (name.startsWith(QStringLiteral("PG")))
                qunsetenv(name.toLocal8Bit().constData());
        }
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
    }

    // Reads of a missing schema see an empty task and create nothing; the first write creates
    // it. Seeding the same lines again doubles nothing.
    void seedOnce()
    {
        const auto o = fresh();
        PgTaskStore store(uri(), o);
        QVERIFY(!store.settings());
        QCOMPARE(store.waiting(), std::size_t(0));
        QVERIFY(!store.take());
        QVERIFY(store.worked_off());
        QVERIFY(!store.wait_for_task(std::chrono::milliseconds(0)));
        QCOMPARE(
            m_pg.query(QStringLiteral("SELECT count(*) FROM pg_namespace WHERE nspname = '%1'").arg(qstr(o.schema))),
            QStringLiteral("0"));

        const std::vector<WebEntry> lines = {
            {"http://a.test/", "", 1}, {"http://b.test/q?x=1", "kw b", 1}, {"http://a.test/", "again", 1}};
        QCOMPARE(store.seed(lines), std::size_t(2));
        QCOMPARE(store.seed(lines), std::size_t(0));
        QCOMPARE(PgTaskStore(uri(), o).seed({{"http://c.test/", "", 1}, {"http://b.test/q?x=1", "", 1}}),
                 std::size_t(1));
        QCOMPARE(store.waiting(), std::size_t(3));
        QCOMPARE(count(o, QStringLiteral("queue")), QStringLiteral("3"));
        QVERIFY(!store.worked_off());
        QVERIFY(!store.wait_for_task(std::chrono::milliseconds(0))); // seeded, but no settings yet
        store.set_settings("{}");
        QVERIFY(store.wait_for_task(std::chrono::milliseconds(0)));
    }

    // FIFO by joining order; a released entry is free at once and keeps its place.
    void fifoAndRelease()
    {
        PgTaskStore store(uri(), fresh());
        store.seed({{"http://a.test/", "ka", 1}, {"http://b.test/", "kb", 1}, {"http://c.test/", "", 1}});
        const auto a = store.take();
        const auto b = store.take();
        QVERIFY(a && b);
        QCOMPARE(a->entry.url, std::string("http://a.test/"));
        QCOMPARE(a->entry.source_kwd, std::string("ka"));
        QCOMPARE(a->entry.depth, int64_t(1));
        QCOMPARE(a->waiting, std::size_t(3));
        QCOMPARE(b->entry.url, std::string("http://b.test/"));
        QVERIFY(a->token != b->token);
        store.release(*a);
        const auto again = store.take();
        QVERIFY(again);
        QCOMPARE(again->id, a->id);
        QVERIFY(again->token != a->token);
        // The old token is void: neither its release nor its finish changes anything.
        store.release(*a);
        QVERIFY(!store.finish(*a, {{"http://a.test/"}, {"x"}, {}}, 5).current);
        QCOMPARE(store.findings_count(), std::size_t(0));
        const auto c = store.take();
        QVERIFY(c);
        QCOMPARE(c->entry.url, std::string("http://c.test/"));
        QVERIFY(!store.take());
        QCOMPARE(store.waiting(), std::size_t(3));
        QCOMPARE(store.release_all(), std::size_t(3));
        QCOMPARE(store.take()->id, a->id);
    }

    // What a finish leaves: findings once, in stored order with the first page's url, keyword
    // and depth; links one level deeper while the depth limit allows; redirect hops fetched; a
    // failed page leaves the queue as fetched.
    void finishRules()
    {
        PgTaskStore store(uri(), fresh());
        store.seed({{"http://s.test/", "kw", 1}});
        auto t = store.take();
        QVERIFY(t);
        const WebPage first{{"http://s.test/", "http://s.test/home"},
                            {"x@s.test", "y@s.test"},
                            {"http://s.test/a", "http://s.test/b", "http://s.test/home"}};
        WebFinished r = store.finish(*t, first, 2);
        QVERIFY(r.current);
        QCOMPARE(r.new_findings, (std::vector<std::string>{"x@s.test", "y@s.test"}));
        QCOMPARE(r.queued, std::size_t(2)); // the hop is known (fetched) at depth 1
        // The same finish again, as after a commit whose answer was lost: the outcome of the
        // first, and nothing done twice.
        const WebFinished again = store.finish(*t, first, 2);
        QVERIFY(again.current);
        QCOMPARE(again.new_findings, r.new_findings);
        QCOMPARE(again.queued, r.queued);
        QCOMPARE(store.findings_count(), std::size_t(2));
        QCOMPARE(store.waiting(), std::size_t(2));
        QVERIFY(store.is_fetched("http://s.test/home"));
        QVERIFY(!store.is_fetched("http://s.test/a"));
        QCOMPARE(store.fetched_count(), std::size_t(2));
        QCOMPARE(store.waiting(), std::size_t(2));

        // At the depth limit: findings count, links do not.
        t = store.take();
        QCOMPARE(t->entry.url, std::string("http://s.test/a"));
        QCOMPARE(t->entry.depth, int64_t(2));
        QCOMPARE(t->entry.source_kwd, std::string("kw"));
        r = store.finish(*t, {{"http://s.test/a"}, {"y@s.test", "z@s.test"}, {"http://s.test/deep"}}, 2);
        QCOMPARE(r.new_findings, std::vector<std::string>{"z@s.test"});
        QCOMPARE(r.queued, std::size_t(0));

        // A failed page.
        t = store.take();
        r = store.finish(*t, {{"http://s.test/b"}, {}, {}}, 2);
        QVERIFY(r.current);
        QCOMPARE(store.waiting(), std::size_t(0));
        QCOMPARE(store.fetched_count(), std::size_t(4));
        QVERIFY(store.worked_off());

        const std::vector<WebFinding> found = findingsOf(store);
        QCOMPARE(found.size(), std::size_t(3));
        QCOMPARE(found[0].data, std::string("x@s.test"));
        QCOMPARE(found[1].url, std::string("http://s.test/"));
        QCOMPARE(found[1].depth, int64_t(1));
        QCOMPARE(found[2].data, std::string("z@s.test"));
        QCOMPARE(found[2].url, std::string("http://s.test/a"));
        QCOMPARE(found[2].kwd, std::string("kw"));
        QCOMPARE(found[2].depth, int64_t(2));
        QCOMPARE(store.findings_count(), std::size_t(3));

        store.clear_findings();
        QCOMPARE(store.findings_count(), std::size_t(0));
        QVERIFY(findingsOf(store).empty());
    }

    // Redirect hops are fetched at the entry's depth; a hop to an entry queued no shorter leaves
    // the queue, unless another worker holds it.
    void redirectHops()
    {
        PgTaskStore store(uri(), fresh());
        store.seed({{"http://a.test/", "", 1}, {"http://free.test/", "", 1}, {"http://held.test/", "", 2}});
        const auto a = store.take();
        const auto free = store.take();
        const auto held = store.take();
        store.release(*free);
        const WebPage page{{"http://a.test/", "http://free.test/", "http://held.test/", "http://new.test/"}, {}, {}};
        QVERIFY(store.finish(*a, page, 5).current);
        QCOMPARE(store.waiting(), std::size_t(1)); // held.test only
        QCOMPARE(store.fetched_count(), std::size_t(4));
        QVERIFY(store.is_fetched("http://new.test/"));
        QVERIFY(!store.take());
        QVERIFY(store.finish(*held, {{"http://held.test/"}, {}, {}}, 5).current);
        QCOMPARE(store.fetched_count(), std::size_t(4));
        QVERIFY(store.worked_off());
    }

    // A link met at a shorter depth than the task knows: a queued entry moves up in place (it
    // keeps its turn); a fetched one is queued again only below the depth limit.
    void shorterDepthMovesUp()
    {
        const auto o = fresh();
        PgTaskStore store(uri(), o);
        store.seed({{"http://r.test/", "root", 1},
                    {"http://far.test/", "far", 4},
                    {"http://old.test/", "", 4},
                    {"http://x.test/", "", 4}});
        auto root = store.take();
        auto far = store.take();
        auto old = store.take();
        QCOMPARE(old->entry.url, std::string("http://old.test/"));
        QVERIFY(store.finish(*old, {{"http://old.test/"}, {}, {}}, 10).current); // fetched at 4
        store.release(*far);

        WebFinished r = store.finish(
            *root, {{"http://r.test/"}, {}, {"http://far.test/", "http://old.test/", "http://new.test/"}}, 3);
        QCOMPARE(r.queued, std::size_t(3)); // far moved up, old queued again (2 < 3), new joined
        auto t = store.take();
        QCOMPARE(t->id, far->id);
        QCOMPARE(t->entry.depth, int64_t(2));
        QCOMPARE(t->entry.source_kwd, std::string("root"));
        store.release(*t);
        QCOMPARE(m_pg.query(QStringLiteral("SELECT string_agg(url || ' ' || depth, ',' ORDER BY id) FROM %1.queue")
                                .arg(qstr(o.schema))),
                 QStringLiteral("http://far.test/ 2,http://x.test/ 4,http://old.test/ 2,http://new.test/ 2"));

        // At the limit a fetched address only learns its shorter depth.
        PgTaskStore other(uri(), fresh());
        other.seed({{"http://r.test/", "", 1}, {"http://old.test/", "", 4}});
        root = other.take();
        old = other.take();
        QVERIFY(other.finish(*old, {{"http://old.test/"}, {}, {}}, 10).current);
        r = other.finish(*root, {{"http://r.test/"}, {}, {"http://old.test/"}}, 2);
        QCOMPARE(r.queued, std::size_t(0));
        QCOMPARE(other.waiting(), std::size_t(0));
    }

    // Takers on many connections, in one store object and in two, never get the same entry.
    void takersNeverShare()
    {
        const auto o = fresh();
        PgTaskStore one(uri(), o), two(uri(), o);
        std::vector<WebEntry> lines;
        for (int i = 0; i < 400; ++i)
            lines.push_back({pageUrl(i), "", 1});
        QCOMPARE(one.seed(lines), lines.size());
        std::mutex mutex;
        std::vector<int64_t> ids;
        together(8, [&](int i) {
            PgTaskStore& store = i % 2 ? one : two;
            std::vector<int64_t> mine;
            while (const auto t = store.take())
                mine.push_back(t->id);
            const std::lock_guard<std::mutex> lock(mutex);
            ids.insert(ids.end(), mine.begin(), mine.end());
        });
        std::sort(ids.begin(), ids.end());
        QCOMPARE(ids.size(), lines.size());
        QVERIFY(std::adjacent_find(ids.begin(), ids.end()) == ids.end());
        QCOMPARE(count(o, QStringLiteral("queue"), QStringLiteral("WHERE holder IS NULL")), QStringLiteral("0"));
    }

    // Harvesters that start together: each address once, the settings stored once, the schema
    // made once.
    void seedAndClaimTogether()
    {
        const auto o = fresh();
        std::vector<WebEntry> lines;
        for (int i = 0; i < 2000; ++i)
            lines.push_back({pageUrl(i), "kw", 1});
        std::atomic<std::size_t> joined{0};
        std::atomic<int> equal{0};
        together(4, [&](int i) {
            PgTaskStore store(uri(), o);
            std::vector<WebEntry> mine = lines;
            std::shuffle(mine.begin(), mine.end(), std::mt19937(unsigned(i)));
            const bool same = store.claim_settings(i % 2 ? "{\"odd\":1}" : "{\"even\":1}");
            equal.fetch_add(same ? 1 : 0);
            joined.fetch_add(store.seed(mine));
        });
        QCOMPARE(joined.load(), lines.size());
        QCOMPARE(count(o, QStringLiteral("queue")), QStringLiteral("2000"));
        QCOMPARE(count(o, QStringLiteral("addresses")), QStringLiteral("2000"));
        QCOMPARE(equal.load(), 2); // the two that claimed what the winner stored
        PgTaskStore store(uri(), o);
        QCOMPARE(store.waiting(), lines.size());
        const std::string stored = store.settings().value_or("");
        QVERIFY(stored == "{\"odd\":1}" || stored == "{\"even\":1}");
        QVERIFY(store.claim_settings(stored));
        QVERIFY(!store.claim_settings(stored + " "));
        store.set_settings("{\"new\":1}");
        QCOMPARE(store.settings().value_or(""), std::string("{\"new\":1}"));
        QVERIFY(store.wait_for_task(std::chrono::milliseconds(0)));

        // Ending the task keeps the findings and nothing else.
        const auto t = store.take();
        QVERIFY(store.finish(*t, {{t->entry.url}, {"kept"}, {}}, 3).current);
        store.clear_queue();
        QVERIFY(!store.settings());
        QCOMPARE(store.waiting(), std::size_t(0));
        QCOMPARE(store.fetched_count(), std::size_t(0));
        QVERIFY(!store.is_fetched(t->entry.url));
        QCOMPARE(dataOf(store), std::vector<std::string>{"kept"});
        QVERIFY(!store.wait_for_task(std::chrono::milliseconds(0)));
    }

    // A joiner waits until another harvester has seeded the task.
    void joinerWaits()
    {
        const auto o = fresh();
        PgTaskStore joiner(uri(), o);
        bool claimed = false;
        std::thread seeder([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            PgTaskStore store(uri(), o);
            claimed = store.claim_settings("{}");
            store.seed({{"http://a.test/", "", 1}});
        });
        const bool found = joiner.wait_for_task(std::chrono::seconds(60));
        seeder.join();
        QVERIFY(claimed);
        QVERIFY(found);
        QVERIFY(joiner.take());
    }

    // A lease that ran out hands the entry to another holder; the first holder's late finish
    // changes nothing. A renewal keeps the lease; release_all puts everything down.
    void leaseRunsOut()
    {
        auto o = fresh();
        o.lease = std::chrono::milliseconds(200);
        PgTaskStore slow(uri(), o);
        auto other = o;
        other.lease = std::chrono::seconds(60);
        PgTaskStore fast(uri(), other);
        slow.seed({{"http://a.test/", "", 1}});
        const auto first = slow.take();
        QVERIFY(first);
        std::optional<WebTaken> second;
        QVERIFY(sornex_test::waitUntil(
            [&] {
                if (!second)
                    second = fast.take();
                return bool(second);
            },
            30000));
        QCOMPARE(second->id, first->id);
        QCOMPARE(slow.renew_leases(), std::size_t(0)); // gone to the other holder

        const WebPage page{{"http://a.test/"}, {"late@a.test"}, {"http://a.test/next"}};
        const WebFinished late = slow.finish(*first, page, 5);
        QVERIFY(!late.current);
        QVERIFY(late.new_findings.empty());
        QCOMPARE(slow.findings_count(), std::size_t(0));
        QCOMPARE(slow.waiting(), std::size_t(1));
        QCOMPARE(slow.fetched_count(), std::size_t(0));
        const WebFinished done = fast.finish(*second, page, 5);
        QVERIFY(done.current);
        QCOMPARE(done.new_findings, std::vector<std::string>{"late@a.test"});
        QCOMPARE(done.queued, std::size_t(1));

        // A renewal moves the lease's end; release_all frees what this store holds.
        const auto held = fast.take();
        const QString before = m_pg.query(
            QStringLiteral("SELECT lease_until FROM %1.queue WHERE id = %2").arg(qstr(o.schema)).arg(held->id));
        QTest::qWait(20);
        QCOMPARE(fast.renew_leases(), std::size_t(1));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT lease_until > '%3' FROM %1.queue WHERE id = %2")
                                .arg(qstr(o.schema))
                                .arg(held->id)
                                .arg(before)),
                 QStringLiteral("t"));
        QCOMPARE(fast.release_all(), std::size_t(1));
        QCOMPARE(slow.take()->id, held->id);
    }

    // Many workers of two harvesters crawl a site of 1,200 pages while the server is restarted
    // as by pg_ctl restart -m immediate. Nothing fails, nothing committed is lost, every page is
    // finished exactly once, no finding is new twice, and the outage is reported once.
    void restartInTheMiddle()
    {
        constexpr int kPages = 1200;
        auto o = fresh();
        o.lease = std::chrono::seconds(5); // a take whose commit went unheard frees its entry soon
        PgTaskStore one(uri(), o), two(uri(), o);
        std::mutex mutex;
        std::vector<crawl::PgOutage> outages;
        one.set_outage_sink([&](const crawl::PgOutage& e) { outages.push_back(e); });
        std::vector<WebEntry> seeds;
        for (int i = 0; i < 40; ++i)
            seeds.push_back({pageUrl(i), "kw", 1});
        QCOMPARE(one.seed(seeds), seeds.size());

        std::map<int, int> finished; // page: finishes that took effect
        std::vector<std::string> reported;
        std::vector<std::string> errors;
        std::atomic<int> done{0};
        std::atomic<bool> go{false}; // the workers pause at a quarter until the restart begins
        const auto worker = [&](PgTaskStore& store) {
            try {
                for (;;) {
                    while (done.load() >= kPages / 4 && !go.load())
                        std::this_thread::sleep_for(std::chrono::milliseconds(1));
                    const auto t = store.take();
                    if (!t) {
                        if (store.worked_off())
                            return;
                        std::this_thread::sleep_for(std::chrono::milliseconds(10));
                        continue;
                    }
                    const int n = pageNumber(t->entry.url);
                    const WebFinished r = store.finish(*t, sitePage(n, kPages), 100);
                    const std::lock_guard<std::mutex> lock(mutex);
                    if (r.current) {
                        ++finished[n];
                        reported.insert(reported.end(), r.new_findings.begin(), r.new_findings.end());
                        done.fetch_add(1);
                    }
                }
            } catch (const std::exception& e) {
                const std::lock_guard<std::mutex> lock(mutex);
                errors.emplace_back(e.what());
            }
        };
        std::vector<std::thread> threads;
        for (int i = 0; i < 9; ++i)
            threads.emplace_back(worker, std::ref(i < 6 ? one : two));
        const bool reached = sornex_test::waitUntil([&] { return done.load() >= kPages / 4; }, 120000);
        go = true;
        const bool back = m_pg.restartImmediate();
        for (std::thread& t : threads)
            t.join();
        QVERIFY(reached);
        QVERIFY2(back, qPrintable(m_pg.error()));
        QVERIFY2(errors.empty(), errors.empty() ? "" : errors.front().c_str());

        QCOMPARE(finished.size(), std::size_t(kPages));
        for (const auto& [page, times] : finished)
            QVERIFY2(times == 1, qPrintable(QStringLiteral("page %1 finished %2 times").arg(page).arg(times)));
        std::sort(reported.begin(), reported.end());
        QVERIFY(std::adjacent_find(reported.begin(), reported.end()) == reported.end());
        QCOMPARE(reported.size(), std::size_t(kPages + 1));
        std::vector<std::string> stored = dataOf(one); // two pages of a thousand
        QCOMPARE(stored.size(), reported.size());
        std::sort(stored.begin(), stored.end());
        QCOMPARE(stored, reported);

        QCOMPARE(one.waiting(), std::size_t(0));
        QCOMPARE(two.fetched_count(), std::size_t(kPages));
        QCOMPARE(one.findings_count(), std::size_t(kPages + 1));
        QCOMPARE(count(o, QStringLiteral("addresses"), QStringLiteral("WHERE fetched AND NOT queued")),
                 QString::number(kPages));
        QCOMPARE(count(o, QStringLiteral("queue")), QStringLiteral("0"));

        QCOMPARE(outages.size(), std::size_t(2));
        QVERIFY(!outages[0].over);
        QVERIFY(!outages[0].reason.empty());
        QVERIFY(outages[1].over);
        // Pages that link to each other never made two finishes wait for each other in a circle.
        QVERIFY(!m_pg.logText().contains(QStringLiteral("deadlock detected")));
    }

    // A server that stays away: an operation fails with one line once the outage limit has
    // passed (or at once when told to stop retrying), and works again when the server is back.
    void serverAway()
    {
        auto o = fresh();
        o.outage_limit = std::chrono::milliseconds(500);
        PgTaskStore store(uri(), o);
        std::vector<crawl::PgOutage> outages;
        store.set_outage_sink([&](const crawl::PgOutage& e) { outages.push_back(e); });
        store.seed({{"http://a.test/", "", 1}});
        m_pg.stop();
        const QString what = failure([&] { store.take(); });
        QVERIFY2(what.contains(QStringLiteral("could not take an entry: no answer for 500 ms")), qPrintable(what));
        QVERIFY2(!what.contains(QLatin1Char('\n')) && !what.contains(m_pg.password()), qPrintable(what));
        store.stop_retrying();
        QVERIFY(failure([&] { store.waiting(); }).contains(QStringLiteral("stopped while the server was away")));
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
        QVERIFY(store.take());
        QCOMPARE(outages.size(), std::size_t(2));
        QVERIFY(!outages[0].over && outages[1].over);
    }

    // A task of schema version 1 (its finish grew arrays element by element) is migrated by the
    // first store that uses it, a reader without lines of its own included: the version becomes 2,
    // finish is replaced, and the task goes on where it was.
    void olderVersionMigrated()
    {
        const auto o = fresh();
        {
            PgTaskStore store(uri(), o);
            store.claim_settings("{}");
            store.seed({{"http://m.test/", "kw", 1}, {"http://n.test/", "kw", 1}});
        }
        // Version 1 as far as the migration can tell: its version number, and a finish of its
        // signature owned by the task's role (a stand-in that fails, so that a finish that was not
        // replaced shows).
        const QString s = qstr(o.schema);
        QVERIFY2(m_pg.execSql(QStringLiteral("SET ROLE %1; UPDATE %2.meta SET version = 1; "
                                             "CREATE OR REPLACE FUNCTION %2.finish(p_id bigint, p_token bigint, "
                                             "p_limit bigint, p_fetched text[], p_findings text[], p_links text[], "
                                             "p_slot integer, p_forget bigint, OUT current boolean, OUT new_findings "
                                             "integer[], OUT queued bigint) LANGUAGE plpgsql AS $$ BEGIN RAISE "
                                             "EXCEPTION 'the finish of version 1'; END $$")
                                  .arg(sornex_test::PostgresServer::quoteIdent(m_pg.user()), s)),
                 qPrintable(m_pg.error()));
        PgTaskStore store(uri(), o);
        QCOMPARE(store.waiting(), std::size_t(2));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT version FROM %1.meta").arg(s)), QStringLiteral("2"));
        const auto t = store.take();
        QVERIFY(t);
        const WebFinished r = store.finish(*t, {{t->entry.url}, {"x@m.test"}, {"http://m.test/a"}}, 3);
        QVERIFY(r.current);
        QCOMPARE(r.new_findings, std::vector<std::string>{"x@m.test"});
        QCOMPARE(r.queued, std::size_t(1));
        QCOMPARE(store.waiting(), std::size_t(2));
    }

    // No page stops a task: a NUL byte in any text becomes U+FFFD at the store's edge, and a page
    // whose data the server refuses (here bytes that are not UTF-8, SQLSTATE class 22) is finished
    // alone as a failed page: no findings, no links, its fetched addresses recorded when they can
    // be, the refusal said; the next entry is taken as usual.
    void pageDataCleanedOrRefused_data()
    {
        QTest::addColumn<QByteArray>("finding");
        QTest::addColumn<QByteArray>("link");
        QTest::addColumn<QByteArray>("hop");
        QTest::addColumn<QByteArray>("stored"); // the finding as stored; empty: none stored
        QTest::addColumn<int>("fetched");       // addresses fetched after the page
        const QByteArray ok = "ok@p.test";
        QTest::newRow("NUL in a finding")
            << QByteArray("ab\0cd@example.com", 17) << QByteArray("http://p.test/a") << QByteArray("http://p.test/hop")
            << QByteArray("ab\xef\xbf\xbd"
                          "cd@example.com")
            << 2;
        QTest::newRow("NUL in a link and a hop")
            << ok << QByteArray("http://p.test/a\0b", 17) << QByteArray("http://p.test/h\0p", 17) << ok << 2;
        QTest::newRow("a finding not UTF-8") << QByteArray("\xff\xfe@p.test") << QByteArray("http://p.test/a")
                                             << QByteArray("http://p.test/hop") << QByteArray() << 2;
        QTest::newRow("a hop not UTF-8") << ok << QByteArray("http://p.test/a") << QByteArray("http://p.test/\xc3")
                                         << QByteArray() << 1;
    }
    void pageDataCleanedOrRefused()
    {
        QFETCH(QByteArray, finding);
        QFETCH(QByteArray, link);
        QFETCH(QByteArray, hop);
        QFETCH(QByteArray, stored);
        QFETCH(int, fetched);
        const auto o = fresh();
        PgTaskStore store(uri(), o);
        store.seed({{"http://p.test/", "kw", 1}, {"http://q.test/", "kw", 1}});
        const auto t = store.take();
        QVERIFY(t);
        const WebPage page{{t->entry.url, hop.toStdString()}, {finding.toStdString()}, {link.toStdString()}};
        const WebFinished r = store.finish(*t, page, 3);
        QVERIFY(r.current);
        QCOMPARE(r.refused.empty(), !stored.isEmpty());
        QCOMPARE(store.fetched_count(), std::size_t(fetched));
        if (stored.isEmpty()) {
            QVERIFY2(qstr(r.refused).contains(QStringLiteral("[22021]")), r.refused.c_str());
            QVERIFY(r.new_findings.empty());
            QCOMPARE(store.findings_count(), std::size_t(0));
            QCOMPARE(store.waiting(), std::size_t(1)); // q.test; the link did not join
        } else {
            QCOMPARE(r.new_findings, std::vector<std::string>{stored.toStdString()});
            QCOMPARE(dataOf(store), std::vector<std::string>{stored.toStdString()});
            QCOMPARE(
                m_pg.query(QStringLiteral("SELECT count(*) FROM %1.queue WHERE url = convert_from('\\x%2', "
                                          "'UTF8')")
                               .arg(qstr(o.schema), QString::fromLatin1(link.replace('\0', "\xef\xbf\xbd").toHex()))),
                QStringLiteral("1"));
            QVERIFY(store.is_fetched(hop.toStdString())); // looked up cleaned, as it was stored
        }
        const auto next = store.take();
        QVERIFY(next);
        QCOMPARE(next->entry.url, std::string("http://q.test/"));
    }

    // Texts and addresses from a hostile page are stored and read back exactly: through the store,
    // and through psql's md5 of what the server holds.
    void hostilePage_data()
    {
        QTest::addColumn<QByteArray>("text");
        QByteArray controls;
        for (char c = 1; c < 32; ++c)
            controls += c;
        controls += '\x7f';
        QByteArray longText = "http://long.test/";
        while (longText.size() < 10000)
            longText += "a'\\\"b;--{},%20";
        longText.truncate(10000);
        QTest::newRow("quotes") << QByteArray("it's \"quoted\" ''");
        QTest::newRow("injection") << QByteArray("'; drop table x; --");
        QTest::newRow("backslashes") << QByteArray("\\ \\' \\\\ \\x41 E'\\n' $1 $$");
        QTest::newRow("array syntax") << QByteArray("{a,\"b\"},NULL, {} ");
        QTest::newRow("NULL") << QByteArray("NULL");
        QTest::newRow("control bytes") << controls;
        QTest::newRow("non-ASCII") << QByteArray("Grüße, 日本語, 🙂, \xe2\x80\x8b zero width");
        QTest::newRow("10000 characters") << longText;
        QTest::newRow("empty") << QByteArray("");
    }
    void hostilePage()
    {
        QFETCH(QByteArray, text);
        const auto o = fresh();
        const std::string t = text.toStdString();
        const std::string url = "http://h.test/" + t;
        PgTaskStore store(uri(), o);
        QVERIFY(store.claim_settings(t));
        QCOMPARE(store.settings().value_or("?"), t);
        QCOMPARE(store.seed({{url, t, 1}, {t, "", 1}}), std::size_t(2));
        const auto taken = store.take();
        QCOMPARE(taken->entry.url, url);
        QCOMPARE(taken->entry.source_kwd, t);
        const WebFinished r = store.finish(*taken, {{url, url + "#hop"}, {t, t + "'"}, {t, url + "/" + t, t + "x"}}, 3);
        QCOMPARE(r.new_findings, (std::vector<std::string>{t, t + "'"}));
        QCOMPARE(r.queued, std::size_t(2));
        QVERIFY(store.is_fetched(url + "#hop"));
        QVERIFY(!store.is_fetched(t + "x"));
        const std::vector<WebFinding> found = findingsOf(store);
        QCOMPARE(found.size(), std::size_t(2));
        QCOMPARE(found[0].data, t);
        QCOMPARE(found[0].url, url);
        QCOMPARE(found[0].kwd, t);
        QCOMPARE(found[1].data, t + "'");
        QCOMPARE(store.take()->entry.url, t);
        QCOMPARE(store.take()->entry.url, url + "/" + t);
        QCOMPARE(store.take()->entry.source_kwd, t);

        const auto md5 = [](const std::string& s) {
            return QString::fromLatin1(
                QCryptographicHash::hash(QByteArray::fromStdString(s), QCryptographicHash::Md5).toHex());
        };
        QCOMPARE(
            m_pg.query(QStringLiteral("SELECT md5(data) || md5(url) || md5(kwd) FROM %1.findings ORDER BY id LIMIT 1")
                           .arg(qstr(o.schema))),
            md5(t) + md5(url) + md5(t));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT md5(settings) FROM %1.meta").arg(qstr(o.schema))), md5(t));
        QCOMPARE(m_pg.query(
                     QStringLiteral("SELECT string_agg(md5(url), ',' ORDER BY id) FROM %1.queue").arg(qstr(o.schema))),
                 QStringList({md5(t), md5(url + "/" + t), md5(t + "x")}).join(QLatin1Char(',')));
        QCOMPARE(m_pg.query(QStringLiteral("SELECT to_regclass('x') IS NULL")), QStringLiteral("t"));
    }

    // A schema of another kind, of a newer version, a name that is not allowed, and the rights
    // the role needs: each refusal is one line and changes nothing.
    void otherSchemas_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("setup"); // run as the superuser first; {s}: the schema
        QTest::addColumn<QString>("role");  // empty: the test's role, which owns the database
        QTest::addColumn<QString>("error"); // empty: the store works
        QTest::newRow("another program's tables") << "other1"
                                                  << "CREATE SCHEMA {s}; CREATE TABLE {s}.orders (id int)"
                                                  << ""
                                                  << "tables of another kind (orders)";
        QTest::newRow("a meta table of another kind") << "other2"
                                                      << "CREATE SCHEMA {s}; CREATE TABLE {s}.meta (x int)"
                                                      << ""
                                                      << "a table meta of another kind";
        QTest::newRow("a function only")
            << "other3"
            << "CREATE SCHEMA {s}; CREATE FUNCTION {s}.f() RETURNS int LANGUAGE sql AS 'SELECT 1'"
            << ""
            << "objects of another kind";
        QTest::newRow("newer version") << "newer"
                                       << "{store}; UPDATE {s}.meta SET version = 99"
                                       << ""
                                       << "schema version 99";
        QTest::newRow("upper case") << "Sornex"
                                    << ""
                                    << ""
                                    << "cannot name the schema";
        QTest::newRow("quote") << "a\"b"
                               << ""
                               << ""
                               << "cannot name the schema";
        QTest::newRow("pg_ prefix") << "pg_task"
                                    << ""
                                    << ""
                                    << "cannot name the schema";
        QTest::newRow("role without CREATE on the database") << "norights"
                                                             << "CREATE ROLE harvester1 LOGIN PASSWORD 'pw1'"
                                                             << "harvester1"
                                                             << "CREATE SCHEMA norights AUTHORIZATION";
        QTest::newRow("schema the owner made for the role")
            << "given"
            << "CREATE ROLE harvester2 LOGIN PASSWORD 'pw2'; CREATE SCHEMA given AUTHORIZATION harvester2"
            << "harvester2"
            << "";
    }
    void otherSchemas()
    {
        QFETCH(QString, name);
        QFETCH(QString, setup);
        QFETCH(QString, role);
        QFETCH(QString, error);
        PgTaskStore::Options o;
        o.schema = str(name);
        if (setup.startsWith(QStringLiteral("{store}"))) {
            PgTaskStore(uri(), o).seed({{"http://a.test/", "", 1}});
            setup.remove(0, 8);
        }
        if (!setup.isEmpty())
            QVERIFY2(m_pg.execSql(setup.replace(QStringLiteral("{s}"), name)), qPrintable(m_pg.error()));
        const QString password = role.isEmpty() ? QString() : QStringLiteral("pw") + role.right(1);
        const std::string conninfo = str(m_pg.uri(QString(), role, password));
        const QString what = failure([&] {
            PgTaskStore store(conninfo, o);
            store.seed({{"http://b.test/", "", 1}});
            QVERIFY(store.take());
        });
        if (error.isEmpty()) {
            QVERIFY2(what.isEmpty(), qPrintable(what));
            return;
        }
        QVERIFY2(what.contains(error), qPrintable(what));
        QVERIFY2(!what.contains(QLatin1Char('\n')), qPrintable(what));
        QVERIFY2(!what.contains(m_pg.password()), qPrintable(what));
        if (name == QStringLiteral("other1"))
            QCOMPARE(
                m_pg.query(QStringLiteral("SELECT count(*) FROM pg_class WHERE relnamespace = 'other1'::regnamespace")),
                QStringLiteral("1"));
    }

    // The file store's task copied into PostgreSQL: settings, queue in its order, findings in
    // theirs; a schema that holds a task already is refused.
    void importFromFileStore()
    {
        QTemporaryDir dir;
        const std::string path = str(dir.filePath(QStringLiteral("task.db")));
        {
            crawl::WebFileStore file(path);
            file.set_settings("{\"pattern\":\"x\"}");
            file.seed({{"http://a.test/", "ka", 1}, {"http://b.test/", "kb", 1}, {"http://c.test/", "", 1}});
            const auto t = file.take();
            QVERIFY(
                file.finish(*t, {{"http://a.test/"}, {"one@a.test", "two@a.test"}, {"http://a.test/x"}}, 3).current);
        }
        const auto o = fresh();
        PgTaskStore store(uri(), o);
        crawl::import_web_file(path, store);
        QCOMPARE(store.settings().value_or(""), std::string("{\"pattern\":\"x\"}"));
        QCOMPARE(store.waiting(), std::size_t(3));
        QCOMPARE(store.findings_count(), std::size_t(2));
        QCOMPARE(dataOf(store), (std::vector<std::string>{"one@a.test", "two@a.test"}));
        QCOMPARE(findingsOf(store)[1].kwd, std::string("ka"));
        QVERIFY(store.wait_for_task(std::chrono::milliseconds(0)));
        std::vector<std::string> order;
        while (const auto t = store.take())
            order.push_back(t->entry.url + " " + std::to_string(t->entry.depth) + " " + t->entry.source_kwd);
        QCOMPARE(order, (std::vector<std::string>{"http://b.test/ 1 kb", "http://c.test/ 1 ", "http://a.test/x 2 ka"}));
        QVERIFY(
            failure([&] { crawl::import_web_file(path, store); }).contains(QStringLiteral("holds a web task already")));

        // The fetched addresses travel through the copy's own walk.
        PgTaskStore other(uri(), fresh());
        crawl::WebTaskCopy copy;
        copy.settings = "{}";
        copy.for_each_fetched = [](const auto& f) { f("http://done.test/", 2); };
        other.import_task(copy);
        QVERIFY(other.is_fetched("http://done.test/"));
        QCOMPARE(other.fetched_count(), std::size_t(1));
        QCOMPARE(other.seed({{"http://done.test/", "", 1}}), std::size_t(0));
    }
};

QTEST_GUILESS_MAIN(TestPgTaskStore)
#include "test_pgtaskstore.moc"
