// One real crawl task, as a user runs it: the main window on the offscreen platform, its 20
// workers, the data store in a fresh folder and every signal delivered to the window. The task is
// started from a seed address (no keyword, so no search engine is asked) with the e-mail pattern
// and the built-in depth limit and black list, and runs until the status line reads "Completed".
//
//   bench_crawl --seed URL --dir FOLDER --out FILE.json
//
// FOLDER receives the data store and the settings file; the window's version check is pointed at
// the seed's server, so nothing leaves the machine. FILE.json receives one object:
//   pages            pages fetched (process notices), repeats by different workers included
//   unique_pages     different addresses among them
//   findings         rows in the results table at the end
//   busy_s           from the start of the task to the last store write of a worker, i.e. while
//                    the queue was not empty
//   cpu_busy_s       processor time of the whole process in that span (all threads)
//   gui_cpu_busy_s   the GUI thread's share of it
//   idle_wall_s, idle_cpu_s
//                    from the last write to "Completed": the idle tail of the 20 workers
//   writes, write_s  store writes in the busy span and the time spent in them (open, committed
//                    transaction, close); with 20 workers behind one mutex they are serialised
//   write_cpu_s      the processor time of those writes
//   reads, read_s, parse_s, dump_s
//                    the store's reads and its JSON work in the same span
//   peak_rss_kib     peak resident memory of the process
// The console lines of the workers go to standard output as usual. The allocator is set up as the
// program's start-up does, unless SORNEX_BENCH_DEFAULT_MALLOC is set (to see the difference).
//
//   bench_crawl --resume --seed URL --dir FOLDER --out FILE.json [--seconds S]
//
// resumes the task stored in FOLDER/mydata instead (a user's long harvest: a stored queue and
// many stored findings), as the program does at start, and measures it for S seconds from the
// resume (default 25), or until "Completed" if that comes first. The figures then cover that span
// (busy_s is its length), and FILE.json also holds the store's work per page by phase
// (split_ms: read, decode, lookup, edit, encode, commit) for all pages and for the pages that
// stored a new finding (new_pages, new_split_ms) or none (known_pages, known_split_ms).

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <pthread.h>
#include <time.h>

#include <QApplication>
#include <QPlainTextEdit>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "benchsupport.h"
#include "crawl/checkthread.h"
#include "forms/ui_main.h"
#include "utils/base/heaptuning.h"
#include "utils/storage/sqlite3help.h"

namespace {

using Clock = std::chrono::steady_clock;

int64_t now_ns()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double clock_seconds(clockid_t id)
{
    timespec t{};
    clock_gettime(id, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Processor time of the process and of the GUI thread, sampled every few milliseconds, so that
// the figures at the end of the busy span can be read afterwards.
struct Sample
{
    int64_t t_ns;
    double cpu;
    double gui_cpu;
};

class Sampler
{
public:
    explicit Sampler(pthread_t gui)
    {
        pthread_getcpuclockid(gui, &m_gui_clock);
        m_thread = std::thread([this] {
            while (!m_stop) {
                take();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    ~Sampler() { finish(); }
    Sampler(const Sampler&) = delete;
    Sampler& operator=(const Sampler&) = delete;

    void finish()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }

    void take()
    {
        const Sample s{now_ns(), clock_seconds(CLOCK_PROCESS_CPUTIME_ID), clock_seconds(m_gui_clock)};
        std::lock_guard<std::mutex> guard(m_mutex);
        m_samples.push_back(s);
    }

    // Linear interpolation between the samples around t.
    Sample at(int64_t t)
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        if (m_samples.empty())
            return {t, 0, 0};
        auto it = std::lower_bound(m_samples.begin(), m_samples.end(), t,
                                   [](const Sample& s, int64_t v) { return s.t_ns < v; });
        if (it == m_samples.begin())
            return *it;
        if (it == m_samples.end())
            return m_samples.back();
        const Sample& a = *(it - 1);
        const Sample& b = *it;
        const double f = b.t_ns == a.t_ns ? 0.0 : double(t - a.t_ns) / double(b.t_ns - a.t_ns);
        return {t, a.cpu + f * (b.cpu - a.cpu), a.gui_cpu + f * (b.gui_cpu - a.gui_cpu)};
    }

private:
    clockid_t m_gui_clock{};
    std::atomic<bool> m_stop{false};
    std::mutex m_mutex;
    std::vector<Sample> m_samples;
    std::thread m_thread;
};

double secs(uint64_t ns)
{
    return double(ns) / 1e9;
}

// "name": {"read": ..., ...} in milliseconds per page.
std::string split_json(const char* name, const PageTotals& t)
{
    static const char* const phases[kPhases] = {"read", "decode", "encode", "edit", "lookup", "commit"};
    std::string out = std::string("\"") + name + "\": {";
    double sum = 0;
    for (int k = 0; k < kPhases; ++k) {
        const double ms = t.pages ? double(t.ns[k]) / 1e6 / double(t.pages) : 0.0;
        sum += ms;
        out += std::string("\"") + phases[k] + "\": " + std::to_string(ms) + ", ";
    }
    return out + "\"store\": " + std::to_string(sum) + "}";
}

int resume(int argc, char** argv, const QString& seed, const QString& dir, const QString& out, int seconds);

} // namespace

int main(int argc, char** argv)
{
    QString seed, dir, out;
    bool resumed = false;
    int seconds = 25;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--resume") {
            resumed = true;
            continue;
        }
        if (i + 1 >= argc)
            break;
        const QString value = QString::fromLocal8Bit(argv[++i]);
        if (opt == "--seed")
            seed = value;
        else if (opt == "--dir")
            dir = value;
        else if (opt == "--out")
            out = value;
        else if (opt == "--seconds")
            seconds = value.toInt();
    }
    if (seed.isEmpty() || dir.isEmpty() || out.isEmpty()) {
        std::fprintf(stderr, "usage: bench_crawl [--resume [--seconds S]] --seed URL --dir FOLDER --out FILE.json\n");
        return 2;
    }
    if (resumed)
        return resume(argc, argv, seed, dir, out, seconds);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("SORNEX_BENCH_DEFAULT_MALLOC"))
        tune_allocator(); // as the program's start-up does

    sornex::l_cfg = dir + QStringLiteral("/mydata");
    sornex::g_cfg = dir + QStringLiteral("/Sornex_config.json");
    // The version check asks the benchmark's own server, which answers 404 at once.
    sornex::url_helpcategoryfeed = seed + QStringLiteral("-no-feed/");
    sornex::url_versioncheck = seed + QStringLiteral("-no-version.txt");

    StoreCounter counter;
    QApplication app(argc, argv);
    MyMainForm window;
    window.show();
    window.ui->plainTextEdit_kwds->setPlainText(seed);
    window.ui->plainTextEdit_regularexpression->setPlainText(crawl::default_email_regex);

    std::mutex pages_mutex;
    std::vector<QString> pages;
    pages.reserve(16384);
    for (CheckThread* worker : window.checkthreads) {
        QObject::connect(
            worker, &CheckThread::processitemsign, worker,
            [&](const ProcessNotice& n) {
                std::lock_guard<std::mutex> guard(pages_mutex);
                pages.push_back(n.url);
            },
            Qt::DirectConnection);
    }

    int64_t completed_ns = 0;
    QObject::connect(window.ui->statusbar, &QStatusBar::messageChanged, &app, [&](const QString& text) {
        if (text == QStringLiteral("Completed") && completed_ns == 0) {
            completed_ns = now_ns();
            QTimer::singleShot(0, &app, &QCoreApplication::quit);
        }
    });

    // The first worker ends only after 10 idle seconds, long after the last worker write: the
    // totals read then hold the whole busy span.
    StoreTotals busy_totals;
    bool busy_read = false;
    for (CheckThread* worker : window.checkthreads) {
        QObject::connect(worker, &CheckThread::finisedsign, &app, [&](const QString&) {
            if (!busy_read) {
                busy_read = true;
                busy_totals = counter.totals();
            }
        });
    }

    Sampler sampler(pthread_self());
    const StoreTotals before = counter.totals();
    const int64_t start_ns = now_ns();
    sampler.take();
    window.pushButton_Extract();
    QTimer::singleShot(15 * 60 * 1000, &app, &QCoreApplication::quit); // a crawl that never ends
    QApplication::exec();
    sampler.take();
    sampler.finish();

    if (!completed_ns || !busy_read) {
        std::fprintf(stderr, "bench_crawl: the task did not complete\n");
        return 1;
    }
    const int64_t busy_end = busy_totals.last_write_end_ns;
    const Sample s0 = sampler.at(start_ns);
    const Sample s1 = sampler.at(busy_end);
    const Sample s2 = sampler.at(completed_ns);
    std::set<QString> unique(pages.begin(), pages.end());

    std::ofstream json(out.toStdString());
    json << "{\"pages\": " << pages.size() << ", \"unique_pages\": " << unique.size()
         << ", \"findings\": " << window.ui->tableWidget_result->rowCount()
         << ", \"busy_s\": " << secs(uint64_t(busy_end - start_ns)) << ", \"cpu_busy_s\": " << (s1.cpu - s0.cpu)
         << ", \"gui_cpu_busy_s\": " << (s1.gui_cpu - s0.gui_cpu)
         << ", \"idle_wall_s\": " << secs(uint64_t(completed_ns - busy_end))
         << ", \"idle_cpu_s\": " << (s2.cpu - s1.cpu) << ", \"writes\": " << (busy_totals.writes - before.writes)
         << ", \"write_s\": " << secs(busy_totals.write_ns - before.write_ns)
         << ", \"write_cpu_s\": " << secs(busy_totals.write_cpu_ns - before.write_cpu_ns)
         << ", \"reads\": " << (busy_totals.reads - before.reads)
         << ", \"read_s\": " << secs(busy_totals.read_ns - before.read_ns)
         << ", \"parse_s\": " << secs(busy_totals.parse_ns - before.parse_ns)
         << ", \"dump_s\": " << secs(busy_totals.dump_ns - before.dump_ns)
         << ", \"peak_rss_kib\": " << status_kib("VmHWM") << "}\n";
    return json ? 0 : 1;
}

namespace {

int resume(int argc, char** argv, const QString& seed, const QString& dir, const QString& out, int seconds)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    if (!qEnvironmentVariableIsSet("SORNEX_BENCH_DEFAULT_MALLOC"))
        tune_allocator();
    sornex::l_cfg = dir + QStringLiteral("/mydata");
    sornex::g_cfg = dir + QStringLiteral("/Sornex_config.json");
    sornex::url_helpcategoryfeed = seed + QStringLiteral("-no-feed/");
    sornex::url_versioncheck = seed + QStringLiteral("-no-version.txt");

    StoreCounter counter;
    PageSplit split;
    QApplication app(argc, argv);
    // The window lists the stored findings and resumes the stored queue as it is built.
    MyMainForm window;
    window.show();

    std::atomic<uint64_t> pages{0};
    std::atomic<uint64_t> stored{0};
    for (CheckThread* worker : window.checkthreads) {
        QObject::connect(
            worker, &CheckThread::processitemsign, worker,
            [&](const ProcessNotice&) {
                pages.fetch_add(1, std::memory_order_relaxed);
                split.page_started();
            },
            Qt::DirectConnection);
        QObject::connect(
            worker, &CheckThread::updateitemsign, worker,
            [&](const FindingNotice&) {
                stored.fetch_add(1, std::memory_order_relaxed);
                split.finding_stored();
            },
            Qt::DirectConnection);
    }

    Sampler sampler(pthread_self());
    const StoreTotals before = counter.totals();
    const int64_t start_ns = now_ns();
    sampler.take();

    struct End
    {
        int64_t ns = 0;
        uint64_t pages = 0, stored = 0;
        StoreTotals totals;
        PageTotals split[2];
        bool completed = false;
    } end;
    const auto finish = [&](bool completed) {
        if (end.ns)
            return;
        end.totals = counter.totals();
        split.totals(end.split);
        end.pages = pages.load();
        end.stored = stored.load();
        end.completed = completed;
        // A task that ran dry: the span ends with the last store write, as in a whole crawl.
        end.ns = completed ? end.totals.last_write_end_ns : now_ns();
        QTimer::singleShot(0, &app, &QCoreApplication::quit);
    };
    QObject::connect(window.ui->statusbar, &QStatusBar::messageChanged, &app, [&](const QString& text) {
        if (text == QStringLiteral("Completed"))
            finish(true);
    });
    QTimer::singleShot(seconds * 1000, &app, [&] { finish(false); });
    QApplication::exec();
    sampler.take();
    sampler.finish();
    if (!end.ns)
        return 1;

    const Sample s0 = sampler.at(start_ns);
    const Sample s1 = sampler.at(end.ns);
    const StoreTotals& t = end.totals;
    PageTotals all;
    for (const PageTotals& p : end.split) {
        all.pages += p.pages;
        for (int k = 0; k < kPhases; ++k)
            all.ns[k] += p.ns[k];
    }
    std::ofstream json(out.toStdString());
    json << "{\"pages\": " << end.pages << ", \"findings_stored\": " << end.stored
         << ", \"completed\": " << (end.completed ? "true" : "false")
         << ", \"busy_s\": " << secs(uint64_t(end.ns - start_ns)) << ", \"cpu_busy_s\": " << (s1.cpu - s0.cpu)
         << ", \"gui_cpu_busy_s\": " << (s1.gui_cpu - s0.gui_cpu) << ", \"writes\": " << (t.writes - before.writes)
         << ", \"write_s\": " << secs(t.write_ns - before.write_ns)
         << ", \"write_cpu_s\": " << secs(t.write_cpu_ns - before.write_cpu_ns)
         << ", \"reads\": " << (t.reads - before.reads) << ", \"read_s\": " << secs(t.read_ns - before.read_ns)
         << ", \"parse_s\": " << secs(t.parse_ns - before.parse_ns)
         << ", \"dump_s\": " << secs(t.dump_ns - before.dump_ns)
         << ", \"lookup_s\": " << secs(t.lookup_ns - before.lookup_ns) << ", \"new_pages\": " << end.split[1].pages
         << ", \"known_pages\": " << end.split[0].pages << ", " << split_json("split_ms", all) << ", "
         << split_json("new_split_ms", end.split[1]) << ", " << split_json("known_split_ms", end.split[0])
         << ", \"peak_rss_kib\": " << status_kib("VmHWM") << "}\n";
    return json ? 0 : 1;
}

} // namespace
