// The web task's file store under its workers: take + finish of one page per iteration (items per
// second = pages per second), with pages like those of real sites: the entry and, on every other
// page, one redirect hop fetched; 10 findings (3 new to the task, 7 that the site shows on every
// page); 50 links (40 of the site's navigation, known after its first page, and 10 new ones).
//
//   take_finish/<journal>/<sync>/<store>   one worker, each journal mode and synchronous level, on
//        an empty store and on a large one: 1,000,000 findings, 1,000,000 fetched addresses and
//        100,000 queued entries (built in one transaction before the runs); the two must not
//        differ by more than noise
//   take_finish/wal/normal/<store>/workers:N   the chosen settings, N workers at once
//   connection/<model>/workers:N   the write transaction of a page (60 inserts) by N threads on one
//        connection behind a mutex (with SQLite's automatic checkpoints inside it, or with
//        checkpoints on a second connection outside it, as the store does), or on a connection per
//        thread that SQLite's locks serialise
//
// Usage: bench_webfilestore [--folder DIR] [Google Benchmark options]
//        (DIR: where the store files go, on the disk to measure; default: the temporary folder)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <benchmark/benchmark.h>
#include <sqlite3.h>

#include "crawl/webfilestore.h"
#include "webstorepages.h"

namespace {

using namespace webstorebench;

namespace fs = std::filesystem;

fs::path g_folder;

void check(sqlite3* db, int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        std::fprintf(stderr, "bench_webfilestore: %s\n", sqlite3_errmsg(db));
        std::exit(1);
    }
}

void exec(sqlite3* db, const char* sql)
{
    check(db, sqlite3_exec(db, sql, nullptr, nullptr, nullptr));
}

// ---- The stores.

struct Config
{
    const char* name;
    crawl::WebFileStore::Tuning tuning;
};

const Config kConfigs[] = {
    {"wal/normal", {true, false}},
    {"wal/full", {true, true}},
    {"delete/normal", {false, false}},
    {"delete/full", {false, true}},
};

// A fresh store with 1,000 seeds, one per site.
std::string empty_store(const std::string& name)
{
    const fs::path path = g_folder / ("empty-" + name + ".db");
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(path.string() + suffix);
    crawl::WebFileStore store(path.string());
    std::vector<crawl::WebEntry> seeds;
    for (int h = 0; h < kHosts; ++h)
        seeds.push_back({host(h) + "/", "", 1});
    store.seed(seeds);
    return path.string();
}

// The large store, built once per run straight into the store's tables in one transaction: the
// sites' navigation and their shared mail boxes are known as the pages will show them.
std::string big_store()
{
    const fs::path path = g_folder / "big.db";
    static bool built = false;
    if (built)
        return path.string();
    built = true;
    const auto t0 = std::chrono::steady_clock::now();
    for (const char* suffix : {"", "-wal", "-shm", "-journal"})
        fs::remove(path.string() + suffix);
    {
        crawl::WebFileStore store(path.string());
        store.set_settings("{}");
    }
    sqlite3* db = nullptr;
    check(db, sqlite3_open(path.string().c_str(), &db));
    exec(db, "pragma journal_mode = delete; pragma cache_size = -262144; begin");
    sqlite3_stmt* address = nullptr;
    sqlite3_stmt* queue = nullptr;
    sqlite3_stmt* finding = nullptr;
    check(db, sqlite3_prepare_v2(db, "insert into address values (?1, ?2, ?3, ?4)", -1, &address, nullptr));
    check(db, sqlite3_prepare_v2(db, "insert into queue values (?1, ?2, '')", -1, &queue, nullptr));
    check(db, sqlite3_prepare_v2(db, "insert into finding (data, url, kwd, depth) values (?1, ?2, 'kwd', 2)", -1,
                                 &finding, nullptr));
    const auto add_address = [&](const std::string& url, bool fetched, int64_t queued) {
        sqlite3_bind_text(address, 1, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
        sqlite3_bind_int64(address, 2, 2);
        sqlite3_bind_int64(address, 3, fetched ? 1 : 0);
        if (queued)
            sqlite3_bind_int64(address, 4, queued);
        else
            sqlite3_bind_null(address, 4);
        check(db, sqlite3_step(address));
        sqlite3_reset(address);
    };
    int64_t fetched = 0, findings = 0;
    for (int h = 0; h < kHosts; ++h) {
        const std::string site = host(h);
        for (int k = 0; k < 40; ++k, ++fetched)
            add_address(site + "/category/section-" + std::to_string(k) + "/index.html", true, 0);
        for (int i = 0; fetched < int64_t(kBigFetched) * (h + 1) / kHosts; ++i, ++fetched)
            add_address(site + "/archive/" + std::to_string(i) + "?ref=list&page=1", true, 0);
        for (int64_t id = int64_t(kBigQueue) * h / kHosts + 1; id <= int64_t(kBigQueue) * (h + 1) / kHosts; ++id) {
            const std::string url = site + "/queued/" + std::to_string(id);
            add_address(url, false, id);
            sqlite3_bind_int64(queue, 1, id);
            sqlite3_bind_text(queue, 2, url.data(), static_cast<int>(url.size()), SQLITE_TRANSIENT);
            check(db, sqlite3_step(queue));
            sqlite3_reset(queue);
        }
        const std::string page = site + "/";
        for (int i = 0; findings < int64_t(kBigFindings) * (h + 1) / kHosts; ++i, ++findings) {
            const std::string data = (i < 7 ? std::string(kBoxes[i]) : "old" + std::to_string(i)) + "@" + mail_host(h);
            sqlite3_bind_text(finding, 1, data.data(), static_cast<int>(data.size()), SQLITE_TRANSIENT);
            sqlite3_bind_text(finding, 2, page.data(), static_cast<int>(page.size()), SQLITE_TRANSIENT);
            check(db, sqlite3_step(finding));
            sqlite3_reset(finding);
        }
    }
    sqlite3_finalize(address);
    sqlite3_finalize(queue);
    sqlite3_finalize(finding);
    const std::string tally = "update tally set waiting = " + std::to_string(kBigQueue) +
                              ", fetched = " + std::to_string(fetched) + ", findings = " + std::to_string(findings);
    exec(db, tally.c_str());
    exec(db, "commit");
    sqlite3_close(db);
    std::fprintf(stderr, "bench_webfilestore: built %s (%lld fetched, %d queued, %lld findings, %.0f MB) in %.1f s\n",
                 path.string().c_str(), static_cast<long long>(fetched), kBigQueue, static_cast<long long>(findings),
                 static_cast<double>(fs::file_size(path)) / 1e6,
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
    return path.string();
}

std::unique_ptr<crawl::WebFileStore> g_store;
std::atomic<uint64_t> g_pages{0};
std::atomic<uint64_t> g_new_findings{0};

// Each iteration runs `workers` threads that do `rounds` rounds of work each: the figures are
// then the wall time of all of them. (Google Benchmark's own threads report the mean of each
// thread's time, which flatters a scheme under which some threads finish early.)
constexpr int kRounds = 8;
template <typename Work> void run_workers(int workers, Work&& work)
{
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (int r = 0; r < kRounds; ++r)
                work();
        });
    for (std::thread& t : pool)
        t.join();
}

void one_page()
{
    const auto taken = g_store->take();
    if (!taken) {
        std::fprintf(stderr, "bench_webfilestore: the queue ran dry\n");
        std::exit(1);
    }
    const uint64_t n = kHosts + g_pages.fetch_add(1, std::memory_order_relaxed);
    const crawl::WebFinished done = g_store->finish(*taken, page_for(*taken, n), kDepthLimit);
    g_new_findings += done.new_findings.size();
    benchmark::DoNotOptimize(g_store->waiting());
}

void take_finish(benchmark::State& state, Config config, bool big, int workers)
{
    std::string name = config.name;
    std::replace(name.begin(), name.end(), '/', '-');
    const std::string path = big ? big_store() : empty_store(name);
    g_store = std::make_unique<crawl::WebFileStore>(path, config.tuning);
    // The site's shared mail boxes and navigation are known before the timed pages.
    if (!big) {
        for (int h = 0; h < kHosts; ++h) {
            const auto taken = g_store->take();
            g_store->finish(*taken, page_for(*taken, uint64_t(h)), kDepthLimit);
        }
    }
    g_new_findings = 0;
    for (auto _ : state) {
        if (workers == 1)
            one_page();
        else
            run_workers(workers, one_page);
    }
    const int64_t pages = static_cast<int64_t>(state.iterations()) * (workers == 1 ? 1 : workers * kRounds);
    state.SetItemsProcessed(pages);
    state.counters["new_findings"] = static_cast<double>(g_new_findings) / static_cast<double>(pages);
    state.counters["findings"] = static_cast<double>(g_store->findings_count());
    state.counters["fetched"] = static_cast<double>(g_store->fetched_count());
    g_store.reset();
}

// The cost of making the pages alone, to set against the figures above.
void make_pages(benchmark::State& state)
{
    crawl::WebTaken taken;
    taken.entry.url = host(1) + "/item/1-1?ref=list&page=2";
    uint64_t n = 0;
    for (auto _ : state)
        benchmark::DoNotOptimize(page_for(taken, ++n));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}

// ---- The connection models, on SQLite alone.

std::mutex g_connection_mutex;
sqlite3* g_shared = nullptr;
std::atomic<uint64_t> g_keys{0};

sqlite3* connection_to(const std::string& path)
{
    sqlite3* db = nullptr;
    check(db, sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                              nullptr));
    sqlite3_busy_timeout(db, 60000);
    exec(db, "pragma journal_mode = wal; pragma synchronous = normal");
    return db;
}

void page_transaction(sqlite3* db, sqlite3_stmt* insert)
{
    exec(db, "begin immediate");
    for (int k = 0; k < 60; ++k) {
        const std::string key = host(static_cast<int>(g_keys % kHosts)) + "/item/" + std::to_string(g_keys++);
        sqlite3_bind_text(insert, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
        check(db, sqlite3_step(insert));
        sqlite3_reset(insert);
    }
    exec(db, "commit");
}

enum class Model
{
    Mutex,              // one connection behind a mutex, SQLite's automatic checkpoints (inside the mutex)
    MutexOutside,       // one connection behind a mutex, checkpoints on a second one outside the mutex
    ConnectionPerThread // a connection per thread, SQLite's automatic checkpoints
};

sqlite3* g_checkpointer = nullptr;
std::mutex g_checkpoint_mutex;
std::atomic<int> g_log_pages{0};

int on_commit(void*, sqlite3*, const char*, int pages)
{
    g_log_pages = pages;
    return SQLITE_OK;
}

void connection_model(benchmark::State& state, Model model, int workers)
{
    const std::string path = (g_folder / "connections.db").string();
    for (const char* suffix : {"", "-wal", "-shm"})
        fs::remove(path + suffix);
    g_shared = connection_to(path);
    exec(g_shared, "create table t (k text primary key) without rowid");
    if (model == Model::MutexOutside) {
        sqlite3_wal_autocheckpoint(g_shared, 0);
        sqlite3_wal_hook(g_shared, &on_commit, nullptr);
        g_checkpointer = connection_to(path);
    }
    sqlite3_stmt* shared_insert = nullptr;
    check(g_shared, sqlite3_prepare_v2(g_shared, "insert into t values (?1)", -1, &shared_insert, nullptr));
    for (auto _ : state) {
        std::vector<std::thread> pool;
        for (int w = 0; w < workers; ++w) {
            pool.emplace_back([&] {
                sqlite3* own = nullptr;
                sqlite3_stmt* insert = nullptr;
                if (model == Model::ConnectionPerThread) {
                    own = connection_to(path);
                    check(own, sqlite3_prepare_v2(own, "insert into t values (?1)", -1, &insert, nullptr));
                }
                for (int r = 0; r < kRounds; ++r) {
                    if (own) {
                        page_transaction(own, insert);
                        continue;
                    }
                    {
                        const std::lock_guard<std::mutex> guard(g_connection_mutex);
                        page_transaction(g_shared, shared_insert);
                    }
                    if (model == Model::MutexOutside && g_log_pages >= 1000) {
                        const std::unique_lock<std::mutex> lock(g_checkpoint_mutex, std::try_to_lock);
                        int pages = 0, copied = 0;
                        if (lock.owns_lock() &&
                            sqlite3_wal_checkpoint_v2(g_checkpointer, "main", SQLITE_CHECKPOINT_PASSIVE, &pages,
                                                      &copied) == SQLITE_OK &&
                            pages == copied)
                            g_log_pages = 0;
                    }
                }
                sqlite3_finalize(insert);
                sqlite3_close(own);
            });
        }
        for (std::thread& t : pool)
            t.join();
    }
    sqlite3_finalize(shared_insert);
    sqlite3_close(g_checkpointer);
    sqlite3_close(g_shared);
    g_checkpointer = nullptr;
    g_shared = nullptr;
    g_log_pages = 0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * workers * kRounds);
}

} // namespace

int main(int argc, char** argv)
{
    g_folder = fs::temp_directory_path();
    std::vector<char*> args;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc)
            g_folder = argv[++i];
        else
            args.push_back(argv[i]);
    }
    g_folder /= "bench_webfilestore";
    fs::create_directories(g_folder);
    int count = static_cast<int>(args.size());
    benchmark::Initialize(&count, args.data());

    for (const bool big : {false, true}) {
        for (const Config& config : kConfigs) {
            const std::string name =
                std::string("take_finish/") + config.name + (big ? "/1M-findings-1M-fetched-100k-queued" : "/empty");
            benchmark::RegisterBenchmark(name.c_str(), take_finish, config, big, 1)->MinTime(3.0)->UseRealTime();
        }
    }
    for (const int workers : {8, 64}) {
        for (const bool big : {false, true}) {
            const std::string name = std::string("take_finish/wal/normal") +
                                     (big ? "/1M-findings-1M-fetched-100k-queued" : "/empty") +
                                     "/workers:" + std::to_string(workers);
            benchmark::RegisterBenchmark(name.c_str(), take_finish, kConfigs[0], big, workers)
                ->MinTime(3.0)
                ->UseRealTime();
        }
    }
    benchmark::RegisterBenchmark("make_pages", make_pages);
    const std::pair<const char*, Model> models[] = {
        {"connection/one-behind-a-mutex", Model::Mutex},
        {"connection/one-behind-a-mutex-checkpoints-outside", Model::MutexOutside},
        {"connection/one-per-thread", Model::ConnectionPerThread},
    };
    for (const int workers : {1, 8, 64}) {
        for (const auto& [name, model] : models) {
            const std::string full = std::string(name) + "/workers:" + std::to_string(workers);
            benchmark::RegisterBenchmark(full.c_str(), connection_model, model, workers)->MinTime(2.0)->UseRealTime();
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
