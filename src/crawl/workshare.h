#pragma once
// What the workers of one pool share while they run a task: the task's store, settings and rules,
// the mutex and condition that order their steps, and the count of pages in hand. The pool owns one
// WorkShare and hands every worker a pointer to it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "crawl/pagerules.h"
#include "crawl/tasksettings.h"

namespace crawl {

class TaskStore;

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

    // Under `lock`: the workers between a take and the end of its page, and whether a worker has
    // found the task worked off (end_when_dry).
    std::size_t busy = 0;
    bool dry = false;

    // The store could not be written (stop_on_store_failure): no worker takes another entry.
    std::atomic<bool> halted{false};
    // Pages of this task whose effects are stored (or that failed and are done).
    std::atomic<long long> pages_done{0};
};

} // namespace crawl
