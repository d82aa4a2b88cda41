#pragma once
// The pool of extraction workers that a task controller runs its tasks with: it owns the workers
// and what they share, starts them with a task's store, settings and rules, asks them to stop, and
// marks each one's end.
//
// Lifetimes: the workers are destroyed first, then what they share, so no worker can reach a
// destroyed mutex.

#include <memory>
#include <mutex>
#include <vector>

#include <QSet>
#include <QString>

#include "crawl/defaults.h"
#include "crawl/workshare.h"

class CheckThread;

namespace crawl {

class WorkerPool final
{
public:
    static constexpr int default_size = default_workers;

    explicit WorkerPool(int size = default_size);
    // Brings running workers down (each finishes the page in hand) and waits for them.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // The workers in creation order; they live as long as the pool.
    const std::vector<CheckThread*>& workers() const { return m_workers; }
    std::mutex& lock() { return m_shared->lock; }

    // Hands every worker the task (its store, settings and rules, which live until the workers have
    // ended) and starts it; each counts as running from now until its end has been marked.
    void start(TaskStore& store, const WorkerSettings& settings, RulesFactory rules, const HostRules& host);
    // Asks every worker to stop at its next entry.
    void request_stop();
    // Makes every worker end before it takes another entry; the stored queue keeps the rest.
    void interrupt();

    // Marks the end of the worker with this tid; true when no worker counts as running any more.
    bool mark_ended(const QString& tid);
    int running() const { return m_running.size(); }
    // Whether any worker thread is still alive (its end may not be marked yet).
    bool any_alive() const;
    // Pages of the current (or last) task whose effects were stored, failed pages included.
    long long pages_done() const { return m_shared->pages_done; }
    long long pages_not_text() const { return m_shared->pages_not_text; }
    long long pages_robots() const { return m_shared->pages_robots; }
    long long pages_links_capped() const { return m_shared->pages_links_capped; }
    // Whether the last run ended with only pages left whose sites' robots.txt could not be read,
    // and those sites (once every worker has ended).
    bool robots_kept() const { return m_shared->robots_kept; }
    const std::vector<WorkShare::KeptOrigin>& kept_origins() const { return m_shared->kept_origins; }
    // Whether the last run stopped at its page limit (WorkerSettings::max_pages).
    bool limit_reached() const { return m_shared->limit_reached; }

private:
    // Declared first, destroyed last.
    std::unique_ptr<WorkShare> m_shared;
    std::vector<CheckThread*> m_workers;
    QSet<QString> m_running;
};

} // namespace crawl
