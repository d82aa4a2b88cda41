#pragma once
// The web task's store on PostgreSQL, for harvesters that share one task: any number of harvester
// processes on any number of machines take and finish the entries of one task at once. It offers
// the operations of WebFileStore with the same meanings (and its records), plus what many
// harvesters need: leases on the entries they hold, an atomic claim of the task's settings, a wait
// for a task that another harvester seeds, the end of the task across machines, and a quiet ride
// over a lost connection or a restarted server. The harvester's web task opens it for a
// postgresql:// store; its workers call it from any thread. docs/pgstore.md has the tables, the
// locking order, the rights the database role needs and the measured figures.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "crawl/sharedtask.h"
#include "crawl/webrecords.h"
#include "utils/base/trace.h"

namespace crawl {

// A time when the server could not be reached (crawl/sharedtask).
using PgOutage = StoreOutage;

// A web task to copy into a PostgreSQL store (see PgTaskStore::import_task). Each walk may be
// called more than once (the copy starts again after a lost connection) and may be left empty.
struct WebTaskCopy
{
    std::optional<std::string> settings;
    // The queue, oldest first.
    std::function<void(const std::function<void(const WebEntry&)>&)> for_each_queued;
    // The addresses fetched, with the depth at which each was fetched.
    std::function<void(const std::function<void(const std::string& url, int64_t depth)>&)> for_each_fetched;
    // The findings in stored order.
    std::function<void(const std::function<void(const WebFinding&)>&)> for_each_finding;
};

class PgTaskStore final : public SharedTask
{
public:
    // The schema holds something other than a web task, or a web task of a newer version, or the
    // database cannot hold one (encoding, server version): nothing was changed.
    class Refused : public sornex::Error
    {
    public:
        using sornex::Error::Error;
    };

    struct Options
    {
        // The schema that holds the task: lower-case ASCII letters, digits and '_', at most 63,
        // not starting with a digit or "pg_"; created at the first write when missing.
        std::string schema = "sornex";
        // How long a taken entry stays the taker's without a renewal; then anyone may take it.
        std::chrono::milliseconds lease{std::chrono::seconds(60)};
        // How long an operation keeps trying to reach the server before it fails.
        std::chrono::milliseconds outage_limit{std::chrono::minutes(10)};
        // Connections this store keeps at most (the threads beyond wait for one); each holds a
        // server process, of which the server has max_connections for everybody.
        std::size_t max_connections = 8;
    };

    // Connects with a libpq connection string (a postgresql:// URI or key=value pairs) and checks
    // the schema: Refused when it holds something else, sornex::Error when the server cannot be
    // reached or refuses the role. A missing schema is not created here: reads see an empty task,
    // and the first write creates it.
    explicit PgTaskStore(const std::string& conninfo);
    PgTaskStore(const std::string& conninfo, Options options);
    ~PgTaskStore();
    PgTaskStore(const PgTaskStore&) = delete;
    PgTaskStore& operator=(const PgTaskStore&) = delete;
    PgTaskStore(PgTaskStore&&) = delete;
    PgTaskStore& operator=(PgTaskStore&&) = delete;

    const std::string& schema() const;
    // The connection string without its passwords, and the schema: for messages.
    std::string description() const;

    // Called from the thread that notices, with the store's outage lock held: it must not call
    // the store. Set it before any thread uses the store.
    void set_outage_sink(std::function<void(const PgOutage&)> sink) override;
    // From now on, an operation that cannot reach the server fails at once instead of waiting
    // for it (the harvester is being stopped).
    void stop_retrying() override;
    std::chrono::milliseconds lease() const override;

    // ---- The task's settings: an opaque JSON text written when the task is seeded.
    std::optional<std::string> settings() const;
    void set_settings(const std::string& json);
    // Stores json when no settings are stored yet, atomically across harvesters; returns whether
    // the stored settings (these, or the ones another harvester stored first) equal json.
    bool claim_settings(const std::string& json) override;

    // Each address joins the queue unless the task knows it already (queued, held or fetched);
    // returns how many joined. Harvesters that seed the same lines at once double nothing.
    std::size_t seed(const std::vector<WebEntry>& entries);

    // ---- Counts of the whole task (every harvester's work), kept in the transactions that change
    // them: a read of 16 small rows, cheap enough for every progress line.
    std::size_t waiting() const; // held ones included
    std::size_t fetched_count() const override;
    std::size_t findings_count() const override;

    // ---- The workers' steps; any thread.
    // The oldest queued entry that nobody holds (no lease, or one run out), now held by this
    // caller for the lease time; nothing when none is free.
    std::optional<WebTaken> take();
    bool is_fetched(const std::string& url) const;
    // The page's effects in one transaction. current == false: the lease had passed to another
    // holder (or the entry was released or cleared) and nothing was changed. Safe to call again
    // with the same arguments after a failure: a finish that took effect is not done twice.
    WebFinished finish(const WebTaken& taken, const WebPage& page, int64_t depth_limit);
    // Puts an entry down unfinished: it is free to be taken at once.
    void release(const WebTaken& taken);
    // Extends the lease of every entry taken through this store and not yet finished or released
    // (a page that takes long); returns how many are still held. Call it well within the lease.
    std::size_t renew_leases() override;
    // Releases every entry taken through this store and not yet finished (an interrupt); returns
    // how many were still held.
    std::size_t release_all() override;

    // ---- The task across harvesters.
    // Waits until a task exists (its settings stored and its queue seeded) or timeout passes;
    // returns whether it exists.
    bool wait_for_task(std::chrono::milliseconds timeout) const override;
    // The queue is empty, so no entry is held by anyone either: no harvester has anything left
    // to do or to add. The harvesters end as soon as it holds.
    bool worked_off() const;

    // ---- Findings in stored order, read a thousand at a time: f must not call this store.
    void for_each_finding(const std::function<void(const WebFinding&)>& f) const;

    void clear_findings();
    // Ends the task: the queue, the held entries, the fetched set and the settings go; the
    // findings stay.
    void clear_queue();

    // Copies a task into this store in one transaction; Refused when the schema already holds a
    // task (settings, queue, fetched addresses or findings).
    void import_task(const WebTaskCopy& copy);
    // The task of the file store at path, a web task or a window task (import_web_file,
    // import_window_store).
    void import_task_file(const std::string& path) override;

private:
    struct Impl;
    std::unique_ptr<Impl> d_;
};

// Copies the web task of the file store at path into `to`: its settings, its queue, the addresses
// it fetched and its findings. Refuses a file that another harvester has open or that is not a web
// task store.
void import_web_file(const std::string& path, PgTaskStore& to);
// Copies a window task (the window's data store at path) into `to` as a web task: its queue (each
// address in its normal form) and its findings; the window keeps no settings of a task nor a record
// of what it fetched.
void import_window_store(const std::string& path, PgTaskStore& to);

} // namespace crawl
