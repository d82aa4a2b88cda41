#pragma once
// What the workers of one pool share while they run a task, and the rules of the host that runs it.
// The pool owns one WorkShare and hands every worker a pointer to it.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>

#include "crawl/taskstore.h"

namespace crawl {

// How a host runs its tasks, beyond the task's own settings. The window runs with none of these;
// the command-line harvester with all three.
struct HostRules
{
    // An entry leaves the stored queue only when its page is done (its findings and links stored),
    // instead of at the moment it is taken: a failed write or a killed process loses no page.
    bool keep_until_done = false;
    // The task ends as soon as no entry waits and no worker holds one, instead of after 10 idle
    // seconds: nothing can add work then.
    bool end_when_dry = false;
    // The first write to the store that fails stops the task as an interrupt does: every worker
    // finishes the page in hand and takes no other.
    bool stop_on_store_failure = false;
};

struct WorkShare
{
    // Orders every step of the workers on the stored queue and findings.
    std::mutex lock;
    // Idle workers wait on this instead of polling the store; it is signalled whenever the queue
    // grew or a worker put down an entry.
    std::condition_variable queuechanged;

    // Set by the pool before the workers start.
    HostRules rules;

    // Under `lock`: the entries in hand (with keep_until_done), the number of workers between a take
    // and the end of its page, and whether a worker has found the task worked off (end_when_dry).
    InHand in_hand;
    std::size_t busy = 0;
    bool dry = false;

    // The store could not be written (stop_on_store_failure): no worker takes another entry.
    std::atomic<bool> halted{false};
    // Pages whose effects are stored (or that failed and were dropped) in this task.
    std::atomic<long long> pages_done{0};

    // Before a task starts, while no worker runs.
    void reset(const HostRules& host)
    {
        rules = host;
        in_hand.clear();
        busy = 0;
        dry = false;
        halted = false;
        pages_done = 0;
    }
};

} // namespace crawl
