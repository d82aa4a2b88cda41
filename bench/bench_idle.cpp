// CPU cost of the idle tail of a task: 20 workers find the queue empty and end once they have been
// idle for more than 10 seconds. Compares workers that wait on the queue's condition variable
// with workers that poll the store without pause (no shared state handed to them).
//
//   bench_idle [runs] [--json FILE]
//                         prints wall and CPU seconds per mode, medians over runs (default 1)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/defaults.h"
#include "app/notices.h"
#include "crawl/checkthread.h"
#include "crawl/workshare.h"
#include "utils/storage/sqlite3help.h"

namespace {

double cpu_seconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Result
{
    double wall = 0;
    double cpu = 0;
};

Result run_once(bool waiting)
{
    QTemporaryDir dir;
    sornex::l_cfg = dir.filePath(QStringLiteral("mydata"));
    sqlite3help::set_value(sornex::l_cfg.toStdString(), "waitlist", rapidjson::Value(rapidjson::kArrayType));
    crawl::WorkShare share;
    std::vector<CheckThread*> workers;
    for (int i = 0; i < 20; ++i) {
        auto* w = new CheckThread;
        w->lock = &share.lock;
        w->share = waiting ? &share : nullptr;
        w->searchdepth = 5;
        workers.push_back(w);
    }
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    for (CheckThread* w : workers)
        w->start();
    for (CheckThread* w : workers)
        w->wait();
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
    for (CheckThread* w : workers)
        delete w;
    return r;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    register_notice_types();
    int runs = 1;
    std::string json_path;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json" && i + 1 < argc)
            json_path = argv[++i];
        else
            runs = std::max(1, std::atoi(argv[i]));
    }
    std::string json = "{";
    std::printf("%-28s %10s %10s\n", "idle tail, 20 workers", "wall s", "CPU s");
    for (bool waiting : {false, true}) {
        std::vector<double> wall, cpu;
        for (int i = 0; i < runs; ++i) {
            const Result r = run_once(waiting);
            wall.push_back(r.wall);
            cpu.push_back(r.cpu);
        }
        std::printf("%-28s %10.2f %10.2f\n", waiting ? "wait on condition variable" : "poll without pause",
                    median(wall), median(cpu));
        json += std::string(waiting ? ", \"wait\"" : "\"poll\"") + ": {\"wall_s\": " + std::to_string(median(wall)) +
                ", \"cpu_s\": " + std::to_string(median(cpu)) + "}";
        std::fflush(stdout);
    }
    if (!json_path.empty())
        std::ofstream(json_path) << json << ", \"runs\": " << runs << "}\n";
    return 0;
}
