#include "crawl/checkthread.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QUuid>

#include "crawl/matchfuncs.h"
#include "crawl/pagerules.h"
#include "crawl/politeness.h"
#include "crawl/taskstore.h"
#include "crawl/workshare.h"
#include "utils/base/trace.h"
#include "utils/net/weburl.h"

namespace {

using Clock = std::chrono::steady_clock;
// A worker that has taken no entry for longer than this ends.
constexpr std::chrono::duration<double> kIdleLimit(10.0);
// Longest single wait of an idle worker before it looks at the queue again.
constexpr std::chrono::milliseconds kIdleWait(200);

std::vector<std::string> to_std(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

// One run of a worker, from its start to its end: the rules it made for the task, its idle clock,
// the entry in hand, and the steps of a pass.
class WorkerRun
{
public:
    struct Taken
    {
        bool end = false; // the run is over: idle too long, stopped, worked off, halted
        std::optional<crawl::TaskStore::Taken> entry;
    };

    explicit WorkerRun(CheckThread& worker)
        : m_worker(worker), m_share(*worker.share), m_store(*m_share.store),
          m_serialized(m_store.steps() == crawl::TaskStore::Steps::Serialized), m_id(worker.tid.toStdString()),
          m_black(to_std(m_share.settings.blacklist)), m_white(to_std(m_share.settings.whitelist)),
          m_black_repr(sornex::list_repr(m_black)), m_white_repr(sornex::list_repr(m_white)),
          m_sites(m_share.settings.same_site ? to_std(m_share.settings.sites) : std::vector<std::string>()),
          m_rules(m_share.make_rules(m_share.settings, m_store))
    {}

    void started()
    {
        std::lock_guard<std::mutex> guard(m_share.lock);
        sornex::print_line("thread started:" + m_id);
    }

    bool halted() const { return m_share.halted; }

    // Takes the next entry. With nothing to take, waits a moment (without the mutex) for another
    // worker to add one, or ends the run once it has been idle too long or the task is worked off.
    Taken take()
    {
        std::unique_lock<std::mutex> guard(m_share.lock);
        if (m_share.dry || m_share.halted || m_share.limit_reached)
            return Taken{true, std::nullopt};
        // A worker counts as busy from before it asks the store for an entry: a store whose steps
        // run from every worker at once hands out an entry before the worker could count it, and
        // another worker must not take the task for worked off in the meantime.
        ++m_share.busy;
        crawl::TaskStore::Taken taken;
        std::string failure;
        crawl::TaskStore::TakeStatus status;
        if (m_serialized) {
            status = m_store.take(taken, failure);
        } else {
            guard.unlock();
            try {
                status = m_store.take(taken, failure);
            } catch (...) {
                guard.lock();
                --m_share.busy;
                throw;
            }
            guard.lock();
        }
        if (status == crawl::TaskStore::TakeStatus::Taken) {
            m_idle_since = Clock::now();
            const bool limit = m_share.settings.max_pages > 0 && m_share.started >= m_share.settings.max_pages;
            if (m_share.dry || m_share.halted || m_share.limit_reached || m_worker.needstop || limit) {
                // Stopped: the window's store has dropped the entry, the others keep it queued; the
                // run's page limit leaves it for a later run.
                m_store.release(taken);
                --m_share.busy;
                if (limit) {
                    m_share.limit_reached = true;
                    m_share.queuechanged.notify_all();
                }
                return Taken{true, std::nullopt};
            }
            ++m_share.started;
            return Taken{false, std::move(taken)};
        }
        --m_share.busy;
        if (status == crawl::TaskStore::TakeStatus::Failed) {
            sornex::print_line(sornex::format("thread {} error: {}", m_id,
                                              "cannot take an entry off the stored queue: the data store was not "
                                              "written"));
            store_failed(failure);
        }
        if (m_share.rules.end_when_dry) {
            // Nothing waits: the task is over unless a worker still has a page whose links may come.
            // Links that a worker stored before it put its page down (after the look above) are
            // looked for once more under the mutex.
            if (m_share.busy == 0 && !m_serialized && status == crawl::TaskStore::TakeStatus::Empty &&
                m_store.take(taken, failure) == crawl::TaskStore::TakeStatus::Taken) {
                if (m_share.settings.max_pages > 0 && m_share.started >= m_share.settings.max_pages) {
                    m_store.release(taken);
                    m_share.limit_reached = true;
                    m_share.queuechanged.notify_all();
                    return Taken{true, std::nullopt};
                }
                m_idle_since = Clock::now();
                ++m_share.busy;
                ++m_share.started;
                return Taken{false, std::move(taken)};
            }
            if (m_share.busy == 0 && task_worked_off()) {
                m_share.dry = true;
                m_share.queuechanged.notify_all();
                return Taken{true, std::nullopt};
            }
            m_share.queuechanged.wait_for(guard, kIdleWait);
            return Taken{};
        }
        const auto idle = Clock::now() - m_idle_since;
        if (idle > kIdleLimit)
            return Taken{true, std::nullopt};
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit - idle) + std::chrono::milliseconds(1);
        m_share.queuechanged.wait_for(guard, std::min<std::chrono::milliseconds>(kIdleWait, left));
        return Taken{};
    }

    // Whether the rules pass over the entry; it is done then.
    bool skip(const crawl::TaskStore::Taken& taken)
    {
        if (!m_rules->skip(taken.entry))
            return false;
        crawl::TaskStore::Page nothing;
        nothing.failed = true;
        done(taken, nothing);
        return true;
    }

    void announce(const crawl::TaskStore::Taken& taken)
    {
        const crawl::QueueEntry& entry = taken.entry;
        const ProcessNotice notice{qs(entry.url), qs(entry.source_kwd), entry.depth, qint64(taken.queue_count)};
        notice_sent();
        emit m_worker.processitemsign(notice);
        sornex::print_line(sornex::format("thread {} extracting url: {}", m_id, entry.url));
    }

    // Whether the task's robots.txt rules let the page be fetched; a page they keep out is done
    // without a request.
    bool robots_allow(const crawl::TaskStore::Taken& taken)
    {
        crawl::Politeness* politeness = m_share.politeness.get();
        if (!politeness || politeness->allowed(taken.entry.url, [this] { return stopping(); }))
            return true;
        sornex::print_line(
            sornex::format("thread {} skipped url: {} (disallowed by robots.txt)", m_id, taken.entry.url));
        crawl::TaskStore::Page nothing;
        nothing.failed = true;
        done(taken, nothing, false);
        return false;
    }

    // Fetches the page once its host may take another request (the task's delay and per-host
    // limit); nothing when the worker was stopped while it waited.
    std::optional<crawl::TaskStore::Page> fetch(const crawl::TaskStore::Taken& taken)
    {
        crawl::Politeness::Slot slot;
        if (crawl::Politeness* politeness = m_share.politeness.get()) {
            slot = politeness->enter(taken.entry.url, [this] { return stopping(); });
            if (!slot)
                return std::nullopt;
        }
        crawl::TaskStore::Page page = m_rules->fetch(taken.entry);
        slot.release();
        if (!m_sites.empty())
            keep_same_site(taken.entry, page.links);
        return page;
    }

    bool stopping() const { return m_worker.stopping() || m_share.halted; }

    // The end of a page: its findings and links handed to the store.
    // counted: the page is one of the pages done (one passed over without a request is not).
    void done(const crawl::TaskStore::Taken& taken, const crawl::TaskStore::Page& page, bool counted = true)
    {
        const crawl::QueueEntry& entry = taken.entry;
        std::unique_lock<std::mutex> guard(m_share.lock, std::defer_lock);
        if (m_serialized)
            guard.lock();
        const crawl::TaskStore::Finished finished = m_store.finish(
            taken, page, m_share.settings.searchdepth,
            [&](const std::string& finding) { return passes_lists(finding); },
            [&](const std::string& finding) {
                const FindingNotice notice{qs(finding), qs(entry.url), qs(entry.source_kwd), entry.depth};
                notice_sent();
                emit m_worker.updateitemsign(notice);
            });
        if (!m_serialized)
            guard.lock();
        if (!finished.stored) {
            store_failed(finished.failure);
        } else if (counted) {
            ++m_share.pages_done;
            if (page.not_text)
                ++m_share.pages_not_text;
        }
        --m_share.busy;
        if (finished.grew || m_share.rules.end_when_dry)
            m_share.queuechanged.notify_all();
    }

    // A page that could not be fetched or read yields nothing and is done.
    void page_failed(const crawl::TaskStore::Taken& taken, const std::exception& e)
    {
        const std::string reason = e.what();
        sornex::print_line(sornex::format("thread {} error: {}: {}", m_id, taken.entry.url, reason));
        const FailureNotice notice{qs(taken.entry.url), qs(reason)};
        notice_sent();
        emit m_worker.failedsign(notice);
        crawl::TaskStore::Page nothing;
        nothing.failed = true;
        if (const auto* failure = dynamic_cast<const crawl::PageFailure*>(&e))
            nothing.fetched = failure->fetched;
        done(taken, nothing);
    }

    // An entry in hand put down unfinished: it stays queued.
    void put_down(const crawl::TaskStore::Taken& taken)
    {
        std::lock_guard<std::mutex> guard(m_share.lock);
        m_store.release(taken);
        --m_share.busy;
        m_share.queuechanged.notify_all();
    }

    // A pass that failed otherwise (the store could not be read, an entry could not be read): the
    // entry in hand, if any, is put down without being done.
    void pass_failed(const std::optional<crawl::TaskStore::Taken>& taken, const std::exception& e)
    {
        if (taken)
            sornex::print_line(
                sornex::format("thread {} error: {}: {}", m_id, taken->entry.url, std::string(e.what())));
        else
            sornex::print_line(sornex::format("thread {} error: {}", m_id, std::string(e.what())));
        if (taken)
            put_down(*taken);
    }

private:
    // --same-site: links lead only to the sites of the task's addresses (and their subdomains). A
    // search result page leads one hop out, to any site; a page it led to keeps to its own site.
    void keep_same_site(const crawl::QueueEntry& entry, std::vector<std::string>& links) const
    {
        const bool from_search = !entry.source_kwd.empty();
        if (from_search && entry.depth <= 1)
            return;
        const auto keep = [&](const std::vector<std::string>& sites) {
            links.erase(std::remove_if(links.begin(), links.end(),
                                       [&](const std::string& link) { return !crawl::same_site_link(link, sites); }),
                        links.end());
        };
        if (!from_search)
            return keep(m_sites);
        std::vector<std::string> sites = m_sites;
        sites.push_back(sornex::net::host_of(entry.url));
        keep(sites);
    }

    // Under the mutex, with no worker of this pool busy: whether the task is over. A store that
    // others share must have been worked off for rules.dry_after: another harvester may be about
    // to put down a page whose links come.
    bool task_worked_off()
    {
        if (m_share.rules.dry_after.count() == 0)
            return true;
        if (!m_store.worked_off()) {
            m_share.worked_off_since.reset();
            return false;
        }
        const auto now = Clock::now();
        if (!m_share.worked_off_since)
            m_share.worked_off_since = now;
        return now - *m_share.worked_off_since >= m_share.rules.dry_after;
    }

    // Under the mutex.
    void store_failed(const std::string& reason)
    {
        if (!m_share.rules.stop_on_store_failure || m_share.halted.exchange(true))
            return;
        notice_sent();
        emit m_worker.storefailedsign(qs(reason));
    }

    bool passes_lists(const std::string& finding) const
    {
        if (crawl::match_string_inlist(finding, m_black)) {
            sornex::print_line(sornex::format("blacklist matched. {}->{}", finding, m_black_repr));
            return false;
        }
        if (!m_white.empty() && !crawl::match_string_inlist(finding, m_white)) {
            sornex::print_line(sornex::format("whitelist matched. {}->{}", finding, m_white_repr));
            return false;
        }
        return true;
    }

    CheckThread& m_worker;
    crawl::WorkShare& m_share;
    crawl::TaskStore& m_store;
    const bool m_serialized;
    const std::string m_id;
    const std::vector<std::string> m_black;
    const std::vector<std::string> m_white;
    const std::string m_black_repr;
    const std::string m_white_repr;
    const std::vector<std::string> m_sites; // --same-site
    Clock::time_point m_idle_since = Clock::now();
    // One set of rules per run: their connection cache and the compiled pattern serve every page.
    const std::unique_ptr<crawl::PageRules> m_rules;
};

} // namespace

CheckThread::CheckThread(QObject* parent) : QThread(parent)
{
    tid = QUuid::createUuid().toString(QUuid::Id128);
}

CheckThread::~CheckThread()
{
    abandon();
    wait();
    notice_taken(); // the end of run(), which sent the last notice
}

void CheckThread::abandon()
{
    m_abandoned = true;
    if (lock && share) {
        std::lock_guard<std::mutex> guard(*lock);
        share->queuechanged.notify_all();
    }
}

void CheckThread::run()
{
    // needstop and the abandon flag are cleared by the owner before start(): clearing either here
    // would lose a request made before this thread got to run.
    WorkerRun work(*this);
    work.started();
    while (!m_abandoned && !work.halted()) {
        WorkerRun::Taken taken;
        try {
            taken = work.take();
            if (taken.end)
                break;
            if (!taken.entry || work.skip(*taken.entry))
                continue;
            if (!work.robots_allow(*taken.entry))
                continue;
            work.announce(*taken.entry);
            std::optional<crawl::TaskStore::Page> page;
            try {
                page = work.fetch(*taken.entry);
            } catch (const std::exception& e) {
                work.page_failed(*taken.entry, e);
                continue;
            }
            if (!page) {
                // Stopped while it waited for its host: put down, not done.
                work.put_down(*taken.entry);
                continue;
            }
            work.done(*taken.entry, *page);
        } catch (const std::exception& e) {
            work.pass_failed(taken.entry, e);
        }
    }
    notice_sent();
    emit finisedsign(tid);
}
