#include "app/checkthread.h"

#include <chrono>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include <QUuid>

#include "app/defaults.h"
#include "utils/text/jsoncodec.h"
#include "utils/extract/matchfuncs.h"
#include "utils/storage/sqlite3help.h"
#include "utils/base/trace.h"
#include "utils/extract/urlextract.h"

namespace {

using Clock = std::chrono::steady_clock;
// A worker that has taken no entry for longer than this ends.
constexpr std::chrono::duration<double> kIdleLimit(10.0);
// Longest single wait of an idle worker before it looks at the queue again.
constexpr std::chrono::milliseconds kIdleWait(200);
// The queue takes no more entries once it holds this many.
constexpr rapidjson::SizeType kQueueCap = 2000;
// Up to this many findings of a page are looked up in the stored findings one by one.
constexpr size_t kLinearLookups = 8;

std::vector<std::string> to_std(const QStringList& list)
{
    std::vector<std::string> out;
    out.reserve(static_cast<size_t>(list.size()));
    for (const QString& s : list)
        out.push_back(s.toStdString());
    return out;
}

const rapidjson::Value& required_member(const rapidjson::Value& entry, const char* name)
{
    if (!entry.IsObject())
        throw sornex::Error("queue entry is not an object");
    const auto it = entry.FindMember(name);
    if (it == entry.MemberEnd())
        throw sornex::Error(std::string("queue entry has no ") + name);
    return it->value;
}

struct Entry
{
    std::string url;
    std::string source_kwd;
    int64_t depth = 0;
};

Entry read_entry(const rapidjson::Value& v)
{
    const rapidjson::Value& url = required_member(v, "url");
    const rapidjson::Value& kwd = required_member(v, "source_kwd");
    const rapidjson::Value& depth = required_member(v, "depth");
    if (!url.IsString() || !kwd.IsString() || !depth.IsInt64())
        throw sornex::Error("queue entry has a member of the wrong type");
    return Entry{std::string(url.GetString(), url.GetStringLength()),
                 std::string(kwd.GetString(), kwd.GetStringLength()), depth.GetInt64()};
}

rapidjson::Value string_value(const std::string& s, rapidjson::Document::AllocatorType& alloc)
{
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

// A value that is about to be written back with additions. When the store cannot be read (a lock
// held past the wait, a damaged file), writing the default plus the additions would wipe what is
// stored, so the pass fails instead; a key that was never written starts from the default.
sqlite3help::StoredValue read_for_update(const std::string& store, const char* key, const rapidjson::Value& def)
{
    sqlite3help::StoredValue stored = sqlite3help::get_stored(store, key, def);
    if (stored.outcome == sqlite3help::ReadOutcome::Failed)
        throw sornex::Error(std::string("cannot read ") + key + " from the data store");
    return stored;
}

// The queue and the findings are rewritten whole on every step, and the text of a full queue or of
// a long findings list takes longer to write than to change: when the stored text is exactly what
// the writer makes, the new text is made from it by editing its ends (the same bytes as writing
// the changed value). Times the work for the store's JSON figures.
class TextEdit
{
public:
    explicit TextEdit(sqlite3help::StoredValue& stored) : m_stored(stored), m_exact(stored.exact) {}

    // The value was replaced by one of another shape: its text is written anew.
    void replaced() { m_exact = false; }

    void dropped_first(const rapidjson::Value& first)
    {
        change([&] {
            std::optional<std::string> text = sornex::json::without_first_element(m_stored.text, first);
            if (!text)
                return false;
            m_stored.text = std::move(*text);
            return true;
        });
    }

    void appended(const rapidjson::Value& element)
    {
        change([&] {
            sornex::json::append_element(m_stored.text, element);
            return true;
        });
    }

    void appended(const rapidjson::Value& name, const rapidjson::Value& value)
    {
        change([&] {
            sornex::json::append_member(m_stored.text, name, value);
            return true;
        });
    }

    bool write(const std::string& store, const char* key)
    {
        if (m_exact)
            return sqlite3help::set_text(store, key, m_stored.text);
        return sqlite3help::set_value(store, key, m_stored.value);
    }

private:
    // A change that cannot be made in the text leaves the whole value to the writer, which then
    // succeeds or fails as it would have without the edits.
    template <typename Edit> void change(Edit edit)
    {
        if (!m_exact)
            return;
        const auto start = Clock::now();
        try {
            m_exact = edit();
        } catch (const sornex::Error&) {
            m_exact = false;
        }
        sqlite3help::count_json_work(Clock::now() - start);
    }

    sqlite3help::StoredValue& m_stored;
    bool m_exact;
};

QString qs(const std::string& s)
{
    return QString::fromStdString(s);
}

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
    const std::string store = sornex::l_cfg.toStdString();
    const std::string id = tid.toStdString();
    const std::string pattern = regularexpression.toStdString();
    const std::vector<std::string> black = to_std(blacklist);
    const std::vector<std::string> white = to_std(whitelist);
    const std::vector<std::string> proxy_list = to_std(proxies);
    const std::string black_repr = sornex::list_repr(black);
    const std::string white_repr = sornex::list_repr(white);
    const rapidjson::Value empty_list(rapidjson::kArrayType);
    const rapidjson::Value empty_map(rapidjson::kObjectType);

    {
        std::lock_guard<std::mutex> guard(*lock);
        sornex::print_line("thread started:" + id);
    }
    auto idle_since = Clock::now();
    // needstop was cleared by the owner before start(), and m_abandoned is never cleared: clearing
    // either here would lose a request made before this thread got to run.
    std::unordered_set<std::string> extractedurls;
    // One fetcher per run: its connection cache and the compiled pattern serve every page.
    urlextract::Extractor extractor;

    for (;;) {
        if (m_abandoned)
            break;
        try {
            // Dequeue.
            Entry entry;
            qint64 queue_count = 0;
            {
                // Declared before the lock, so that the values are freed after it is released.
                sqlite3help::StoredValue stored;
                std::unique_lock<std::mutex> guard(*lock);
                stored = sqlite3help::get_stored(store, "waitlist", empty_list);
                rapidjson::Document& waitlist = stored.value;
                bool taken = false;
                if (waitlist.IsArray() && !waitlist.Empty()) {
                    queue_count = waitlist.Size();
                    rapidjson::Value head;
                    head.Swap(waitlist[0]);
                    waitlist.Erase(waitlist.Begin());
                    TextEdit edit(stored);
                    edit.dropped_first(head);
                    // The entry is taken only once the shorter queue is stored; with a store that
                    // cannot be written every worker would otherwise take the same entry forever.
                    taken = edit.write(store, "waitlist");
                    if (taken) {
                        idle_since = Clock::now();
                        if (needstop)
                            break;
                        entry = read_entry(head);
                    } else {
                        sornex::print_line(sornex::format(
                            "thread {} error: {}", id,
                            "cannot take an entry off the stored queue: the data store was not written"));
                    }
                }
                if (!taken) {
                    const auto idle = Clock::now() - idle_since;
                    if (idle > kIdleLimit)
                        break;
                    // Nothing to take: wait (without the mutex) until another worker appends or a
                    // short moment has passed, then look again.
                    if (queuechanged) {
                        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(kIdleLimit - idle) +
                                          std::chrono::milliseconds(1);
                        queuechanged->wait_for(guard, std::min<std::chrono::milliseconds>(kIdleWait, left));
                    }
                    continue;
                }
            }

            std::string lowered = qs(entry.url).toLower().toStdString();
            if (extractedurls.count(lowered)) {
                sornex::print_line(sornex::format("url was extracted. Ignore: {}", lowered));
                continue;
            }
            {
                const ProcessNotice notice{qs(entry.url), qs(entry.source_kwd), entry.depth, queue_count};
                notice_sent();
                emit processitemsign(notice);
            }
            sornex::print_line(sornex::format("thread {} extracting url: {}", id, entry.url));
            extractedurls.insert(std::move(lowered));

            const urlextract::ExtractResult result =
                extractor.extract_data_process_se_urls(entry.url, pattern, proxy_list);
            const urlextract::StringList& findings = result.first;
            const urlextract::StringList& links = result.second;

            if (!findings.empty()) {
                sqlite3help::StoredValue stored;
                std::lock_guard<std::mutex> guard(*lock);
                stored = read_for_update(store, "datalist", empty_map);
                rapidjson::Document& datalist = stored.value;
                TextEdit edit(stored);
                if (!datalist.IsObject()) {
                    datalist.SetObject();
                    edit.replaced();
                }
                auto& alloc = datalist.GetAllocator();
                // datalist grows with every task to many thousands of members and is looked up once
                // per finding. A page yields a few findings: a few linear searches (which compare
                // the lengths first) cost less than hashing every member; a page with many
                // findings gets a hash set.
                const bool hashed = findings.size() > kLinearLookups;
                std::unordered_set<std::string_view> known;
                if (hashed) {
                    known.reserve(datalist.MemberCount() + findings.size());
                    for (auto it = datalist.MemberBegin(); it != datalist.MemberEnd(); ++it)
                        known.emplace(it->name.GetString(), it->name.GetStringLength());
                }
                const auto is_known = [&](const std::string& finding) {
                    if (hashed)
                        return known.count(finding) > 0;
                    const rapidjson::Value name(
                        rapidjson::StringRef(finding.data(), static_cast<rapidjson::SizeType>(finding.size())));
                    return datalist.FindMember(name) != datalist.MemberEnd();
                };
                for (const std::string& finding : findings) {
                    if (matchfuncs::match_string_inlist(finding, black)) {
                        sornex::print_line(sornex::format("blacklist matched. {}->{}", finding, black_repr));
                        continue;
                    }
                    if (!white.empty() && !matchfuncs::match_string_inlist(finding, white)) {
                        sornex::print_line(sornex::format("whitelist matched. {}->{}", finding, white_repr));
                        continue;
                    }
                    if (is_known(finding))
                        continue;
                    rapidjson::Value record(rapidjson::kObjectType);
                    record.AddMember("url", string_value(entry.url, alloc), alloc);
                    record.AddMember("kwd", string_value(entry.source_kwd, alloc), alloc);
                    record.AddMember("depth", rapidjson::Value(static_cast<int64_t>(entry.depth)), alloc);
                    datalist.AddMember(string_value(finding, alloc), record, alloc);
                    // The new member's name lives in the document's allocator, so the view stays valid.
                    const auto& added = *(datalist.MemberEnd() - 1);
                    if (hashed)
                        known.emplace(added.name.GetString(), added.name.GetStringLength());
                    edit.appended(added.name, added.value);
                    const FindingNotice notice{qs(finding), qs(entry.url), qs(entry.source_kwd), entry.depth};
                    notice_sent();
                    emit updateitemsign(notice);
                }
                edit.write(store, "datalist");
            }

            rapidjson::Document fresh;
            std::vector<rapidjson::Value> entries;
            // "depth + 1 <= limit", written so that it cannot overflow for a damaged stored depth.
            if (entry.depth < searchdepth) {
                auto& alloc = fresh.GetAllocator();
                entries.reserve(links.size());
                for (const std::string& link : links) {
                    rapidjson::Value e(rapidjson::kObjectType);
                    e.AddMember("url", string_value(link, alloc), alloc);
                    e.AddMember("source_kwd", string_value(entry.source_kwd, alloc), alloc);
                    e.AddMember("depth", rapidjson::Value(static_cast<int64_t>(entry.depth + 1)), alloc);
                    entries.push_back(std::move(e));
                }
            }
            {
                sqlite3help::StoredValue stored;
                std::lock_guard<std::mutex> guard(*lock);
                stored = read_for_update(store, "waitlist", empty_list);
                rapidjson::Document& waitlist = stored.value;
                TextEdit edit(stored);
                if (!waitlist.IsArray()) {
                    waitlist.SetArray();
                    edit.replaced();
                }
                auto& alloc = waitlist.GetAllocator();
                bool grew = false;
                for (rapidjson::Value& e : entries) {
                    if (waitlist.Size() >= kQueueCap)
                        break;
                    edit.appended(e);
                    waitlist.PushBack(rapidjson::Value(e, alloc), alloc);
                    grew = true;
                }
                edit.write(store, "waitlist");
                if (grew && queuechanged)
                    queuechanged->notify_all();
            }
        } catch (const std::exception& e) {
            sornex::print_line(sornex::format("thread {} error: {}", id, std::string(e.what())));
        }
    }

    notice_sent();
    emit finisedsign(tid);
}
