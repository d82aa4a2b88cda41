#include "crawl/checkthread.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QUuid>

#include "crawl/matchfuncs.h"
#include "crawl/searchlinks.h"
#include "crawl/taskstore.h"
#include "crawl/workshare.h"
#include "utils/base/trace.h"
#include "utils/extract/urlextract.h"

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

// One run of a worker, from its start to its end: the settings it was started with, the addresses
// it has taken up, its idle clock, and the steps of a pass.
class WorkerRun
{
public:
    // An entry taken off the queue, or held in it while its page is worked (keep_until_done).
    struct Taken
    {
        bool end = false;                       // the run is over: idle too long, stopped, worked off
        std::optional<crawl::QueueEntry> entry; // nothing taken when empty
        std::size_t queue_count = 0;
        std::string written; // with keep_until_done: the entry as stored
    };

    explicit WorkerRun(CheckThread& worker)
        : m_worker(worker), m_share(worker.share), m_task(worker.store), m_id(worker.tid.toStdString()),
          m_pattern(worker.regularexpression.toStdString()), m_black(to_std(worker.blacklist)),
          m_white(to_std(worker.whitelist)), m_proxies(to_std(worker.proxies)),
          m_black_repr(sornex::list_repr(m_black)), m_white_repr(sornex::list_repr(m_white))
    {
        if (m_share)
            m_rules = m_share->rules;
    }

    void started()
    {
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        sornex::print_line("thread started:" + m_id);
    }

    bool halted() const { return m_share && m_share->halted; }

    // Takes the first entry of the queue (with keep_until_done: the first that no worker holds).
    // With nothing to take, waits a moment (without the mutex) for another worker to add one, or
    // ends the run once it has been idle too long or the task is worked off.
    Taken take()
    {
        crawl::Leftover leftover; // freed after the mutex is released
        std::unique_lock<std::mutex> guard(*m_worker.lock);
        if (m_share && (m_share->dry || m_share->halted))
            return Taken{true, std::nullopt, 0, {}};
        const crawl::TaskStore::Take take =
            m_rules.keep_until_done ? m_task.take_available(m_share->in_hand, leftover) : m_task.take_next(leftover);
        if (take.status == crawl::TaskStore::Take::Taken) {
            m_idle_since = Clock::now();
            if (m_worker.needstop)
                return Taken{true, std::nullopt, 0, {}};
            Taken taken{false, std::nullopt, take.queue_count, take.written};
            try {
                taken.entry = take.entry();
            } catch (const std::exception&) {
                // An entry that cannot be read is done at once: it would stop the queue otherwise.
                if (m_rules.keep_until_done)
                    m_task.finish_entry(take.written, crawl::QueueEntry{}, {}, 0, m_share->in_hand, leftover);
                throw;
            }
            hold(taken.written);
            return taken;
        }
        if (take.status == crawl::TaskStore::Take::NotStored) {
            sornex::print_line(
                sornex::format("thread {} error: {}", m_id,
                               "cannot take an entry off the stored queue: the data store was not written"));
            store_failed("the data store was not written");
        }
        if (m_rules.end_when_dry) {
            // Nothing waits: the task is over unless a worker still has a page whose links may come.
            if (m_share->busy == 0) {
                m_share->dry = true;
                m_share->queuechanged.notify_all();
                return Taken{true, std::nullopt, 0, {}};
            }
            m_share->queuechanged.wait_for(guard, kIdleWait);
            return Taken{};
        }
        const auto idle = Clock::now() - m_idle_since;
        if (idle > kIdleLimit)
            return Taken{true, std::nullopt, 0, {}};
        if (m_share) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit - idle) + std::chrono::milliseconds(1);
            m_share->queuechanged.wait_for(guard, std::min<std::chrono::milliseconds>(kIdleWait, left));
        }
        return Taken{};
    }

    // Whether this run has taken up the address before (letter case ignored); if not, it is now.
    bool seen_before(const Taken& taken)
    {
        std::string lowered = qs(taken.entry->url).toLower().toStdString();
        if (m_extractedurls.count(lowered)) {
            sornex::print_line(sornex::format("url was extracted. Ignore: {}", lowered));
            if (m_rules.keep_until_done)
                done(taken, {}, true);
            else
                release(taken);
            return true;
        }
        m_pending_url = std::move(lowered);
        return false;
    }

    void announce(const crawl::QueueEntry& entry, std::size_t queue_count)
    {
        const ProcessNotice notice{qs(entry.url), qs(entry.source_kwd), entry.depth, qint64(queue_count)};
        notice_sent();
        emit m_worker.processitemsign(notice);
        sornex::print_line(sornex::format("thread {} extracting url: {}", m_id, entry.url));
        // Taken up before the fetch, so that an address whose fetch fails counts as taken up too.
        m_extractedurls.insert(std::move(m_pending_url));
    }

    urlextract::ExtractResult fetch(const crawl::QueueEntry& entry)
    {
        return crawl::extract_data_process_se_urls(m_extractor, entry.url, m_pattern, m_proxies);
    }

    // Stores the page's new findings; false when they could not be written. With keep_until_done a
    // finding is announced once it is stored; the window announces it as it is added (a row may
    // then show a finding whose write failed).
    bool merge(const crawl::QueueEntry& entry, const urlextract::StringList& findings)
    {
        if (findings.empty())
            return true;
        crawl::Leftover leftover;
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        std::string failure;
        std::vector<FindingNotice> held;
        m_task.merge_findings(
            entry, findings, [&](const std::string& finding) { return passes_lists(finding); },
            [&](const std::string& finding) {
                FindingNotice notice{qs(finding), qs(entry.url), qs(entry.source_kwd), entry.depth};
                if (m_rules.keep_until_done) {
                    held.push_back(std::move(notice));
                    return;
                }
                notice_sent();
                emit m_worker.updateitemsign(notice);
            },
            leftover, &failure);
        if (!failure.empty()) {
            store_failed(failure);
            return false;
        }
        for (const FindingNotice& notice : held) {
            notice_sent();
            emit m_worker.updateitemsign(notice);
        }
        return true;
    }

    // The end of a page: its links queued and, with keep_until_done, the entry off the queue, unless
    // its findings could not be stored (stored == false), when the entry stays for a later run.
    void done(const Taken& taken, const urlextract::StringList& links, bool stored)
    {
        crawl::Leftover leftover;
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        std::string failure;
        bool grew = false;
        if (!m_rules.keep_until_done) {
            grew = m_task.queue_links(*taken.entry, links, m_worker.searchdepth, leftover, &failure);
        } else if (stored) {
            m_task.finish_entry(taken.written, *taken.entry, links, m_worker.searchdepth, m_share->in_hand, leftover,
                                &failure, &grew);
        }
        if (!failure.empty())
            store_failed(failure);
        else if (stored && m_share)
            ++m_share->pages_done;
        put_down(taken.written);
        if (m_share && (grew || m_rules.end_when_dry))
            m_share->queuechanged.notify_all();
    }

    // A page that could not be fetched or read yields nothing and is done: with keep_until_done it
    // leaves the queue now, as it left it when taken otherwise.
    void page_failed(const Taken& taken, const std::exception& e)
    {
        const std::string reason = e.what();
        sornex::print_line(sornex::format("thread {} error: {}: {}", m_id, taken.entry->url, reason));
        const FailureNotice notice{qs(taken.entry->url), qs(reason)};
        notice_sent();
        emit m_worker.failedsign(notice);
        if (m_rules.keep_until_done)
            done(taken, {}, true);
        else
            release(taken);
    }

    // A pass that failed otherwise (the store could not be read, an entry could not be read): the
    // page, if one is in hand, is put down without being done.
    void pass_failed(const Taken& taken, const std::exception& e)
    {
        if (taken.entry)
            sornex::print_line(
                sornex::format("thread {} error: {}: {}", m_id, taken.entry->url, std::string(e.what())));
        else
            sornex::print_line(sornex::format("thread {} error: {}", m_id, std::string(e.what())));
        release(taken);
    }

    // Puts down the entry in hand without a write.
    void release(const Taken& taken)
    {
        if (!m_held)
            return;
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        put_down(taken.written);
        if (m_share)
            m_share->queuechanged.notify_all();
    }

private:
    // Under the mutex.
    void hold(const std::string& written)
    {
        m_held = true;
        if (!m_share)
            return;
        ++m_share->busy;
        if (m_rules.keep_until_done)
            ++m_share->in_hand[written];
    }

    // Under the mutex.
    void put_down(const std::string& written)
    {
        if (!m_held)
            return;
        m_held = false;
        if (!m_share)
            return;
        --m_share->busy;
        if (m_rules.keep_until_done) {
            const auto it = m_share->in_hand.find(written);
            if (it != m_share->in_hand.end() && --it->second == 0)
                m_share->in_hand.erase(it);
        }
    }

    // Under the mutex.
    void store_failed(const std::string& reason)
    {
        if (!m_rules.stop_on_store_failure || m_share->halted.exchange(true))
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
    crawl::WorkShare* const m_share;
    crawl::HostRules m_rules;
    const crawl::TaskStore m_task;
    const std::string m_id;
    const std::string m_pattern;
    const std::vector<std::string> m_black;
    const std::vector<std::string> m_white;
    const std::vector<std::string> m_proxies;
    const std::string m_black_repr;
    const std::string m_white_repr;
    Clock::time_point m_idle_since = Clock::now();
    std::unordered_set<std::string> m_extractedurls;
    std::string m_pending_url;
    bool m_held = false; // an entry is in hand (counted in the share)
    // One fetcher per run: its connection cache and the compiled pattern serve every page.
    urlextract::Extractor m_extractor;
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
            if (!taken.entry || work.seen_before(taken))
                continue;
            work.announce(*taken.entry, taken.queue_count);
            urlextract::ExtractResult page;
            try {
                page = work.fetch(*taken.entry);
            } catch (const std::exception& e) {
                work.page_failed(taken, e);
                continue;
            }
            const bool stored = work.merge(*taken.entry, page.first);
            work.done(taken, page.second, stored);
        } catch (const std::exception& e) {
            work.pass_failed(taken, e);
        }
    }
    notice_sent();
    emit finisedsign(tid);
}
