// CPU cost of the idle tail of a task: 20 workers find the queue empty. The window's workers wait
// on the queue's condition variable until they have been idle for more than 10 seconds; the
// harvester's end as soon as no entry waits and none is in hand.
//
//   bench_idle [runs] [--json FILE]
//                         prints wall and CPU seconds per host, medians over runs (default 1)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <sys/resource.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include "app/notices.h"
#include "crawl/checkthread.h"
#include "crawl/taskcontroller.h"
#include "crawl/windowrules.h"
#include "crawl/windowstore.h"
#include "crawl/workerpool.h"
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

Result run_once(bool window)
{
    QTemporaryDir dir;
    const std::string store = dir.filePath(QStringLiteral("mydata")).toStdString();
    sornex::storage::set_value(store, "waitlist", rapidjson::Value(rapidjson::kArrayType));
    crawl::HostRules rules;
    rules.end_when_dry = !window;
    crawl::TaskController controller(std::make_unique<crawl::WindowStore>(store), crawl::window_rules(), rules,
                                     crawl::WorkerPool::default_size);
    crawl::WorkerSettings settings;
    settings.searchdepth = 5;
    const double cpu0 = cpu_seconds();
    const auto t0 = std::chrono::steady_clock::now();
    controller.start(settings);
    for (CheckThread* w : controller.workers())
        w->wait();
    Result r;
    r.wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    r.cpu = cpu_seconds() - cpu0;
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
    for (bool window : {true, false}) {
        std::vector<double> wall, cpu;
        for (int i = 0; i < runs; ++i) {
            const Result r = run_once(window);
            wall.push_back(r.wall);
            cpu.push_back(r.cpu);
        }
        std::printf("%-28s %10.2f %10.2f\n", window ? "window: 10 idle seconds" : "harvester: ends when dry",
                    median(wall), median(cpu));
        json += std::string(window ? "\"wait\"" : ", \"dry\"") + ": {\"wall_s\": " + std::to_string(median(wall)) +
                ", \"cpu_s\": " + std::to_string(median(cpu)) + "}";
        std::fflush(stdout);
    }
    if (!json_path.empty())
        std::ofstream(json_path) << json << ", \"runs\": " << runs << "}\n";
    return 0;
}
