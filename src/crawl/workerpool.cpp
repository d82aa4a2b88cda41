/*
 * Builds a fixed set of CheckThread workers that all point at one WorkShare and its mutex, and
 * runs tasks through them. start waits for the previous run's threads, resets the share's per-run
 * state and counters, then starts each worker. request_stop and interrupt only set flags that each
 * worker checks. m_running holds the tid of each started worker until mark_ended removes it, which
 * tells the caller when a run is over.
 */
#include "crawl/workerpool.h"

#include <algorithm>

#include "crawl/checkthread.h"
#include "crawl/notices.h"

namespace crawl {

WorkerPool::WorkerPool(int size) : m_shared(std::make_unique<WorkShare>())
{
    register_crawl_notice_types();
    m_workers.reserve(static_cast<std::size_t>(size));
    for (int i = 0; i < size; ++i) {
        // The pool owns these raw pointers and deletes them in its destructor; each worker reaches
        // the same mutex and share.
        auto* worker = new CheckThread;
        worker->lock = &m_shared->lock;
        worker->share = m_shared.get();
        m_workers.push_back(worker);
    }
}

WorkerPool::~WorkerPool()
{
    // Interrupting first makes each worker end before its next entry, so the deletes below wait
    // for one page at most instead of a worked-off queue.
    interrupt();
    // Each worker's destructor waits for its thread; only then is what they share destroyed.
    for (CheckThread* worker : m_workers)
        delete worker;
    m_workers.clear();
}

void WorkerPool::start(TaskStore& store, const WorkerSettings& settings, RulesFactory rules, const HostRules& host)
{
    // Sending its end notice is a worker's last act, so this waits a moment at most.
    for (CheckThread* worker : m_workers)
        worker->wait();
    WorkShare& share = *m_shared;
    share.store = &store;
    share.settings = settings;
    share.make_rules = std::move(rules);
    share.rules = host;
    share.politeness = std::make_unique<Politeness>(settings);
    // Workers read a null politeness as no robots.txt, delay or per-host limit at all.
    if (!share.politeness->active())
        share.politeness.reset();
    share.busy = 0;
    share.dry = false;
    share.started = 0;
    share.limit_reached = false;
    share.halted = false;
    share.pages_done = 0;
    share.pages_not_text = 0;
    share.pages_robots = 0;
    share.pages_links_capped = 0;
    share.deferred.clear();
    share.robots_kept = false;
    share.kept_origins.clear();
    // Counts down as workers end; the one that reaches zero puts down the deferred entries.
    share.alive = static_cast<int>(m_workers.size());
    for (CheckThread* worker : m_workers) {
        worker->needstop = false;
        worker->clear_abandon();
        // The tid joins the running set before its thread starts, so its end can be marked however
        // soon it comes.
        m_running.insert(worker->tid);
        worker->start();
    }
}

void WorkerPool::request_stop()
{
    for (CheckThread* worker : m_workers)
        worker->needstop = true;
}

void WorkerPool::interrupt()
{
    for (CheckThread* worker : m_workers)
        worker->abandon();
}

bool WorkerPool::mark_ended(const QString& tid)
{
    // An unknown or already removed tid changes nothing, so a repeated end notice cannot make the
    // set empty early.
    m_running.remove(tid);
    return m_running.isEmpty();
}

bool WorkerPool::any_alive() const
{
    return std::any_of(m_workers.begin(), m_workers.end(), [](const CheckThread* t) { return t->isRunning(); });
}

} // namespace crawl
