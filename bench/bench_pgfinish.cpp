// One page with very many links, finished in the PostgreSQL store and in the file store: the time
// from the call of finish() to its commit, for pages of 5,000, 20,000 and 100,000 links (every
// link new to the task, as on the first page of a large site map, and 100 findings), each in a
// task of its own that holds its entry and nothing else. What it shows: whether the store's work
// on a page grows with the page (the goal: linear, and PostgreSQL within three times the file
// store's time).
//
// The server: a throw-away PostgreSQL started in a temporary folder (tests/support's
// PostgresServer, as bench_pgtaskstore), or the one that the environment variable SORNEX_BENCH_PG
// names.
//
// Usage: bench_pgfinish [ROUNDS]   (default 3; the median of the rounds is shown)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

#include <QCoreApplication>

#include "crawl/pgtaskstore.h"
#include "crawl/webfilestore.h"
#include "support/pgserver.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int64_t kDepthLimit = 10;
constexpr int kFindings = 100;

crawl::WebPage big_page(const std::string& url, int links)
{
    crawl::WebPage page;
    page.fetched.push_back(url);
    for (int k = 0; k < kFindings; ++k)
        page.findings.push_back("person" + std::to_string(k) + "@big-example.com");
    page.links.reserve(static_cast<std::size_t>(links));
    for (int k = 0; k < links; ++k)
        page.links.push_back("https://www.big-example.com/catalogue/item-" + std::to_string(k) + ".html?from=map");
    return page;
}

template <typename Store> double timed_finish(Store& store, int links)
{
    const std::string url = "https://www.big-example.com/sitemap.html";
    store.seed({{url, "", 1}});
    const std::optional<crawl::WebTaken> taken = store.take();
    if (!taken) {
        std::fprintf(stderr, "bench_pgfinish: the seed was not queued\n");
        std::exit(1);
    }
    const crawl::WebPage page = big_page(url, links);
    const auto t0 = Clock::now();
    const crawl::WebFinished done = store.finish(*taken, page, kDepthLimit);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!done.current || done.queued != static_cast<std::size_t>(links) ||
        done.new_findings.size() != static_cast<std::size_t>(kFindings)) {
        std::fprintf(stderr, "bench_pgfinish: the page was not stored as expected (%zu queued)\n", done.queued);
        std::exit(1);
    }
    return seconds;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv); // the server helper runs initdb and psql through QProcess
    const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    std::unique_ptr<sornex_test::PostgresServer> server;
    std::string uri;
    if (const char* given = std::getenv("SORNEX_BENCH_PG"); given && *given) {
        uri = given;
    } else {
        server = std::make_unique<sornex_test::PostgresServer>();
        if (!server->start()) {
            std::fprintf(stderr, "bench_pgfinish: %s\n", server->error().toUtf8().constData());
            return 1;
        }
        uri = server->uri().toStdString();
    }
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("bench_pgfinish_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    int schemas = 0;
    std::printf("%8s %14s %14s %8s\n", "links", "postgresql_s", "file_s", "ratio");
    try {
        for (const int links : {5000, 20000, 100000}) {
            std::vector<double> pg, file;
            for (int r = 0; r < rounds; ++r) {
                crawl::PgTaskStore::Options options;
                options.schema = "bench_finish_" + std::to_string(::getpid()) + "_" + std::to_string(++schemas);
                {
                    crawl::PgTaskStore store(uri, options);
                    store.claim_settings("{}");
                    pg.push_back(timed_finish(store, links));
                }
                const std::filesystem::path path = dir / ("task" + std::to_string(schemas) + ".mydata");
                {
                    crawl::WebFileStore store(path.string());
                    store.set_settings("{}");
                    file.push_back(timed_finish(store, links));
                }
                std::filesystem::remove(path);
            }
            const double p = median(pg), f = median(file);
            std::printf("%8d %14.3f %14.3f %8.2f\n", links, p, f, p / f);
            std::fflush(stdout);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_pgfinish: %s\n", e.what());
        return 1;
    }
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
    return 0;
}
