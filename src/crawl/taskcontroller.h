#pragma once
// The one controller of a task, used by both programs: it holds the task's store and the pool of
// workers, seeds a new task or resumes the stored one, starts the workers with the task's settings
// and rules, stops or interrupts them, and ends the task. The workers' notices reach the host
// through the controller's signals, on the controller's thread; a host only subscribes.
//
// The window runs it with the window's store and rules and no host rules (its workers end after
// 10 idle seconds, and every stop empties the queue); the command-line harvester with either kind
// of store and the rules that keep every page until it is done.

#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

#include <QObject>
#include <QString>

#include "crawl/notices.h"
#include "crawl/pagerules.h"
#include "crawl/tasksettings.h"
#include "crawl/workshare.h"

class CheckThread;

namespace crawl {

class TaskStore;
class WorkerPool;

class TaskController final : public QObject
{
    Q_OBJECT
public:
    TaskController(std::unique_ptr<TaskStore> store, RulesFactory rules, const HostRules& host, int workers,
                   QObject* parent = nullptr);
    // Interrupts running workers and waits for them (each finishes the page in hand).
    ~TaskController() override;
    Q_DISABLE_COPY_MOVE(TaskController)

    TaskStore& store() const { return *m_store; }
    // The workers and their mutex, which live as long as the controller.
    const std::vector<CheckThread*>& workers() const;
    std::mutex& lock();

    // A task was cut off: the stored queue holds an entry. A store that cannot be read holds no
    // task here (the store has traced why); a host that must tell the two apart asks
    // store().queue_length(), which throws.
    bool unfinished() const;
    // Stores the first entries of a new task for a keyword box's text: an address line as typed,
    // every other line once per search-engine template. Returns their number; throws StoreError
    // when they could not be stored (the window's store has traced why), sornex::Error when the
    // store cannot be opened.
    std::size_t seed(const QString& lines, const QString& search_engines);
    // Starts every worker with the settings; each counts as running until its end is marked.
    void start(const WorkerSettings& settings);
    // Stop: each worker drops the entry it takes next and ends.
    void stop();
    // Interrupt: each worker finishes the page in hand and takes no other; the queue stays.
    void interrupt();
    // The end of a task, once no worker runs: the stored queue is emptied (throws as seed() does).
    void end_task();

    int running() const;
    bool any_alive() const;
    long long pages_done() const;
    long long pages_not_text() const;
    bool limit_reached() const;
    // Pages kept out by robots.txt, and pages with more links than a page may give.
    long long pages_robots() const;
    long long pages_links_capped() const;
    // Whether the last run ended with only pages left whose sites' robots.txt could not be read;
    // the sites whose pages were still waiting when the last run ended.
    bool robots_kept() const;
    const std::vector<WorkShare::KeptOrigin>& kept_origins() const;

signals:
    // The workers' notices, re-sent on the controller's thread.
    void processitemsign(const ProcessNotice& notice);
    void updateitemsign(const FindingNotice& notice);
    void failedsign(const FailureNotice& notice);
    void storefailedsign(const QString& reason);
    // The robots.txt of an origin (notice.url) could not be read, for the first time in this run:
    // its pages wait until it can be.
    void robotsunreachablesign(const FailureNotice& notice);
    // A worker has ended ("thread finished:" is written) and no longer counts as running; the task
    // is over when running() is 0.
    void finisedsign(const QString& tid);

private:
    void worker_ended(const QString& tid);

    std::unique_ptr<TaskStore> m_store;
    RulesFactory m_rules;
    HostRules m_host;
    std::unique_ptr<WorkerPool> m_pool;
};

} // namespace crawl
