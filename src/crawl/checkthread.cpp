#include "crawl/checkthread.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QUuid>

#include "crawl/defaults.h"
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
constexpr std::chrono::duration<double> kIdleLimit(crawl::window_idle_seconds);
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
        if (m_share.dry || m_share.halted || m_share.limit_reached || m_share.robots_kept)
            return Taken{true, std::nullopt};
        if (std::optional<crawl::TaskStore::Taken> again = take_deferred()) {
            m_idle_since = Clock::now();
            ++m_share.busy;
            return Taken{false, std::move(again)};
        }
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
            if (m_share.busy == 0 && !m_share.deferred.empty()) {
                // Only pages whose sites' robots.txt could not be read are left: they are asked
                // again when their time comes, and given up after a few reads, kept for the next
                // run.
                Clock::time_point next = Clock::time_point::max();
                bool all_given_up = true;
                for (const auto& [origin, waiting] : m_share.deferred) {
                    (void)origin;
                    if (waiting.failures < crawl::Politeness::tries_before_giving_up) {
                        all_given_up = false;
                        next = std::min(next, waiting.retry_at);
                    }
                }
                if (all_given_up) {
                    m_share.robots_kept = true;
                    m_share.queuechanged.notify_all();
                    return Taken{true, std::nullopt};
                }
                const auto now = Clock::now();
                if (next > now)
                    m_share.queuechanged.wait_for(
                        guard, std::min<Clock::duration>(kIdleWait, next - now + std::chrono::milliseconds(1)));
                return Taken{};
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

    enum class Admission
    {
        Go,       // fetch it
        Done,     // robots.txt keeps it out: done without a request
        Deferred, // its site's robots.txt could not be read: held until it can be
        PutDown,  // the worker is stopping: it stays queued
    };

    // What the task's robots.txt rules say of the page before its first request.
    Admission admit(const crawl::TaskStore::Taken& taken)
    {
        crawl::Politeness* politeness = m_share.politeness.get();
        if (!politeness)
            return Admission::Go;
        const crawl::RobotsAnswer answer = politeness->robots(taken.entry.url, [this] { return stopping(); });
        switch (answer.verdict) {
        case crawl::RobotsAnswer::Allowed:
            return Admission::Go;
        case crawl::RobotsAnswer::Disallowed:
            kept_out(taken, taken.entry.url, {});
            return Admission::Done;
        case crawl::RobotsAnswer::Stopped:
            put_down(taken);
            return Admission::PutDown;
        case crawl::RobotsAnswer::Unreachable:
            break;
        }
        if (answer.first)
            tell_unreachable(answer);
        sornex::print_line(sornex::format("thread {} waits: {} (robots.txt of {} could not be read: {})", m_id,
                                          taken.entry.url, answer.origin, answer.reason));
        std::lock_guard<std::mutex> guard(m_share.lock);
        crawl::WorkShare::Deferred& waiting = m_share.deferred[answer.origin];
        waiting.entries.push_back(taken);
        waiting.retry_at = answer.retry_at;
        waiting.failures = answer.failures;
        waiting.reason = answer.reason;
        --m_share.busy;
        m_share.queuechanged.notify_all();
        return Admission::Deferred;
    }

    // Fetches the page once its host may take another request (the task's delay and per-host
    // limit), each redirect hop under the same rules as the page. Nothing when the entry was
    // dealt with here: put down, still queued, when the worker was stopped while it waited or
    // fetched; done when robots.txt keeps the page out at a hop.
    std::optional<crawl::TaskStore::Page> fetch(const crawl::TaskStore::Taken& taken)
    {
        Gate gate(*this, taken.entry);
        if (crawl::Politeness* politeness = m_share.politeness.get()) {
            gate.slot = politeness->enter(taken.entry.url, [this] { return stopping(); });
            if (!gate.slot) {
                put_down(taken);
                return std::nullopt;
            }
        }
        crawl::TaskStore::Page page;
        try {
            page = m_rules->fetch(taken.entry, gate);
        } catch (const crawl::PageStopped&) {
            gate.slot.release();
            put_down(taken);
            return std::nullopt;
        }
        gate.slot.release();
        if (!gate.refusal.empty()) {
            if (gate.robots) {
                kept_out(taken, gate.refused, page.fetched);
                return std::nullopt;
            }
            sornex::print_line(sornex::format("thread {} redirect not followed: {} -> {} ({})", m_id, taken.entry.url,
                                              gate.refused, gate.refusal));
        }
        if (page.links.size() > crawl::max_links_per_page) {
            page.links.resize(crawl::max_links_per_page);
            ++m_share.pages_links_capped;
        }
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
        if (!finished.page_failure.empty()) {
            // The store could not hold what the page gave: the page alone failed, and is done.
            sornex::print_line(sornex::format("thread {} error: {}: {}", m_id, entry.url, finished.page_failure));
            const FailureNotice notice{qs(entry.url), qs(finished.page_failure)};
            notice_sent();
            emit m_worker.failedsign(notice);
        }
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

    // Under the mutex, by the last worker of a run to end: the held entries are put down, still
    // queued, and their origins told.
    void put_down_deferred()
    {
        for (auto& [origin, waiting] : m_share.deferred) {
            for (const crawl::TaskStore::Taken& taken : waiting.entries)
                m_store.release(taken);
            m_share.kept_origins.push_back(
                crawl::WorkShare::KeptOrigin{origin, waiting.entries.size(), waiting.reason});
        }
        m_share.deferred.clear();
    }

private:
    // What the worker decides for each redirect hop of the page in hand: an address of the chain or
    // fetched before is not requested again; robots.txt, --same-site and the host's slot apply to
    // a hop as to a page.
    class Gate final : public crawl::RequestGate
    {
    public:
        Gate(WorkerRun& run, const crawl::QueueEntry& entry) : m_run(run), m_entry(entry)
        {
            if (const std::optional<std::string> normal = sornex::net::normalise(entry.url))
                m_chain.insert(*normal);
        }

        Hop hop(const std::string& url) override
        {
            if (!m_chain.insert(url).second || m_run.m_store.fetched(url))
                return Hop::Fetched;
            crawl::Politeness* politeness = m_run.m_share.politeness.get();
            const auto stop = [this] { return m_run.stopping(); };
            // No slot is held while waiting for another (robots.txt takes one of its own).
            slot.release();
            if (politeness) {
                const crawl::RobotsAnswer answer = politeness->robots(url, stop);
                switch (answer.verdict) {
                case crawl::RobotsAnswer::Allowed:
                    break;
                case crawl::RobotsAnswer::Stopped:
                    return Hop::Stopped;
                case crawl::RobotsAnswer::Disallowed:
                    return refuse(url, "disallowed by robots.txt", true);
                case crawl::RobotsAnswer::Unreachable:
                    if (answer.first)
                        m_run.tell_unreachable(answer);
                    return refuse(url, "the robots.txt of " + answer.origin + " could not be read: " + answer.reason,
                                  false);
                }
            }
            if (!m_run.hop_in_site(m_entry, url))
                return refuse(url, "another site (--same-site)", false);
            if (politeness) {
                slot = politeness->enter(url, stop);
                if (!slot)
                    return Hop::Stopped;
            }
            return Hop::Go;
        }

        bool stopped() const override { return m_run.stopping(); }

        crawl::Politeness::Slot slot; // of the request in progress
        std::string refused;          // the hop not requested, and why
        std::string refusal;
        bool robots = false; // robots.txt keeps it out

    private:
        Hop refuse(const std::string& url, const std::string& why, bool by_robots)
        {
            refused = url;
            refusal = why;
            robots = by_robots;
            return Hop::Refused;
        }

        WorkerRun& m_run;
        const crawl::QueueEntry& m_entry;
        std::unordered_set<std::string> m_chain;
    };

    // A page that robots.txt keeps out (at url: the page's own address or a redirect hop) is done
    // without its request; the addresses requested before are recorded as fetched.
    void kept_out(const crawl::TaskStore::Taken& taken, const std::string& url, std::vector<std::string> requested)
    {
        sornex::print_line(sornex::format("thread {} skipped url: {} (disallowed by robots.txt)", m_id, url));
        ++m_share.pages_robots;
        crawl::TaskStore::Page nothing;
        nothing.failed = true;
        nothing.fetched = std::move(requested);
        done(taken, nothing, false);
    }

    void tell_unreachable(const crawl::RobotsAnswer& answer)
    {
        const FailureNotice notice{qs(answer.origin), qs(answer.reason)};
        notice_sent();
        emit m_worker.robotsunreachablesign(notice);
    }

    // Under the mutex: an entry held for an origin whose robots.txt may be asked again now.
    std::optional<crawl::TaskStore::Taken> take_deferred()
    {
        if (m_share.deferred.empty())
            return std::nullopt;
        const auto now = Clock::now();
        for (auto it = m_share.deferred.begin(); it != m_share.deferred.end(); ++it) {
            if (it->second.retry_at > now)
                continue;
            crawl::TaskStore::Taken taken = std::move(it->second.entries.back());
            it->second.entries.pop_back();
            if (it->second.entries.empty())
                m_share.deferred.erase(it);
            return taken;
        }
        return std::nullopt;
    }

    // --same-site for a redirect hop: a page led from a search result goes wherever it redirects;
    // any other keeps to the task's sites.
    bool hop_in_site(const crawl::QueueEntry& entry, const std::string& url) const
    {
        if (m_sites.empty() || !entry.source_kwd.empty())
            return true;
        return crawl::same_site_link(url, m_sites);
    }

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
    // others share is over when its queue is empty: a page that another harvester holds stays
    // queued until it is stored together with its links, so an empty queue is a task that nobody
    // can add to any more.
    bool task_worked_off() { return !m_store.shared() || m_store.worked_off(); }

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
            if (work.admit(*taken.entry) != WorkerRun::Admission::Go)
                continue;
            work.announce(*taken.entry);
            std::optional<crawl::TaskStore::Page> page;
            try {
                page = work.fetch(*taken.entry);
            } catch (const std::exception& e) {
                work.page_failed(*taken.entry, e);
                continue;
            }
            if (!page)
                continue; // put down or done by fetch

            work.done(*taken.entry, *page);
        } catch (const std::exception& e) {
            work.pass_failed(taken.entry, e);
        }
    }
    {
        std::lock_guard<std::mutex> guard(share->lock);
        if (--share->alive == 0) {
            try {
                work.put_down_deferred();
            } catch (const std::exception& e) {
                sornex::print_line(sornex::format("thread {} error: {}", tid.toStdString(), std::string(e.what())));
            }
        }
    }
    notice_sent();
    emit finisedsign(tid);
}
