#pragma once
// Small helpers shared by the benchmark programs.

#include <cstdlib>
#include <fstream>
#include <string>

// A memory figure of this process from /proc/self/status in KiB (key "VmRSS", "VmHWM", ...); -1
// when it is not there.
inline long status_kib(const char* key)
{
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(key) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0)
            return std::atol(line.c_str() + prefix.size());
    }
    return -1;
}

// Running totals of the store's work and of the workers' look-ups, kept by a probe sink that the
// benchmark installs before any thread starts (the shipped programs install none).
#include <atomic>
#include <chrono>
#include <cstdint>

#include "utils/base/probe.h"

// The store's work of the current page on this thread, by phase (indexed by probe::Phase), for
// PageSplit: every phase of a worker's pass runs on the worker's own thread.
constexpr int kPhases = 6;
inline thread_local uint64_t t_page_ns[kPhases] = {};

struct StoreTotals
{
    uint64_t reads = 0;  // store reads (open, select, close)
    uint64_t writes = 0; // committed writes (open, transaction, close)
    uint64_t read_ns = 0;
    uint64_t write_ns = 0;
    uint64_t write_cpu_ns = 0;     //   the processor time of the writing threads in them
    uint64_t parse_ns = 0;         // stored texts decoded
    uint64_t dump_ns = 0;          // values encoded whole, and texts made by editing their ends
    uint64_t edit_ns = 0;          //   of which the edits
    uint64_t lookup_ns = 0;        // a page's findings looked up in the stored findings
    int64_t last_write_end_ns = 0; // steady clock at the end of the latest write
};

class StoreCounter final : public sornex::probe::Sink
{
public:
    StoreCounter() { sornex::probe::install(this); }
    ~StoreCounter() override { sornex::probe::install(nullptr); }

    void add(sornex::probe::Phase phase, std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu) override
    {
        using sornex::probe::Phase;
        const auto ns = static_cast<uint64_t>(wall.count());
        t_page_ns[static_cast<int>(phase)] += ns;
        switch (phase) {
        case Phase::StoreRead:
            m_reads.fetch_add(1, std::memory_order_relaxed);
            m_read_ns.fetch_add(ns, std::memory_order_relaxed);
            break;
        case Phase::Decode:
            m_parse_ns.fetch_add(ns, std::memory_order_relaxed);
            break;
        case Phase::Encode:
            m_dump_ns.fetch_add(ns, std::memory_order_relaxed);
            break;
        case Phase::TextEdit:
            m_dump_ns.fetch_add(ns, std::memory_order_relaxed);
            m_edit_ns.fetch_add(ns, std::memory_order_relaxed);
            break;
        case Phase::Lookup:
            m_lookup_ns.fetch_add(ns, std::memory_order_relaxed);
            break;
        case Phase::Commit:
            m_writes.fetch_add(1, std::memory_order_relaxed);
            m_write_ns.fetch_add(ns, std::memory_order_relaxed);
            m_write_cpu_ns.fetch_add(static_cast<uint64_t>(cpu.count()), std::memory_order_relaxed);
            m_last_write_end_ns.store(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count(),
                                      std::memory_order_relaxed);
            break;
        }
    }

    StoreTotals totals() const
    {
        StoreTotals t;
        t.reads = m_reads.load(std::memory_order_relaxed);
        t.writes = m_writes.load(std::memory_order_relaxed);
        t.read_ns = m_read_ns.load(std::memory_order_relaxed);
        t.write_ns = m_write_ns.load(std::memory_order_relaxed);
        t.write_cpu_ns = m_write_cpu_ns.load(std::memory_order_relaxed);
        t.parse_ns = m_parse_ns.load(std::memory_order_relaxed);
        t.dump_ns = m_dump_ns.load(std::memory_order_relaxed);
        t.edit_ns = m_edit_ns.load(std::memory_order_relaxed);
        t.lookup_ns = m_lookup_ns.load(std::memory_order_relaxed);
        t.last_write_end_ns = m_last_write_end_ns.load(std::memory_order_relaxed);
        return t;
    }

private:
    std::atomic<uint64_t> m_reads{0}, m_writes{0}, m_read_ns{0}, m_write_ns{0}, m_write_cpu_ns{0}, m_parse_ns{0},
        m_dump_ns{0}, m_edit_ns{0}, m_lookup_ns{0};
    std::atomic<int64_t> m_last_write_end_ns{0};
};

// The store's work per page, split by phase and by whether the page stored a new finding. A worker
// calls page_started() as it announces a page (processitemsign, on its own thread) and
// finding_stored() for each new finding (updateitemsign): the work counted on that thread since
// its previous page (that page's merge and append, and the take of the page now starting) is
// booked to the previous page. One take per page, so every page is booked with one.
#include <mutex>

struct PageTotals
{
    uint64_t pages = 0;
    uint64_t ns[kPhases] = {};
};

class PageSplit
{
public:
    void page_started()
    {
        book();
        t_open = true;
    }
    void finding_stored() { t_stored = true; }
    // Pages booked so far: [0] without a new finding, [1] with one.
    void totals(PageTotals out[2]) const
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        out[0] = m_totals[0];
        out[1] = m_totals[1];
    }

private:
    void book()
    {
        if (t_open) {
            std::lock_guard<std::mutex> guard(m_mutex);
            PageTotals& t = m_totals[t_stored ? 1 : 0];
            ++t.pages;
            for (int k = 0; k < kPhases; ++k)
                t.ns[k] += t_page_ns[k];
        }
        for (uint64_t& v : t_page_ns)
            v = 0;
        t_stored = false;
    }

    static inline thread_local bool t_open = false;
    static inline thread_local bool t_stored = false;
    mutable std::mutex m_mutex;
    PageTotals m_totals[2];
};
