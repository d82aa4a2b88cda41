#pragma once
// What a store that several harvester processes share adds to the store seam (crawl/taskstore):
// leases on the entries in hand and their renewal, an atomic claim of the task's settings when a
// harvester joins, a wait for a task that another harvester seeds, the task's totals, times when
// the store cannot be reached, and an end to the retries when the harvester is stopped. A host
// asks TaskStore::shared() for it and drives it without knowing which store it is
// (crawl/pgtaskstore implements it).

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

#include "utils/base/trace.h"

namespace crawl {

// The store refuses to take a task in (it holds one already): nothing was changed.
class ImportRefused : public sornex::Error
{
public:
    using sornex::Error::Error;
};

// A time when the store could not be reached, as the store reports it: once when an operation
// first fails to reach it, and once when an operation succeeds again.
struct StoreOutage
{
    bool over = false;                   // false: it began; true: it ended
    std::string reason;                  // when it began: what failed, one line without a password
    std::chrono::milliseconds lasted{0}; // when it ended: from the first failure to the first success
};

class SharedTask
{
public:
    virtual ~SharedTask() = default;

    // Called from the thread that notices, with the store's own lock held: it must not call the
    // store. Set it before any thread uses the store.
    virtual void set_outage_sink(std::function<void(const StoreOutage&)> sink) = 0;
    // From now on, an operation that cannot reach the store fails at once instead of waiting for
    // it (the harvester is being stopped); the leases of the entries in hand then lapse.
    virtual void stop_retrying() = 0;

    // How long a taken entry stays the taker's without a renewal.
    virtual std::chrono::milliseconds lease() const = 0;
    // Extends the lease of every entry in hand; how many are still held. Call it well within the
    // lease.
    virtual std::size_t renew_leases() = 0;
    // Puts every entry in hand down (the end of a run, an interrupt); how many were still held.
    virtual std::size_t release_all() = 0;

    // Stores the settings (a JSON text) when none are stored yet, atomically across harvesters;
    // whether the stored ones (these, or another harvester's that came first) equal them.
    virtual bool claim_settings(const std::string& json) = 0;
    // Waits until a task exists (settings stored and queue seeded) or the time is over; whether
    // it exists.
    virtual bool wait_for_task(std::chrono::milliseconds timeout) const = 0;

    // The whole task's totals, every harvester's work.
    virtual std::size_t fetched_count() const = 0;
    virtual std::size_t findings_count() const = 0;

    // Copies the task of a file store of either kind (a web task, or a window task as a web
    // task) into this one, read through that store's own interface.
    virtual void import_task_file(const std::string& path) = 0;
};

} // namespace crawl
