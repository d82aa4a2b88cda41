#include "crawl/checkthread.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QUuid>

#include "crawl/taskstore.h"
#include "utils/base/trace.h"
#include "utils/extract/matchfuncs.h"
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
    explicit WorkerRun(CheckThread& worker)
        : m_worker(worker), m_task(worker.store), m_id(worker.tid.toStdString()),
          m_pattern(worker.regularexpression.toStdString()), m_black(to_std(worker.blacklist)),
          m_white(to_std(worker.whitelist)), m_proxies(to_std(worker.proxies)),
          m_black_repr(sornex::list_repr(m_black)), m_white_repr(sornex::list_repr(m_white))
    {}

    void started()
    {
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        sornex::print_line("thread started:" + m_id);
    }

    struct Taken
    {
        bool end = false;                       // the run is over: idle too long, or stopped
        std::optional<crawl::QueueEntry> entry; // nothing taken when empty
        std::size_t queue_count = 0;
    };

    // Takes the first entry of the queue. With nothing to take, waits a moment (without the mutex)
    // for another worker to append, or ends the run once it has been idle too long.
    Taken take()
    {
        crawl::Leftover leftover; // freed after the mutex is released
        std::unique_lock<std::mutex> guard(*m_worker.lock);
        const crawl::TaskStore::Take take = m_task.take_next(leftover);
        if (take.status == crawl::TaskStore::Take::Taken) {
            m_idle_since = Clock::now();
            if (m_worker.needstop)
                return Taken{true, std::nullopt, 0};
            return Taken{false, take.entry(), take.queue_count};
        }
        if (take.status == crawl::TaskStore::Take::NotStored)
            sornex::print_line(
                sornex::format("thread {} error: {}", m_id,
                               "cannot take an entry off the stored queue: the data store was not written"));
        const auto idle = Clock::now() - m_idle_since;
        if (idle > kIdleLimit)
            return Taken{true, std::nullopt, 0};
        if (m_worker.queuechanged) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit - idle) + std::chrono::milliseconds(1);
            m_worker.queuechanged->wait_for(guard, std::min<std::chrono::milliseconds>(kIdleWait, left));
        }
        return Taken{};
    }

    // Whether this run has taken up the address before (letter case ignored); if not, it is now.
    bool seen_before(const crawl::QueueEntry& entry)
    {
        std::string lowered = qs(entry.url).toLower().toStdString();
        if (m_extractedurls.count(lowered)) {
            sornex::print_line(sornex::format("url was extracted. Ignore: {}", lowered));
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
        return m_extractor.extract_data_process_se_urls(entry.url, m_pattern, m_proxies);
    }

    void merge(const crawl::QueueEntry& entry, const urlextract::StringList& findings)
    {
        if (findings.empty())
            return;
        crawl::Leftover leftover;
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        m_task.merge_findings(
            entry, findings, [&](const std::string& finding) { return passes_lists(finding); },
            [&](const std::string& finding) {
                const FindingNotice notice{qs(finding), qs(entry.url), qs(entry.source_kwd), entry.depth};
                notice_sent();
                emit m_worker.updateitemsign(notice);
            },
            leftover);
    }

    void queue(const crawl::QueueEntry& entry, const urlextract::StringList& links)
    {
        crawl::Leftover leftover;
        std::lock_guard<std::mutex> guard(*m_worker.lock);
        if (m_task.queue_links(entry, links, m_worker.searchdepth, leftover) && m_worker.queuechanged)
            m_worker.queuechanged->notify_all();
    }

    void failed(const std::exception& e)
    {
        sornex::print_line(sornex::format("thread {} error: {}", m_id, std::string(e.what())));
    }

private:
    bool passes_lists(const std::string& finding) const
    {
        if (matchfuncs::match_string_inlist(finding, m_black)) {
            sornex::print_line(sornex::format("blacklist matched. {}->{}", finding, m_black_repr));
            return false;
        }
        if (!m_white.empty() && !matchfuncs::match_string_inlist(finding, m_white)) {
            sornex::print_line(sornex::format("whitelist matched. {}->{}", finding, m_white_repr));
            return false;
        }
        return true;
    }

    CheckThread& m_worker;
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
    if (lock && queuechanged) {
        std::lock_guard<std::mutex> guard(*lock);
        queuechanged->notify_all();
    }
}

void CheckThread::run()
{
    // needstop and the abandon flag are cleared by the owner before start(): clearing either here
    // would lose a request made before this thread got to run.
    WorkerRun work(*this);
    work.started();
    while (!m_abandoned) {
        try {
            const WorkerRun::Taken taken = work.take();
            if (taken.end)
                break;
            if (!taken.entry || work.seen_before(*taken.entry))
                continue;
            work.announce(*taken.entry, taken.queue_count);
            const urlextract::ExtractResult page = work.fetch(*taken.entry);
            work.merge(*taken.entry, page.first);
            work.queue(*taken.entry, page.second);
        } catch (const std::exception& e) {
            work.failed(e);
        }
    }
    notice_sent();
    emit finisedsign(tid);
}
