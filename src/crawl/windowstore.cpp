#include "crawl/windowstore.h"

#include <string_view>
#include <unordered_set>
#include <utility>

#include "crawl/windowsettings.h"
#include "utils/base/probe.h"
#include "utils/base/trace.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsoncodec.h"

namespace crawl {
namespace {

namespace probe = sornex::probe;

constexpr const char* kQueueKey = "waitlist";
constexpr const char* kFindingsKey = "datalist";
// The harvester's record of the task's settings; the window never reads it.
constexpr const char* kTaskKey = "harvest_task";
// Up to this many findings of a page are looked up in the stored findings one by one.
constexpr std::size_t kLinearLookups = 8;

using sornex::json::string_value;

const rapidjson::Value& required_member(const rapidjson::Value& entry, const char* name)
{
    if (!entry.IsObject())
        throw sornex::Error("queue entry is not an object");
    const auto it = entry.FindMember(name);
    if (it == entry.MemberEnd())
        throw sornex::Error(std::string("queue entry has no ") + name);
    return it->value;
}

} // namespace

// One read-modify-write of a stored value. The queue and the findings are rewritten whole on every
// change, and at many thousand findings the write is most of a step. Everything else is kept far
// below it: when the text read is exactly what the writer makes, the step works on the text itself
// (an outline in one pass instead of decoding it, the new text made by editing its ends, the same
// bytes as writing the changed value); otherwise the text is decoded and, where an edit cannot be
// made, the whole value is written. A step that changed nothing writes nothing where the write
// would store the same row: one row of the key, holding the text as TEXT (a write stores TEXT into
// every row of the key).
class ValueUpdate
{
public:
    enum class Read
    {
        Lenient, // a value that cannot be read counts as the default
        Strict,  // it fails the step: writing the default plus a change would wipe what is stored
    };

    // With names, the outline also tells which of them are members of a stored object.
    ValueUpdate(const std::string& store, const char* key, const rapidjson::Value& def, Read read, Leftover& leftover,
                const sornex::json::MemberNames* names = nullptr, std::vector<bool>* found = nullptr,
                std::size_t leading = 0)
        : m_store(store), m_key(key), m_stored(leftover.value)
    {
        std::string default_text;
        {
            const probe::Scope scope(probe::Phase::Encode);
            default_text = sornex::json::dumps(def);
        }
        sqlite3help::StoredText raw = sqlite3help::get_stored_text(store, key, default_text);
        m_outcome = raw.outcome;
        m_one_text_row = raw.rows == 1 && raw.is_text;
        // The outline points into the text: it is taken from the text where it stays.
        m_stored.text = std::move(raw.text);
        if (m_outcome != sqlite3help::ReadOutcome::Failed) {
            const probe::Scope scope(names ? probe::Phase::Lookup : probe::Phase::Decode);
            m_outline = names     ? sornex::json::outline(m_stored.text, *names, *found)
                        : leading ? sornex::json::outline(m_stored.text, leading)
                                  : sornex::json::outline(m_stored.text);
        }
        if (m_outline) {
            m_exact = true;
            return;
        }
        raw.text = std::move(m_stored.text);
        m_stored = sqlite3help::decode_stored(std::move(raw), key, default_text);
        m_outcome = m_stored.outcome;
        if (read == Read::Strict && m_outcome == sqlite3help::ReadOutcome::Failed)
            throw sornex::Error(std::string("cannot read ") + key + " from the data store");
        m_decoded = true;
        m_exact = m_stored.exact;
    }

    // The outline of an exact text of the key's shape; nothing when the step works on the decoded
    // value instead (the text is not exact, or the value is of another shape).
    const sornex::json::Outline* outline(rapidjson::Type shape) const
    {
        const bool object = shape == rapidjson::kObjectType;
        return m_outline && m_outline->object == object ? &*m_outline : nullptr;
    }
    std::string& text() { return m_stored.text; }

    // The decoded value; decodes the text first when the step began on the text alone.
    rapidjson::Document& value()
    {
        if (!m_decoded) {
            const probe::Scope scope(probe::Phase::Decode);
            m_stored.value = sornex::json::loads_stored(m_stored.text, nullptr);
            m_decoded = true;
        }
        return m_stored.value;
    }

    // A value of another shape than the key's (only an outside change can store one) is replaced
    // by an empty one, whose text is written anew.
    void ensure(rapidjson::Type shape)
    {
        rapidjson::Document& v = value();
        if (v.GetType() == shape)
            return;
        if (shape == rapidjson::kArrayType)
            v.SetArray();
        else
            v.SetObject();
        m_exact = false;
        m_changed = true;
    }

    void dropped_first(const rapidjson::Value& first)
    {
        edit([&] {
            std::optional<std::string> text = sornex::json::without_first_element(m_stored.text, first);
            if (!text)
                return false;
            m_stored.text = std::move(*text);
            return true;
        });
    }

    void appended(const rapidjson::Value& element)
    {
        edit([&] {
            sornex::json::append_element(m_stored.text, element);
            return true;
        });
    }

    void appended(const rapidjson::Value& name, const rapidjson::Value& value)
    {
        edit([&] {
            sornex::json::append_member(m_stored.text, name, value);
            return true;
        });
    }

    // The text was changed in place (exact, as the text-level edits keep it).
    void text_changed() { m_changed = true; }
    // The decoded value was changed where no edit of the text follows it: the whole value is written.
    void rewritten()
    {
        m_changed = true;
        m_exact = false;
    }

    // True when the value was stored, or when there was nothing to store: the value read is stored
    // byte for byte as it would be written. When it was not, failure() says why.
    bool write()
    {
        if (!m_changed && m_exact && m_outcome == sqlite3help::ReadOutcome::Stored && m_one_text_row)
            return true;
        if (m_exact)
            return sqlite3help::set_text(m_store, m_key, m_stored.text, &m_failure);
        return sqlite3help::set_value(m_store, m_key, value(), &m_failure);
    }
    const std::string& failure() const { return m_failure; }

private:
    template <typename Edit> void edit(Edit make_text)
    {
        m_changed = true;
        if (!m_exact)
            return;
        const probe::Scope scope(probe::Phase::TextEdit);
        try {
            m_exact = make_text();
        } catch (const sornex::Error&) {
            m_exact = false;
        }
    }

    const std::string& m_store;
    const char* m_key;
    sqlite3help::StoredValue& m_stored;
    std::optional<sornex::json::Outline> m_outline;
    sqlite3help::ReadOutcome m_outcome = sqlite3help::ReadOutcome::Failed;
    bool m_decoded = false;
    bool m_exact = false;
    bool m_changed = false;
    bool m_one_text_row = false; // the key's only row, its value TEXT
    std::string m_failure;
};

namespace {

// Whether the stored findings hold a text. The findings grow with every task to many thousands
// and are looked up once per finding of a page. A page yields a few: a few linear searches (which
// compare the lengths first) cost less than hashing every stored finding; a page with many
// findings gets a hash set.
class KnownFindings
{
public:
    KnownFindings(const rapidjson::Value& findings, std::size_t looked_up) : m_findings(findings)
    {
        if (looked_up <= kLinearLookups)
            return;
        const probe::Scope scope(probe::Phase::Lookup);
        m_hashed = true;
        m_known.reserve(findings.MemberCount() + looked_up);
        for (auto it = findings.MemberBegin(); it != findings.MemberEnd(); ++it)
            m_known.emplace(it->name.GetString(), it->name.GetStringLength());
    }

    bool contains(const std::string& finding) const
    {
        const probe::Scope scope(probe::Phase::Lookup);
        if (m_hashed)
            return m_known.count(finding) > 0;
        const rapidjson::Value name(
            rapidjson::StringRef(finding.data(), static_cast<rapidjson::SizeType>(finding.size())));
        return m_findings.FindMember(name) != m_findings.MemberEnd();
    }

    // name must live as long as this object (a member name in the findings' allocator).
    void add(const rapidjson::Value& name)
    {
        if (m_hashed)
            m_known.emplace(name.GetString(), name.GetStringLength());
    }

private:
    const rapidjson::Value& m_findings;
    bool m_hashed = false;
    std::unordered_set<std::string_view> m_known;
};

} // namespace

std::string_view StoredFindings::text_of(const rapidjson::Value& record, const char* name)
{
    if (!record.IsObject())
        return {};
    const auto it = record.FindMember(name);
    if (it == record.MemberEnd() || !it->value.IsString())
        return {};
    return std::string_view(it->value.GetString(), it->value.GetStringLength());
}

int64_t StoredFindings::depth_of(const rapidjson::Value& record)
{
    if (!record.IsObject())
        return 0;
    const auto it = record.FindMember("depth");
    return it != record.MemberEnd() && it->value.IsInt64() ? it->value.GetInt64() : 0;
}

rapidjson::Value queue_record(std::string_view url, std::string_view source_kwd, int64_t depth,
                              rapidjson::Document::AllocatorType& alloc)
{
    rapidjson::Value entry(rapidjson::kObjectType);
    entry.AddMember("url", string_value(url, alloc), alloc);
    entry.AddMember("source_kwd", string_value(source_kwd, alloc), alloc);
    entry.AddMember("depth", rapidjson::Value(depth), alloc);
    return entry;
}

WindowStore::WindowStore(std::string store, Host host) : m_store(std::move(store)), m_host(host) {}

std::size_t WindowStore::queue_length() const
{
    const sqlite3help::StoredValue queue =
        sqlite3help::get_stored(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType));
    if (queue.outcome == sqlite3help::ReadOutcome::Failed)
        throw StoreError(queue.failure);
    return queue.value.IsArray() ? queue.value.Size() : 0;
}

std::size_t WindowStore::seed(const std::vector<QueueEntry>& entries)
{
    rapidjson::Document seeds(rapidjson::kArrayType);
    auto& alloc = seeds.GetAllocator();
    for (const QueueEntry& e : entries)
        seeds.PushBack(queue_record(e.url, e.source_kwd, e.depth, alloc), alloc);
    write(kQueueKey, seeds);
    return entries.size();
}

void WindowStore::clear_findings()
{
    write(kFindingsKey, rapidjson::Value(rapidjson::kObjectType));
}

void WindowStore::clear_queue()
{
    write(kQueueKey, rapidjson::Value(rapidjson::kArrayType));
    if (m_host == Host::Harvester)
        write(kTaskKey, rapidjson::Value(rapidjson::kObjectType));
}

void WindowStore::write(const char* key, const rapidjson::Value& value) const
{
    std::string failure;
    if (!sqlite3help::set_value(m_store, key, value, &failure))
        throw StoreError(failure);
}

std::size_t WindowStore::findings_count() const
{
    return findings().size();
}

void WindowStore::for_each_finding(const std::function<void(const StoredFinding&)>& f) const
{
    findings().for_each([&](std::string_view data, std::string_view url, std::string_view kwd, int64_t depth) {
        f(StoredFinding{data, url, kwd, depth});
    });
}

std::optional<TaskSettings> WindowStore::task_settings() const
{
    if (m_host != Host::Harvester)
        return std::nullopt;
    const sqlite3help::StoredText stored = sqlite3help::get_stored_text(m_store, kTaskKey, "{}");
    std::optional<TaskSettings> settings = task_settings_from_json(stored.text);
    if (settings && settings->workers.regularexpression != WindowSettings(m_store).regularexpression())
        return std::nullopt;
    return settings;
}

void WindowStore::set_task_settings(const TaskSettings& settings)
{
    std::string failure;
    if (!sqlite3help::set_text(m_store, kTaskKey, task_settings_json(settings), &failure))
        throw StoreError(failure);
}

TaskStore::TakeStatus WindowStore::take(Taken& taken, std::string& failure)
{
    Leftover leftover;
    const Take take = m_host == Host::Harvester ? take_available(m_in_hand, leftover) : take_next(leftover);
    if (take.status == Take::NotStored) {
        failure = "the data store was not written";
        return TakeStatus::Failed;
    }
    if (take.status == Take::Empty)
        return TakeStatus::Empty;
    taken.queue_count = take.queue_count;
    taken.handle = take.written;
    try {
        taken.entry = take.entry();
    } catch (const std::exception&) {
        // An entry that cannot be read is done at once: it would stop the queue otherwise.
        if (m_host == Host::Harvester)
            finish_entry(take.written, QueueEntry{}, {}, 0, m_in_hand, leftover);
        throw;
    }
    if (m_host == Host::Harvester)
        ++m_in_hand[take.written];
    return TakeStatus::Taken;
}

TaskStore::Finished WindowStore::finish(const Taken& taken, const Page& page, int64_t depth_limit,
                                        const std::function<bool(const std::string&)>& accept,
                                        const std::function<void(const std::string&)>& added)
{
    Finished finished;
    // The window's page that failed (or was passed over) left the queue when it was taken.
    if (page.failed && m_host == Host::Window)
        return finished;
    // When a read below fails the entry stays in hand: the worker puts it down (release).
    Leftover leftover;
    bool stored = true;
    if (!page.findings.empty()) {
        std::vector<std::string> held;
        merge_findings(
            taken.entry, page.findings, accept,
            [&](const std::string& finding) {
                // The harvester announces a finding once it is stored.
                if (m_host == Host::Harvester)
                    held.push_back(finding);
                else
                    added(finding);
            },
            leftover, &finished.failure);
        stored = finished.failure.empty();
        if (stored) {
            for (const std::string& finding : held)
                added(finding);
        }
    }
    if (m_host == Host::Window) {
        Leftover queue_leftover;
        std::string failure;
        finished.grew = queue_links(taken.entry, page.links, depth_limit, queue_leftover, &failure);
        if (!failure.empty() && finished.failure.empty())
            finished.failure = failure;
    } else if (stored) {
        // The entry leaves the queue with the links joining it; when the findings could not be
        // stored it stays, for a later run to do the page again.
        Leftover queue_leftover;
        finish_entry(taken.handle, taken.entry, page.failed ? std::vector<std::string>() : page.links, depth_limit,
                     m_in_hand, queue_leftover, &finished.failure, &finished.grew);
    }
    finished.stored = finished.failure.empty();
    put_down(taken.handle);
    return finished;
}

void WindowStore::release(const Taken& taken)
{
    put_down(taken.handle);
}

void WindowStore::put_down(const std::string& written)
{
    if (m_host != Host::Harvester)
        return;
    const auto it = m_in_hand.find(written);
    if (it != m_in_hand.end() && --it->second == 0)
        m_in_hand.erase(it);
}

StoredFindings WindowStore::findings() const
{
    StoredFindings out;
    out.m_doc = sqlite3help::get_value(m_store, kFindingsKey, rapidjson::Value(rapidjson::kObjectType));
    return out;
}

QueueEntry WindowStore::Take::entry() const
{
    const rapidjson::Value& url = required_member(head, "url");
    const rapidjson::Value& kwd = required_member(head, "source_kwd");
    const rapidjson::Value& depth = required_member(head, "depth");
    if (!url.IsString() || !kwd.IsString() || !depth.IsInt64())
        throw sornex::Error("queue entry has a member of the wrong type");
    return QueueEntry{std::string(url.GetString(), url.GetStringLength()),
                      std::string(kwd.GetString(), kwd.GetStringLength()), depth.GetInt64()};
}

WindowStore::Take WindowStore::take_next(Leftover& leftover) const
{
    Take take;
    ValueUpdate queue(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType), ValueUpdate::Read::Lenient,
                      leftover);
    if (const sornex::json::Outline* outline = queue.outline(rapidjson::kArrayType)) {
        if (outline->count == 0)
            return take;
        take.queue_count = outline->count;
        {
            const probe::Scope scope(probe::Phase::Decode);
            take.head = sornex::json::loads_stored(outline->first, nullptr);
        }
        {
            const probe::Scope scope(probe::Phase::TextEdit);
            queue.text() = sornex::json::without_first_element(queue.text(), *outline);
        }
        queue.text_changed();
        // The entry is taken only once the shorter queue is stored; with a store that cannot be
        // written every worker would otherwise take the same entry forever.
        take.status = queue.write() ? Take::Taken : Take::NotStored;
        return take;
    }
    rapidjson::Document& list = queue.value();
    if (!list.IsArray() || list.Empty())
        return take;
    take.queue_count = list.Size();
    rapidjson::Value head;
    head.Swap(list[0]);
    list.Erase(list.Begin());
    queue.dropped_first(head);
    take.status = queue.write() ? Take::Taken : Take::NotStored;
    // The entry's texts live in the queue's allocator, which the caller frees later: keep a copy.
    take.head.CopyFrom(head, take.head.GetAllocator());
    return take;
}

void WindowStore::merge_findings(const QueueEntry& from, const std::vector<std::string>& findings,
                                 const std::function<bool(const std::string&)>& accept,
                                 const std::function<void(const std::string&)>& added, Leftover& leftover,
                                 std::string* failure) const
{
    rapidjson::Document record(rapidjson::kObjectType);
    record.AddMember("url", string_value(from.url, record.GetAllocator()), record.GetAllocator());
    record.AddMember("kwd", string_value(from.source_kwd, record.GetAllocator()), record.GetAllocator());
    record.AddMember("depth", rapidjson::Value(from.depth), record.GetAllocator());
    // The findings are looked up in the stored text as the writer writes them; a finding or a
    // record that cannot be written sends the step down the decoded path, which fails as before.
    std::optional<sornex::json::MemberNames> names;
    try {
        sornex::json::dumps(record);
        names.emplace(findings);
    } catch (const sornex::Error&) {
        names.reset();
    }
    std::vector<bool> stored_before;
    ValueUpdate update(m_store, kFindingsKey, rapidjson::Value(rapidjson::kObjectType), ValueUpdate::Read::Strict,
                       leftover, names ? &*names : nullptr, &stored_before);
    if (names && update.outline(rapidjson::kObjectType)) {
        std::unordered_set<std::string_view> added_now;
        for (std::size_t k = 0; k < findings.size(); ++k) {
            const std::string& finding = findings[k];
            if (!accept(finding) || stored_before[k] || added_now.count(finding))
                continue;
            {
                const probe::Scope scope(probe::Phase::TextEdit);
                const rapidjson::Value name(
                    rapidjson::StringRef(finding.data(), static_cast<rapidjson::SizeType>(finding.size())));
                sornex::json::append_member(update.text(), name, record);
            }
            update.text_changed();
            added_now.insert(finding);
            added(finding);
        }
        if (!update.write() && failure)
            *failure = update.failure();
        return;
    }
    update.ensure(rapidjson::kObjectType);
    rapidjson::Document& stored = update.value();
    auto& alloc = stored.GetAllocator();
    KnownFindings known(stored, findings.size());
    for (const std::string& finding : findings) {
        if (!accept(finding) || known.contains(finding))
            continue;
        rapidjson::Value copy(record, alloc);
        stored.AddMember(string_value(finding, alloc), copy, alloc);
        const auto& member = *(stored.MemberEnd() - 1);
        known.add(member.name);
        update.appended(member.name, member.value);
        added(finding);
    }
    if (!update.write() && failure)
        *failure = update.failure();
}

bool WindowStore::queue_links(const QueueEntry& from, const std::vector<std::string>& links, int64_t depth_limit,
                              Leftover& leftover, std::string* failure) const
{
    ValueUpdate update(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType), ValueUpdate::Read::Strict,
                       leftover);
    const bool grew = append_links(update, from, links, depth_limit, 0);
    if (!update.write() && failure)
        *failure = update.failure();
    return grew;
}

std::size_t WindowStore::held(const InHand& in_hand)
{
    std::size_t n = 0;
    for (const auto& held : in_hand)
        n += static_cast<std::size_t>(held.second);
    return n;
}

WindowStore::Take WindowStore::take_available(const InHand& in_hand, Leftover& leftover) const
{
    Take take;
    const std::size_t in_hands = held(in_hand);
    ValueUpdate queue(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType), ValueUpdate::Read::Lenient, leftover,
                      nullptr, nullptr, in_hands + 1);
    // Entries of the same text are interchangeable: as many of a text are passed over as are in hand.
    std::unordered_map<std::string_view, int> passed;
    const auto available = [&](std::string_view written) {
        const auto it = in_hand.find(std::string(written));
        if (it == in_hand.end())
            return true;
        int& n = passed[it->first];
        if (n >= it->second)
            return true;
        ++n;
        return false;
    };
    const auto taken = [&](std::string_view written, std::size_t count) {
        take.status = Take::Taken;
        take.queue_count = count > in_hands ? count - in_hands : 1;
        take.written.assign(written);
        const probe::Scope scope(probe::Phase::Decode);
        take.head = sornex::json::loads_stored(take.written, nullptr);
    };
    if (const sornex::json::Outline* outline = queue.outline(rapidjson::kArrayType)) {
        for (const std::string_view written : outline->leading) {
            if (available(written)) {
                taken(written, outline->count);
                break;
            }
        }
        return take;
    }
    const rapidjson::Document& list = queue.value();
    if (!list.IsArray())
        return take;
    for (rapidjson::SizeType k = 0; k < list.Size() && k <= in_hands; ++k) {
        std::string written;
        try {
            written = sornex::json::dumps(list[k]);
        } catch (const sornex::Error&) {
            continue; // an entry that cannot be written is no entry of ours
        }
        if (available(written)) {
            taken(written, list.Size());
            break;
        }
    }
    return take;
}

bool WindowStore::finish_entry(const std::string& written, const QueueEntry& from,
                               const std::vector<std::string>& links, int64_t depth_limit, const InHand& in_hand,
                               Leftover& leftover, std::string* failure, bool* grew) const
{
    // Entries only leave the queue or join it at its end, so an entry in hand stands among the first
    // as many entries as are in hand.
    const std::size_t in_hands = held(in_hand);
    ValueUpdate update(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType), ValueUpdate::Read::Strict, leftover,
                       nullptr, nullptr, in_hands + 1);
    std::size_t removed = 0;
    if (const sornex::json::Outline* outline = update.outline(rapidjson::kArrayType)) {
        for (std::size_t k = 0; k < outline->leading.size(); ++k) {
            if (outline->leading[k] == written) {
                const probe::Scope scope(probe::Phase::TextEdit);
                update.text() = sornex::json::without_element(update.text(), *outline, k);
                update.text_changed();
                removed = 1;
                break;
            }
        }
    } else {
        update.ensure(rapidjson::kArrayType);
        rapidjson::Document& list = update.value();
        for (rapidjson::SizeType k = 0; k < list.Size() && k <= in_hands; ++k) {
            std::string text;
            try {
                text = sornex::json::dumps(list[k]);
            } catch (const sornex::Error&) {
                continue;
            }
            if (text == written) {
                list.Erase(list.Begin() + k);
                update.rewritten();
                removed = 1;
                break;
            }
        }
    }
    const bool appended = append_links(update, from, links, depth_limit, removed);
    if (grew)
        *grew = appended;
    if (update.write())
        return true;
    if (failure)
        *failure = update.failure();
    return false;
}

bool WindowStore::append_links(ValueUpdate& update, const QueueEntry& from, const std::vector<std::string>& links,
                               int64_t depth_limit, std::size_t removed)
{
    // "depth + 1 <= limit", written so that it cannot overflow for a damaged stored depth.
    const bool deeper = from.depth < depth_limit;
    bool grew = false;
    if (const sornex::json::Outline* outline = update.outline(rapidjson::kArrayType)) {
        std::size_t size = outline->count - removed;
        for (std::size_t k = 0; deeper && k < links.size() && size < queue_cap; ++k, ++size) {
            rapidjson::Document::AllocatorType alloc;
            const rapidjson::Value record = queue_record(links[k], from.source_kwd, from.depth + 1, alloc);
            // A link that cannot be written fails the step, as writing the whole queue would.
            const probe::Scope scope(probe::Phase::TextEdit);
            sornex::json::append_element(update.text(), record);
            update.text_changed();
            grew = true;
        }
        return grew;
    }
    update.ensure(rapidjson::kArrayType);
    rapidjson::Document& queue = update.value();
    auto& alloc = queue.GetAllocator();
    if (deeper) {
        for (const std::string& link : links) {
            if (queue.Size() >= queue_cap)
                break;
            queue.PushBack(queue_record(link, from.source_kwd, from.depth + 1, alloc), alloc);
            update.appended(queue[queue.Size() - 1]);
            grew = true;
        }
    }
    return grew;
}

} // namespace crawl
