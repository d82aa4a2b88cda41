// The web task's PostgreSQL store under its workers: take + finish of one page per iteration (items
// per second = pages per second), with the pages of bench_webfilestore, so that the two stores can
// be set side by side: the entry and, on every other page, one redirect hop fetched; 10 findings (3
// new to the task, 7 that the site shows on every page); 50 links (40 of the site's navigation,
// known after its first page, and 10 new ones).
//
//   take_finish/<task>/pool:P/threads:N   N workers of one harvester (one store, at most P
//        connections), 3,000 pages in all for one worker and 6,000 for 20, on an empty task (1,000 seeds, one page of
//        each site finished before the timed pages) and on a large one: 1,000,000 findings, 1,000,000 fetched addresses
//        and 100,000 queued entries (built with set-based SQL before the runs); the two must not differ by more than
//        noise
//
// Counters: take_us and finish_us (the mean wall time of each step on a worker), and the processor
// time per page of the client (this process, all threads) and of the server (the postmaster and
// its children, from /proc; only for the server this program starts itself).
//
// The server: by default a throw-away PostgreSQL started in a temporary folder (tests/support's
// PostgresServer: fsync off, synchronous_commit on, shared_buffers 64 MB); with the environment
// variable SORNEX_BENCH_PG set to a connection string, that server instead (a schema
// bench_<task>_<pid>_<n> is made in it for each run and left there).
//
// Usage: bench_pgtaskstore [Google Benchmark options]

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>

#include "crawl/pgtaskstore.h"
#include "support/pgserver.h"
#include "utils/storage/pgconn.h"
#include "webstorepages.h"

namespace {

using namespace webstorebench;

using Clock = std::chrono::steady_clock;

constexpr int kPagesOneWorker = 3000;
constexpr int kPagesEachOf20 = 300;

// ---- The server and its processor time.

std::unique_ptr<sornex_test::PostgresServer> g_server;
std::string g_uri;
int g_schemas = 0;
// Names of this run's schemas: a server named by SORNEX_BENCH_PG keeps those of earlier runs.
const std::string g_run = std::to_string(::getpid());

long g_ticks = sysconf(_SC_CLK_TCK);

// utime + stime of one /proc/<pid>/stat, and its parent.
bool process_times(const std::string& pid, long* ppid, double* seconds)
{
    std::ifstream in("/proc/" + pid + "/stat");
    std::string text;
    if (!std::getline(in, text))
        return false;
    const std::size_t close = text.rfind(')'); // the command may hold spaces
    if (close == std::string::npos)
        return false;
    std::istringstream fields(text.substr(close + 2));
    std::string state;
    long parent = 0;
    fields >> state >> parent;
    std::string skip;
    for (int i = 0; i < 9; ++i)
        fields >> skip; // pgrp session tty_nr tpgid flags minflt cminflt majflt cmajflt
    unsigned long long utime = 0, stime = 0;
    fields >> utime >> stime;
    *ppid = parent;
    *seconds = static_cast<double>(utime + stime) / static_cast<double>(g_ticks);
    return true;
}

// The processor time of the postmaster and every process it started (the backends, the writers);
// -1 when this program did not start the server. A backend that ended in between takes its time
// with it: the runs keep their connections open to the end.
double server_seconds()
{
    if (!g_server)
        return -1;
    std::ifstream pidfile(g_server->folder().toStdString() + "/data/postmaster.pid");
    long postmaster = 0;
    pidfile >> postmaster;
    double total = 0;
    DIR* proc = opendir("/proc");
    while (dirent* e = proc ? readdir(proc) : nullptr) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9')
            continue;
        long ppid = 0;
        double seconds = 0;
        if (process_times(e->d_name, &ppid, &seconds) && (ppid == postmaster || std::atol(e->d_name) == postmaster))
            total += seconds;
    }
    if (proc)
        closedir(proc);
    return total;
}

double client_seconds()
{
    rusage usage = {};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

void fail(const std::string& why)
{
    std::fprintf(stderr, "bench_pgtaskstore: %s\n", why.c_str());
    std::exit(1);
}

// ---- The tasks.

crawl::PgTaskStore::Options options(const std::string& schema, int pool)
{
    crawl::PgTaskStore::Options o;
    o.schema = schema;
    o.max_connections = static_cast<std::size_t>(pool);
    return o;
}

// A fresh task with 1,000 seeds, one per site, whose first pages are finished: the sites' shared
// mail boxes and navigation are known before the timed pages.
std::string empty_task(int pool)
{
    const std::string schema = "bench_empty_" + g_run + "_" + std::to_string(++g_schemas);
    crawl::PgTaskStore store(g_uri, options(schema, pool));
    std::vector<crawl::WebEntry> seeds;
    for (int h = 0; h < kHosts; ++h)
        seeds.push_back({host(h) + "/", "", 1});
    store.claim_settings("{}");
    store.seed(seeds);
    for (int h = 0; h < kHosts; ++h) {
        const auto taken = store.take();
        store.finish(*taken, page_for(*taken, uint64_t(h)), kDepthLimit);
    }
    return schema;
}

// The large task, built once per program run straight into the store's tables with set-based
// statements: the sites' navigation and shared mail boxes are known as the pages will show them.
std::string big_task()
{
    static std::string schema;
    if (!schema.empty())
        return schema;
    schema = "bench_big_" + g_run + "_" + std::to_string(++g_schemas);
    const auto t0 = Clock::now();
    {
        crawl::PgTaskStore store(g_uri, options(schema, 1));
        store.claim_settings("{}"); // makes the tables
    }
    sornex::storage::PgConnection pg(g_uri);
    const std::string s = '"' + schema + '"';
    const auto exec = [&](const std::string& sql) { pg.exec_script(sql); };
    const std::string site = "'https://www.site' || h || '-example.com'";
    const int per_host = kBigFetched / kHosts - 40;
    exec("SET synchronous_commit = off; SET maintenance_work_mem = '256MB'; BEGIN;"
         "INSERT INTO " +
         s + ".addresses (key, url, depth, queued, fetched) SELECT " + s +
         ".text_key(u), u, 2, false, true FROM (SELECT " + site +
         " || '/category/section-' || k || '/index.html' AS u FROM generate_series(0, " + std::to_string(kHosts - 1) +
         ") h, generate_series(0, 39) k UNION ALL SELECT " + site +
         " || '/archive/' || i || '?ref=list&page=1' FROM generate_series(0, " + std::to_string(kHosts - 1) +
         ") h, generate_series(0, " + std::to_string(per_host - 1) +
         ") i) x;"
         "INSERT INTO " +
         s + ".addresses (key, url, depth, queued, fetched) SELECT " + s +
         ".text_key(u), u, 2, true, false FROM (SELECT 'https://www.site' || (id % " + std::to_string(kHosts) +
         ") || '-example.com/queued/' || id AS u FROM generate_series(1, " + std::to_string(kBigQueue) +
         ") id) x;"
         "INSERT INTO " +
         s + ".queue (key, url, source_kwd, depth) SELECT " + s +
         ".text_key(u), u, '', 2 FROM (SELECT id, 'https://www.site' || (id % " + std::to_string(kHosts) +
         ") || '-example.com/queued/' || id AS u FROM generate_series(1, " + std::to_string(kBigQueue) +
         ") id) x ORDER BY id;"
         "INSERT INTO " +
         s + ".findings (key, data, url, kwd, depth) SELECT " + s +
         ".text_key(d), d, u, 'kwd', 2 FROM (SELECT h, i, CASE WHEN i < 7 THEN (ARRAY['info', 'sales', 'press', "
         "'jobs', 'support', 'billing', 'privacy'])[i + 1] ELSE 'old' || i END || '@site' || h || '-example.com' AS "
         "d, " +
         site + " || '/' AS u FROM generate_series(0, " + std::to_string(kHosts - 1) + ") h, generate_series(0, " +
         std::to_string(kBigFindings / kHosts - 1) +
         ") i ORDER BY h, i) x;"
         "UPDATE " +
         s +
         ".counts SET waiting = 0, fetched = 0, findings = 0;"
         "UPDATE " +
         s + ".counts SET waiting = (SELECT count(*) FROM " + s + ".queue), fetched = (SELECT count(*) FROM " + s +
         ".addresses WHERE fetched), findings = (SELECT count(*) FROM " + s +
         ".findings) WHERE slot = 0;"
         "COMMIT");
    for (const char* table : {".addresses", ".queue", ".findings"})
        pg.exec("VACUUM ANALYZE " + s + table); // one statement each: VACUUM refuses a transaction
    const std::string size =
        pg.exec("SELECT pg_size_pretty(sum(pg_total_relation_size(c.oid))) FROM pg_class c WHERE c.relnamespace = "
                "$1::regnamespace",
                {schema})
            .scalar()
            .value_or("?");
    std::fprintf(stderr, "bench_pgtaskstore: built %s (%d fetched, %d queued, %d findings, %s) in %.1f s\n",
                 schema.c_str(), kBigFetched, kBigQueue, kBigFindings, size.c_str(),
                 std::chrono::duration<double>(Clock::now() - t0).count());
    return schema;
}

std::unique_ptr<crawl::PgTaskStore> g_store;
std::atomic<uint64_t> g_pages{0};
double g_client0 = 0, g_server0 = 0;

void take_finish(benchmark::State& state, bool big, int pool)
{
    if (state.thread_index() == 0) {
        const std::string schema = big ? big_task() : empty_task(pool);
        g_store = std::make_unique<crawl::PgTaskStore>(g_uri, options(schema, pool));
        g_client0 = client_seconds();
        g_server0 = server_seconds();
    }
    uint64_t new_findings = 0;
    double take_s = 0, finish_s = 0;
    for (auto _ : state) {
        const auto t0 = Clock::now();
        const auto taken = g_store->take();
        const auto t1 = Clock::now();
        if (!taken) {
            state.SkipWithError("the queue ran dry");
            break;
        }
        const uint64_t n = kHosts + g_pages.fetch_add(1, std::memory_order_relaxed);
        const crawl::WebPage page = page_for(*taken, n);
        const auto t2 = Clock::now();
        const crawl::WebFinished done = g_store->finish(*taken, page, kDepthLimit);
        const auto t3 = Clock::now();
        take_s += std::chrono::duration<double>(t1 - t0).count();
        finish_s += std::chrono::duration<double>(t3 - t2).count();
        new_findings += done.new_findings.size();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
    state.counters["new_findings"] =
        benchmark::Counter(static_cast<double>(new_findings), benchmark::Counter::kAvgIterations);
    state.counters["take_us"] =
        benchmark::Counter(take_s * 1e6 / static_cast<double>(state.threads()), benchmark::Counter::kAvgIterations);
    state.counters["finish_us"] =
        benchmark::Counter(finish_s * 1e6 / static_cast<double>(state.threads()), benchmark::Counter::kAvgIterations);
    if (state.thread_index() == 0) {
        // Thread 0 leaves the loop with the others (Google Benchmark waits for every thread), so
        // these spans cover the timed pages of all threads.
        const double pages = static_cast<double>(state.iterations()) * state.threads();
        state.counters["client_cpu_us"] = (client_seconds() - g_client0) * 1e6 / pages;
        if (g_server0 >= 0)
            state.counters["server_cpu_us"] = (server_seconds() - g_server0) * 1e6 / pages;
        state.counters["findings"] = static_cast<double>(g_store->findings_count());
        state.counters["fetched"] = static_cast<double>(g_store->fetched_count());
    }
}

void close_store(const benchmark::State&)
{
    g_store.reset();
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the server helper runs initdb and psql through QProcess
    benchmark::Initialize(&argc, argv);
    if (const char* uri = std::getenv("SORNEX_BENCH_PG"); uri && *uri) {
        g_uri = uri;
    } else {
        g_server = std::make_unique<sornex_test::PostgresServer>();
        if (!g_server->start())
            fail(g_server->error().toStdString());
        g_uri = g_server->uri().toStdString();
    }
    try {
        for (const bool big : {false, true}) {
            for (const int pool : {4, 8, 20}) {
                const std::string name = std::string("take_finish/") +
                                         (big ? "1M-findings-1M-fetched-100k-queued" : "empty") +
                                         "/pool:" + std::to_string(pool);
                // A fixed count of pages: a run of its own for each guess at the count would build
                // the empty task again each time.
                if (pool == 8) {
                    benchmark::RegisterBenchmark(name.c_str(), take_finish, big, pool)
                        ->Teardown(close_store)
                        ->Iterations(kPagesOneWorker)
                        ->UseRealTime()
                        ->Threads(1);
                }
                benchmark::RegisterBenchmark(name.c_str(), take_finish, big, pool)
                    ->Teardown(close_store)
                    ->Iterations(kPagesEachOf20)
                    ->UseRealTime()
                    ->Threads(20);
            }
        }
        benchmark::RunSpecifiedBenchmarks();
    } catch (const std::exception& e) {
        fail(e.what());
    }
    benchmark::Shutdown();
    g_store.reset();
    return 0;
}
