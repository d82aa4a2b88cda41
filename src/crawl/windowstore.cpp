#include "crawl/windowstore.h"

#include <memory>
#include <optional>
#include <string_view>
#include <unordered_set>
#include <utility>

#include "crawl/storetext.h"
#include "crawl/windowsettings.h"
#include "utils/base/probe.h"
#include "utils/base/trace.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace crawl {
namespace {

namespace probe = sornex::probe;

constexpr const char* kQueueKey = "waitlist";
constexpr const char* kFindingsKey = "datalist";
// The harvester's record of the task's settings; the window never reads it.
constexpr const char* kTaskKey = "harvest_task";
// Up to this many findings of a page are looked up in the stored findings one by one.
constexpr std::size_t kLinearLookups = 8;

using sornex::text::json::string_value;

const rapidjson::Value& required_member(const rapidjson::Value& entry, const char* name)
{
    if (!entry.IsObject())
        throw sornex::Error("queue entry is not an object");
    const auto it = entry.FindMember(name);
    if (it == entry.MemberEnd())
        throw sornex::Error(std::string("queue entry has no ") + name);
    return it->value;
}

// One read-modify-write of a stored value, in one of two forms. The queue and the findings are
// rewritten whole on every change, and at many thousand findings the write is most of a step.
// Everything else is kept far below it: when the text read is exactly what the writer makes, of the
// key's shape, the step works on the text itself (the text form: an outline in one pass instead of
// decoding it, the new text made by editing its ends, the same bytes as writing the changed value);
// otherwise on the decoded value, which is written whole (the decoded form). An edit that the text
// cannot take moves the step to the decoded form. A step that changed nothing writes nothing where
// the write would store the same row: one row of the key, holding the text as TEXT (a write stores
// TEXT into every row of the key).
class ValueUpdate
{
public:
    enum class Read
    {
        // A value that cannot be read counts as the default, and one of another shape than the key's
        // as an empty one, which stays stored unless the step changes it.
        Lenient,
        // A value that cannot be read fails the step: writing the default plus a change would wipe
        // what is stored. One of another shape (only an outside change can store one) is replaced at
        // once by an empty one, which is written anew.
        Strict,
    };

    // shape: the key's, kArrayType or kObjectType. With names, the outline also tells which of them
    // are members of a stored object (found); leading: how many first elements of an array it notes.
    ValueUpdate(const std::string& store, const char* key, rapidjson::Type shape, Read read, Leftover& leftover,
                const MemberNames* names = nullptr, std::vector<bool>* found = nullptr, std::size_t leading = 0)
        : m_store(store), m_key(key), m_shape(shape), m_stored(leftover.value)
    {
        std::string default_text;
        {
            const probe::Scope scope(probe::Phase::Encode);
            default_text = sornex::text::json::dumps(rapidjson::Value(shape));
        }
        sornex::storage::StoredText raw = sornex::storage::get_stored_text(store, key, default_text);
        m_outcome = raw.outcome;
        m_one_text_row = raw.rows == 1 && raw.is_text;
        // The outline points into the text: it is taken from the text where it stays.
        m_stored.text = std::move(raw.text);
        if (m_outcome != sornex::storage::ReadOutcome::Failed) {
            const probe::Scope scope(names ? probe::Phase::Lookup : probe::Phase::Decode);
            m_outline = names     ? crawl::outline(m_stored.text, *names, *found)
                        : leading ? crawl::outline(m_stored.text, leading)
                                  : crawl::outline(m_stored.text);
        }
        if (m_outline && m_outline->object == (shape == rapidjson::kObjectType)) {
            m_exact = true;
            return;
        }
        m_outline.reset();
        raw.text = std::move(m_stored.text);
        m_stored = sornex::storage::decode_stored(std::move(raw), key, default_text);
        m_outcome = m_stored.outcome;
        if (read == Read::Strict && m_outcome == sornex::storage::ReadOutcome::Failed)
            throw sornex::Error(std::string("cannot read ") + key + " from the data store");
        m_decoded = true;
        m_exact = m_stored.exact;
        if (read == Read::Strict)
            shaped_value();
    }

    // The outline of the text as read, in the text form until the text changes; nothing otherwise.
    const Outline* outline() const { return m_outline ? &*m_outline : nullptr; }

    // The decoded value. In the text form the text is decoded, and the step goes on in the decoded
    // form.
    rapidjson::Document& value()
    {
        if (!m_decoded) {
            const probe::Scope scope(probe::Phase::Decode);
            m_stored.value = sornex::text::json::loads_stored(m_stored.text, nullptr);
            m_decoded = true;
            m_outline.reset();
        }
        return m_stored.value;
    }

    // One change: in the text form edit_text(text, outline()) makes it on the text and is true when
    // it could; otherwise, or when the edit throws sornex::Error (a value that cannot be written; the
    // text is left as it was), change_value makes it on the decoded value, of the key's shape.
    template <typename EditText, typename ChangeValue> void change(EditText edit_text, ChangeValue change_value)
    {
        m_changed = true;
        if (!m_decoded) {
            const probe::Scope scope(probe::Phase::TextEdit);
            try {
                if (edit_text(m_stored.text, outline())) {
                    m_outline.reset();
                    return;
                }
            } catch (const sornex::Error&) {
                // the decoded value takes it, and its write fails as this edit did
            }
        }
        change_value(shaped_value());
        m_exact = false;
    }

    // True when the value was stored, or when there was nothing to store: the value read is stored
    // byte for byte as it would be written. When it was not, failure() says why.
    bool write()
    {
        if (!m_changed && m_exact && m_outcome == sornex::storage::ReadOutcome::Stored && m_one_text_row)
            return true;
        if (m_exact)
            return sornex::storage::set_text(m_store, m_key, m_stored.text, &m_failure);
        return sornex::storage::set_value(m_store, m_key, value(), &m_failure);
    }
    const std::string& failure() const { return m_failure; }

private:
    // The decoded value, a value of another shape than the key's replaced by an empty one.
    rapidjson::Document& shaped_value()
    {
        rapidjson::Document& v = value();
        if (v.GetType() == m_shape)
            return v;
        if (m_shape == rapidjson::kArrayType)
            v.SetArray();
        else
            v.SetObject();
        m_exact = false;
        m_changed = true;
        return v;
    }

    const std::string& m_store;
    const char* m_key;
    rapidjson::Type m_shape;
    sornex::storage::StoredValue& m_stored;
    std::optional<Outline> m_outline;
    sornex::storage::ReadOutcome m_outcome = sornex::storage::ReadOutcome::Failed;
    bool m_decoded = false;
    bool m_exact = false;
    bool m_changed = false;
    bool m_one_text_row = false; // the key's only row, its value TEXT
    std::string m_failure;
};

using Read = ValueUpdate::Read;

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

// A stored array (the queue) as a step sees it, in either form of ValueUpdate.
class StoredArray
{
public:
    // leading: how many of the first elements the step looks at as written.
    StoredArray(const std::string& store, const char* key, Read read, Leftover& leftover, std::size_t leading = 0)
        : m_update(store, key, rapidjson::kArrayType, read, leftover, nullptr, nullptr, leading)
    {
        if (const Outline* outline = m_update.outline()) {
            m_count = outline->count;
            m_leading = outline->leading;
            return;
        }
        const rapidjson::Document& list = m_update.value();
        if (!list.IsArray())
            return; // another shape, read leniently: no elements
        m_count = list.Size();
        for (rapidjson::SizeType k = 0; k < list.Size() && k < leading; ++k) {
            try {
                m_written.push_back(sornex::text::json::dumps(list[k]));
            } catch (const sornex::Error&) {
                m_written.emplace_back(); // no entry of ours
            }
        }
        m_leading.assign(m_written.begin(), m_written.end());
    }

    std::size_t count() const { return m_count; }
    // The first elements as written, as many as were asked for (at most count()), until the array
    // changes; an element that cannot be written (a decoded value could hold one) is empty.
    const std::vector<std::string_view>& leading() const { return m_leading; }

    // The first element as a value of its own, before the array changes (count() > 0).
    rapidjson::Document first()
    {
        rapidjson::Document head;
        if (const Outline* outline = m_update.outline()) {
            const probe::Scope scope(probe::Phase::Decode);
            head = sornex::text::json::loads_stored(outline->first, nullptr);
        } else {
            head.CopyFrom(m_update.value()[0], head.GetAllocator());
        }
        return head;
    }

    // k < count(), and k < leading().size() unless k is 0.
    void remove(std::size_t k)
    {
        m_update.change(
            [&](std::string& text, const Outline* outline) {
                if (!outline)
                    return false;
                text = k == 0 ? without_first_element(text, *outline) : without_element(text, *outline, k);
                return true;
            },
            [&](rapidjson::Document& list) { list.Erase(list.Begin() + k); });
        --m_count;
        changed();
    }

    void append(const rapidjson::Value& element)
    {
        m_update.change(
            [&](std::string& text, const Outline*) {
                append_element(text, element);
                return true;
            },
            [&](rapidjson::Document& list) {
                list.PushBack(rapidjson::Value(element, list.GetAllocator()), list.GetAllocator());
            });
        ++m_count;
        changed();
    }

    bool write() { return m_update.write(); }
    const std::string& failure() const { return m_update.failure(); }

private:
    void changed()
    {
        m_leading.clear();
        m_written.clear();
    }

    ValueUpdate m_update;
    std::size_t m_count = 0;
    std::vector<std::string> m_written; // the decoded form's leading elements
    std::vector<std::string_view> m_leading;
};

// The names a step looks up, as the outline looks them up; nothing when one cannot be written: the
// step then works on the decoded value, whose write fails as it must if the step adds that name.
std::unique_ptr<MemberNames> written_names(const std::vector<std::string>& names)
{
    try {
        return std::make_unique<MemberNames>(names);
    } catch (const sornex::Error&) {
        return nullptr;
    }
}

// A stored object (the findings) as a step sees it, in either form of ValueUpdate, with the names
// the step looks up among its members and adds to it (a page's findings). It is only read to be
// changed: strictly.
class StoredObject
{
public:
    // The names are looked up and added by their index; they outlive the object.
    StoredObject(const std::string& store, const char* key, Leftover& leftover, const std::vector<std::string>& names)
        : m_names(names), m_written(written_names(names)),
          m_update(store, key, rapidjson::kObjectType, Read::Strict, leftover, m_written.get(), &m_found)
    {
        // The outline found the names; without it they are looked up in the decoded value.
        if (!m_written || !m_update.outline())
            m_known.emplace(m_update.value(), names.size());
    }

    // Whether the k-th name is a member: stored, or added since.
    bool has(std::size_t k) const
    {
        const std::string& name = m_names[k];
        if (m_known)
            return m_known->contains(name);
        return m_found[k] || m_added.count(name) > 0;
    }

    // Adds the k-th name as a member holding a copy of value.
    void add(std::size_t k, const rapidjson::Value& value)
    {
        const std::string& name = m_names[k];
        m_update.change(
            [&](std::string& text, const Outline*) {
                append_member(text, rapidjson::Value(rapidjson::StringRef(name.data(), name.size())), value);
                return true;
            },
            [&](rapidjson::Document& object) {
                auto& alloc = object.GetAllocator();
                object.AddMember(string_value(name, alloc), rapidjson::Value(value, alloc), alloc);
                if (m_known)
                    m_known->add((object.MemberEnd() - 1)->name);
            });
        if (!m_known)
            m_added.insert(name);
    }

    bool write() { return m_update.write(); }
    const std::string& failure() const { return m_update.failure(); }

private:
    const std::vector<std::string>& m_names;
    std::unique_ptr<MemberNames> m_written;
    std::vector<bool> m_found; // of the names, by the outline
    ValueUpdate m_update;
    std::unordered_set<std::string_view> m_added; // with m_found
    std::optional<KnownFindings> m_known;
};

// Appends to the queue an entry one level below `from` for each link, in order, while the queue
// holds fewer than queue_cap entries; whether it grew.
bool append_links(StoredArray& queue, const QueueEntry& from, const std::vector<std::string>& links,
                  int64_t depth_limit)
{
    // "depth + 1 <= limit", written so that it cannot overflow for a damaged stored depth.
    if (from.depth >= depth_limit)
        return false;
    bool grew = false;
    for (const std::string& link : links) {
        if (queue.count() >= WindowStore::queue_cap)
            break;
        rapidjson::Document::AllocatorType alloc;
        queue.append(queue_record(link, from.source_kwd, from.depth + 1, alloc));
        grew = true;
    }
    return grew;
}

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
    const sornex::storage::StoredValue queue =
        sornex::storage::get_stored(m_store, kQueueKey, rapidjson::Value(rapidjson::kArrayType));
    if (queue.outcome == sornex::storage::ReadOutcome::Failed)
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
    if (!sornex::storage::set_value(m_store, key, value, &failure))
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

void WindowStore::read_findings(const std::function<void(std::size_t count)>& count,
                                const std::function<void(const StoredFinding&)>& f) const
{
    const StoredFindings all = findings();
    count(all.size());
    all.for_each([&](std::string_view data, std::string_view url, std::string_view kwd, int64_t depth) {
        f(StoredFinding{data, url, kwd, depth});
    });
}

std::optional<TaskSettings> WindowStore::task_settings() const
{
    if (m_host != Host::Harvester)
        return std::nullopt;
    const sornex::storage::StoredText stored = sornex::storage::get_stored_text(m_store, kTaskKey, "{}");
    std::optional<TaskSettings> settings = task_settings_from_json(stored.text);
    if (settings && settings->workers.regularexpression != WindowSettings(m_store).regularexpression())
        return std::nullopt;
    return settings;
}

void WindowStore::set_task_settings(const TaskSettings& settings)
{
    std::string failure;
    if (!sornex::storage::set_text(m_store, kTaskKey, task_settings_json(settings), &failure))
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
    out.m_doc = sornex::storage::get_value(m_store, kFindingsKey, rapidjson::Value(rapidjson::kObjectType));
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
    StoredArray queue(m_store, kQueueKey, Read::Lenient, leftover);
    if (queue.count() == 0)
        return take;
    take.queue_count = queue.count();
    take.head = queue.first();
    queue.remove(0);
    // The entry is taken only once the shorter queue is stored; with a store that cannot be
    // written every worker would otherwise take the same entry forever.
    take.status = queue.write() ? Take::Taken : Take::NotStored;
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
    StoredObject stored(m_store, kFindingsKey, leftover, findings);
    for (std::size_t k = 0; k < findings.size(); ++k) {
        if (!accept(findings[k]) || stored.has(k))
            continue;
        stored.add(k, record);
        added(findings[k]);
    }
    if (!stored.write() && failure)
        *failure = stored.failure();
}

bool WindowStore::queue_links(const QueueEntry& from, const std::vector<std::string>& links, int64_t depth_limit,
                              Leftover& leftover, std::string* failure) const
{
    StoredArray queue(m_store, kQueueKey, Read::Strict, leftover);
    const bool grew = append_links(queue, from, links, depth_limit);
    if (!queue.write() && failure)
        *failure = queue.failure();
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
    // Entries only leave the queue or join it at its end, so an entry that no worker holds stands
    // among the first in_hands + 1.
    StoredArray queue(m_store, kQueueKey, Read::Lenient, leftover, in_hands + 1);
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
    for (const std::string_view written : queue.leading()) {
        if (written.empty() || !available(written))
            continue;
        take.status = Take::Taken;
        take.queue_count = queue.count() > in_hands ? queue.count() - in_hands : 1;
        take.written.assign(written);
        const probe::Scope scope(probe::Phase::Decode);
        take.head = sornex::text::json::loads_stored(take.written, nullptr);
        break;
    }
    return take;
}

bool WindowStore::finish_entry(const std::string& written, const QueueEntry& from,
                               const std::vector<std::string>& links, int64_t depth_limit, const InHand& in_hand,
                               Leftover& leftover, std::string* failure, bool* grew) const
{
    // Entries only leave the queue or join it at its end, so an entry in hand stands among the first
    // as many entries as are in hand.
    StoredArray queue(m_store, kQueueKey, Read::Strict, leftover, held(in_hand) + 1);
    const std::vector<std::string_view>& leading = queue.leading();
    for (std::size_t k = 0; k < leading.size(); ++k) {
        if (leading[k] == written) {
            queue.remove(k);
            break;
        }
    }
    const bool appended = append_links(queue, from, links, depth_limit);
    if (grew)
        *grew = appended;
    if (queue.write())
        return true;
    if (failure)
        *failure = queue.failure();
    return false;
}

} // namespace crawl
