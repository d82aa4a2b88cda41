#pragma once
// What the workers of one pool share while they run a task: the task's store, settings and rules,
// the mutex and condition that order their steps, and the count of pages in hand. The pool owns one
// WorkShare and hands every worker a pointer to it.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "crawl/pagerules.h"
#include "crawl/politeness.h"
#include "crawl/tasksettings.h"
#include "crawl/taskstore.h"

namespace crawl {

// How a host runs its tasks, beyond the task's own settings. The window runs with none of these;
// the command-line harvester with both.
struct HostRules
{
    // The task ends as soon as no entry waits and no worker holds one, instead of after 10 idle
    // seconds: nothing can add work then.
    bool end_when_dry = false;
    // The first write to the store that fails stops the task as an interrupt does: every worker
    // finishes the page in hand and takes no other.
    bool stop_on_store_failure = false;
};

struct WorkShare
{
    // Orders the steps of a store whose steps are serialized, and the count below; idle workers
    // wait on the condition instead of polling the store. It is signalled whenever the queue grew or
    // a worker put down an entry.
    std::mutex lock;
    std::condition_variable queuechanged;

    // Set by the pool before the workers start, read by them while they run.
    TaskStore* store = nullptr;
    WorkerSettings settings;
    RulesFactory make_rules;
    HostRules rules;
    // The task's robots.txt, delay and per-host limits, when any is on; null otherwise.
    std::unique_ptr<Politeness> politeness;

    // Under `lock`: the workers between a take and the end of its page, and whether a worker has
    // found the task worked off (end_when_dry).
    std::size_t busy = 0;
    bool dry = false;
    // Under `lock`: the entries taken in this run, and whether the run reached its page limit
    // (settings.max_pages).
    long long started = 0;
    bool limit_reached = false;

    // Under `lock`: entries in hand whose origin's robots.txt could not be read, by origin. They stay
    // in hand (queued in the store, held by this run) until it can be read: from retry_at on, the
    // workers take them back before anything from the store. The last worker to end puts them down.
    struct Deferred
    {
        std::vector<TaskStore::Taken> entries;
        std::chrono::steady_clock::time_point retry_at;
        int failures = 0;
        std::string reason;
    };
    std::map<std::string, Deferred> deferred;
    // Under `lock`: the workers of this run that have not ended yet.
    int alive = 0;
    // Under `lock`: the run ended because only pages of such origins were left, each given up
    // after Politeness::tries_before_giving_up reads.
    bool robots_kept = false;
    // Under `lock`, once every worker has ended: the origins whose pages were still waiting then.
    struct KeptOrigin
    {
        std::string origin;
        std::size_t pages = 0;
        std::string reason;
    };
    std::vector<KeptOrigin> kept_origins;

    // The store could not be written (stop_on_store_failure): no worker takes another entry.
    std::atomic<bool> halted{false};
    // Pages of this task whose effects are stored (or that failed and are done), and those of them
    // whose response was no text.
    std::atomic<long long> pages_done{0};
    std::atomic<long long> pages_not_text{0};
    // Pages done without their fetch because robots.txt keeps them out (a redirect hop included;
    // not among pages_done), and pages whose links were more than a page may give.
    std::atomic<long long> pages_robots{0};
    std::atomic<long long> pages_links_capped{0};
};

} // namespace crawl
