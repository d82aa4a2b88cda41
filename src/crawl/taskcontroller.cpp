#include "crawl/taskcontroller.h"

#include <exception>

#include "crawl/checkthread.h"
#include "crawl/seeding.h"
#include "crawl/taskstore.h"
#include "crawl/workerpool.h"
#include "utils/base/trace.h"

namespace crawl {

TaskController::TaskController(std::unique_ptr<TaskStore> store, RulesFactory rules, const HostRules& host, int workers,
                               QObject* parent)
    : QObject(parent), m_store(std::move(store)), m_rules(std::move(rules)), m_host(host),
      m_pool(std::make_unique<WorkerPool>(workers))
{
    for (CheckThread* worker : m_pool->workers()) {
        connect(worker, &CheckThread::processitemsign, this, &TaskController::processitemsign);
        connect(worker, &CheckThread::updateitemsign, this, &TaskController::updateitemsign);
        connect(worker, &CheckThread::failedsign, this, &TaskController::failedsign);
        connect(worker, &CheckThread::storefailedsign, this, &TaskController::storefailedsign);
        connect(worker, &CheckThread::robotsunreachablesign, this, &TaskController::robotsunreachablesign);
        connect(worker, &CheckThread::finisedsign, this, &TaskController::worker_ended);
    }
}

// The pool goes first: its workers use the store.
TaskController::~TaskController()
{
    m_pool.reset();
}

const std::vector<CheckThread*>& TaskController::workers() const
{
    return m_pool->workers();
}

std::mutex& TaskController::lock()
{
    return m_pool->lock();
}

bool TaskController::unfinished() const
{
    try {
        return m_store->queue_length() > 0;
    } catch (const std::exception&) {
        return false;
    }
}

std::size_t TaskController::seed(const QString& lines, const QString& search_engines)
{
    return m_store->seed(make_seeds(lines, search_engines));
}

void TaskController::start(const WorkerSettings& settings)
{
    m_pool->start(*m_store, settings, m_rules, m_host);
}

void TaskController::stop()
{
    m_pool->request_stop();
}

void TaskController::interrupt()
{
    m_pool->interrupt();
}

void TaskController::end_task()
{
    m_store->clear_queue();
}

int TaskController::running() const
{
    return m_pool->running();
}

bool TaskController::any_alive() const
{
    return m_pool->any_alive();
}

long long TaskController::pages_done() const
{
    return m_pool->pages_done();
}

long long TaskController::pages_not_text() const
{
    return m_pool->pages_not_text();
}

bool TaskController::limit_reached() const
{
    return m_pool->limit_reached();
}

long long TaskController::pages_robots() const
{
    return m_pool->pages_robots();
}

long long TaskController::pages_links_capped() const
{
    return m_pool->pages_links_capped();
}

bool TaskController::robots_kept() const
{
    return m_pool->robots_kept();
}

const std::vector<WorkShare::KeptOrigin>& TaskController::kept_origins() const
{
    return m_pool->kept_origins();
}

void TaskController::worker_ended(const QString& tid)
{
    notice_taken();
    sornex::print_line("thread finished:" + tid.toStdString());
    m_pool->mark_ended(tid);
    emit finisedsign(tid);
}

} // namespace crawl
