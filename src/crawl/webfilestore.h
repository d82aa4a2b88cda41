#pragma once
// The web task's store on one machine: one SQLite file per task, owned by one harvester process
// at a time, with the queue, the addresses the task knows and the findings in tables of their
// own (docs/webstore.md). The harvester's web task opens it; its workers (up to a thousand
// threads) take and finish entries concurrently while the host thread reads the counts and
// exports the findings. The PostgreSQL store offers the same operations with the same meanings.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "crawl/webrecords.h"
#include "utils/base/trace.h"

namespace crawl {

class WebFileStore final
{
public:
    // The file is not a web task store, or another process has it open: nothing in it was
    // changed. The text names the file and says what it holds.
    class Refused : public sornex::Error
    {
    public:
        using sornex::Error::Error;
    };

    // How commits reach the disk. The defaults are the measured choice (docs/webstore.md); the
    // others exist for the benchmark that compares them.
    struct Tuning
    {
        bool wal = true;        // write-ahead log; false: rollback journal (DELETE)
        bool full_sync = false; // synchronous=FULL; false: NORMAL
    };

    // Opens the store at path, refusing a file of another kind or one in use (Refused), or
    // failing (sornex::Error) when it cannot be read. A missing file is not created here: reads
    // of it see an empty task, and the first write (settings, seeds) creates it. Entries held by
    // a process that ended are free again.
    explicit WebFileStore(std::string path);
    WebFileStore(std::string path, Tuning tuning);
    ~WebFileStore();
    WebFileStore(const WebFileStore&) = delete;
    WebFileStore& operator=(const WebFileStore&) = delete;
    WebFileStore(WebFileStore&&) = delete;
    WebFileStore& operator=(WebFileStore&&) = delete;

    const std::string& path() const { return m_path; }

    // Whether the file at path holds a web task (read without changing it; false for a missing
    // file, one that cannot be read, or one of another kind), so that a host can refuse it for a
    // task of the other kind.
    static bool holds_web_task(const std::string& path);

    // ---- The task's settings: an opaque JSON text written when the task is seeded.
    std::optional<std::string> settings() const;
    void set_settings(const std::string& json);

    // Each address joins the queue unless the task knows it already (queued, held or fetched);
    // returns how many joined.
    std::size_t seed(const std::vector<WebEntry>& entries);

    // ---- Counts, kept in memory beside the stored tally: cheap enough for every progress line.
    std::size_t waiting() const { return m_waiting.load(std::memory_order_relaxed); } // held ones included
    std::size_t fetched_count() const { return m_fetched.load(std::memory_order_relaxed); }
    std::size_t findings_count() const { return m_findings.load(std::memory_order_relaxed); }

    // ---- The workers' steps; any thread.
    // The oldest queued entry that nobody holds; nothing when none is free.
    std::optional<WebTaken> take();
    // No entry waits and none is held (one process uses the store, so it knows).
    bool worked_off() const { return waiting() == 0; }
    bool is_fetched(const std::string& url) const;
    // The page's effects in one transaction (see docs/webstore.md for the rules of links met at a
    // shorter depth).
    WebFinished finish(const WebTaken& taken, const WebPage& page, int64_t depth_limit);
    // Puts an entry down unfinished: it is free to be taken at once.
    void release(const WebTaken& taken);

    // ---- Findings in stored order, streamed from a reading connection of their own: the
    // workers go on while an export reads. f must not call this store.
    void for_each_finding(const std::function<void(const WebFinding&)>& f) const;
    // The addresses fetched in the task, with the depth at which each was, in no set order (a copy
    // of the task, e.g. into PostgreSQL).
    void for_each_fetched(const std::function<void(const std::string& url, int64_t depth)>& f) const;

    void clear_findings();
    // Ends the task: the queue, the held entries, the fetched set and the settings go; the
    // findings stay.
    void clear_queue();

    class Db; // the connection and its prepared statements

private:
    void open(bool create);
    void close_lock();
    void check_kind(Db& db);
    void prepare(Db& db);
    // The connection, with the file and its tables created on the first write.
    Db& writable();
    bool holds(const WebTaken& taken) const;
    // The file has been written (its tables exist).
    bool ready() const;
    std::size_t seed_entries(Db& db, const std::vector<WebEntry>& entries);
    // finish without the checkpoint that may follow it; used: the connection when it wrote.
    WebFinished finish_page(const WebTaken& taken, const WebPage& page, int64_t depth_limit, Db*& used);
    std::string failure(const char* doing, const std::exception& e) const;

    const std::string m_path;
    const Tuning m_tuning;
    // One connection for every thread: SQLite writes one transaction at a time anyway, and a mutex
    // hands the connection over faster than file locks and busy waits would (docs/webstore.md).
    mutable std::mutex m_mutex;
    std::unique_ptr<Db> m_db; // nullptr while the file does not exist
    bool m_ready = false;     // the tables exist and the statements are prepared
    int m_lock_fd = -1;       // the descriptor whose flock keeps other processes out
    std::pair<unsigned long, unsigned long> m_file_id;

    // The entries that workers hold (queue id to the token of the take), the ones put down since,
    // which are older than every entry after the cursor and so come first, and the cursor: the
    // newest queue id handed out.
    std::unordered_map<int64_t, int64_t> m_held;
    std::set<int64_t> m_released;
    int64_t m_cursor = 0;
    int64_t m_tokens = 0;

    std::atomic<std::size_t> m_waiting{0}, m_fetched{0}, m_findings{0};
};

} // namespace crawl
