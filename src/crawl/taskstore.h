#pragma once
// The store seam of the crawl core: where a task's queue, findings and settings live. The workers'
// steps (take an entry, finish its page) and the hosts' operations between tasks (seed, clear, the
// stored findings, the queue's length) reach a task's state through this interface only.
//
// One module per store behind it: crawl/windowstore (the window's key-value data store file, shared
// with the desktop program), crawl/webfilestore (a web task's SQLite file) and crawl/pgtaskstore (a
// web task in PostgreSQL, shared by many harvesters). A host picks its store once, when it opens
// the task.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/sharedtask.h"
#include "crawl/tasksettings.h"
#include "utils/base/trace.h"

namespace crawl {

// One address waiting to be fetched.
struct QueueEntry
{
    std::string url;
    std::string source_kwd; // the keyword line whose search led here; empty for typed addresses
    int64_t depth = 0;      // 1 for the seeds, one more for each link followed
};

// One stored finding; the texts are valid during the call that hands it over.
struct StoredFinding
{
    std::string_view data;
    std::string_view url;
    std::string_view kwd;
    int64_t depth = 0;
};

// What a store could not do, in the store's words ("database or disk is full").
class StoreError : public sornex::Error
{
public:
    using sornex::Error::Error;
};

class TaskStore
{
public:
    virtual ~TaskStore() = default;

    // The kind of task the store holds; a host refuses a store of the other kind.
    enum class Kind
    {
        Window, // the window's rules: links lower-cased, UTF-8 pages, a queue of at most 2,000
        Web,    // links and pages as browsers read them, each address fetched once per task
    };
    virtual Kind kind() const = 0;

    // How the workers call the steps: one at a time, under their pool's mutex (a store whose steps
    // read and write whole values and keep no lock of their own), or from every worker at once (a
    // store that keeps its own consistency).
    enum class Steps
    {
        Serialized,
        Concurrent,
    };
    virtual Steps steps() const = 0;

    // ---- Between tasks, on the host's thread. Each throws StoreError when the store cannot do it.

    // Entries waiting in the stored queue (entries in hand included).
    virtual std::size_t queue_length() const = 0;
    // The first entries of a new task, in place of any queue; how many were stored.
    virtual std::size_t seed(const std::vector<QueueEntry>& entries) = 0;
    virtual void clear_findings() = 0;
    // Ends the stored task: the queue (and what the store keeps of it) goes, the findings stay.
    virtual void clear_queue() = 0;
    virtual std::size_t findings_count() const = 0;
    // Every stored finding in stored order (the order in which they were first stored).
    virtual void for_each_finding(const std::function<void(const StoredFinding&)>& f) const = 0;
    // The same in one read: first how many there are, then each (a host that fills a table sizes it
    // once).
    virtual void read_findings(const std::function<void(std::size_t count)>& count,
                               const std::function<void(const StoredFinding&)>& f) const
    {
        count(findings_count());
        for_each_finding(f);
    }

    // The settings the task runs with, kept beside its queue so that a resume runs with them;
    // nothing when the task has no record of them.
    virtual std::optional<TaskSettings> task_settings() const = 0;
    virtual void set_task_settings(const TaskSettings& settings) = 0;

    // ---- The steps of a worker's pass (under the pool's mutex when steps() is Serialized).

    struct Taken
    {
        QueueEntry entry;
        std::size_t queue_count = 0; // entries waiting when it was taken, this one included
        // The store's own mark of the entry while it is in hand: its stored text, or a row id and
        // the token of the take.
        std::string handle;
        int64_t id = 0;
        int64_t token = 0;
    };
    enum class TakeStatus
    {
        Taken,
        Empty,  // no entry waits that nobody holds
        Failed, // the store could not be written: nothing was taken (failure says why)
    };
    // Throws sornex::Error when the entry taken cannot be read (it is then done: gone from the
    // queue) or the store cannot be read.
    virtual TakeStatus take(Taken& taken, std::string& failure) = 0;

    // What a worker made of an entry's page.
    struct Page
    {
        std::vector<std::string> findings; // matches, page order, no repeats
        std::vector<std::string> links;    // addresses to queue one level deeper, page order
        std::vector<std::string> fetched;  // every address requested for it (a web task's record)
        bool failed = false;               // it could not be fetched, or the worker skips it: it
                                           // yields nothing and is done
        bool not_text = false;             // the response was no text: dropped after its headers
    };
    struct Finished
    {
        bool stored = true; // false: the store could not be written (failure says why)
        std::string failure;
        bool grew = false; // the queue took a link
        // Not empty: the store could not hold the page's data (why); the page was finished as a
        // failed one (no findings, no links) so that the queue moves on, and counts as failed.
        std::string page_failure;
    };
    // The end of a page: each finding that `accept` lets through and that is not stored yet is
    // stored with the entry as where it was found (added() for each, once it is as stored as the
    // store's rules promise), and the links join the queue one level deeper while the depth limit
    // allows. A page that failed is finished with an empty Page. Throws sornex::Error when the store
    // cannot be read.
    virtual Finished finish(const Taken& taken, const Page& page, int64_t depth_limit,
                            const std::function<bool(const std::string&)>& accept,
                            const std::function<void(const std::string&)>& added) = 0;
    // Puts an entry down without its page being done (the pass failed in the store, or the task was
    // cut off): it is free to be taken again, or, in the window's store, already gone.
    virtual void release(const Taken& taken) = 0;
    // Whether no entry waits and none is held by anybody: the queue is worked off. A store that
    // only this process uses knows it from its workers; a shared one asks for every harvester's
    // leases.
    virtual bool worked_off() const { return queue_length() == 0; }

    // What the store adds when several processes share its task; null for a store that only this
    // process uses.
    virtual SharedTask* shared() { return nullptr; }

    // Whether an address was fetched in this task (a web store's rule: a redirect to it is not
    // followed again); the window's store keeps no such record.
    virtual bool fetched(const std::string& url) const
    {
        (void)url;
        return false;
    }
};

} // namespace crawl
