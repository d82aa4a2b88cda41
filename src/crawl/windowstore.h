#pragma once
// The window's data store as a task store: the queue (`waitlist`, a list of entries waiting to be
// fetched) and the findings (`datalist`, each finding's text with the page, keyword and depth where
// it was first seen) as two JSON values of the key-value store that the desktop program shares,
// and, for the command-line harvester, a record of the task's settings (`harvest_task`, which the
// window never reads). This module alone knows those keys and the shape of their records.
//
// Every step of a worker is one read of one value and, when the step changes it, one write of the
// whole value: the workers call the steps one at a time under their pool's mutex. The window takes
// an entry off the stored queue at once; the harvester leaves it there until its page is done.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include "crawl/taskstore.h"
#include "utils/storage/sqlite3help.h"

namespace crawl {

// The stored findings in the order in which they were first stored.
class StoredFindings
{
public:
    std::size_t size() const { return m_doc.IsObject() ? m_doc.MemberCount() : 0; }

    // f(data, url, kwd, depth) for each finding in stored order. A record that lacks a member
    // gives an empty text or depth 0 for it.
    template <typename F> void for_each(F&& f) const
    {
        if (!m_doc.IsObject())
            return;
        for (auto it = m_doc.MemberBegin(); it != m_doc.MemberEnd(); ++it)
            f(std::string_view(it->name.GetString(), it->name.GetStringLength()), text_of(it->value, "url"),
              text_of(it->value, "kwd"), depth_of(it->value));
    }

private:
    friend class WindowStore;
    static std::string_view text_of(const rapidjson::Value& record, const char* name);
    static int64_t depth_of(const rapidjson::Value& record);

    rapidjson::Document m_doc;
};

// What a worker's step has read from the store, handed back so that the worker frees it after
// releasing the mutex: a long queue or findings value takes a while to free.
struct Leftover
{
    sornex::storage::StoredValue value;
};

// The entries that the workers hold while they keep them in the stored queue until their pages are
// done: each entry's text as stored, with the number of workers that hold an entry of that text.
using InHand = std::unordered_map<std::string, int>;

// A queue entry as the store holds it: {"url", "source_kwd", "depth"}, made with alloc.
rapidjson::Value queue_record(std::string_view url, std::string_view source_kwd, int64_t depth,
                              rapidjson::Document::AllocatorType& alloc);

class WindowStore final : public TaskStore
{
public:
    // The queue takes no more entries once it holds this many.
    static constexpr std::size_t queue_cap = 2000;

    // Who runs the task: the window (an entry leaves the stored queue when it is taken, and the
    // store keeps no record of the task's settings) or the command-line harvester (an entry leaves
    // the queue only when its page is done, so that a failed write or a killed process loses no
    // page, findings are announced once stored, and the task's settings are kept beside it).
    enum class Host
    {
        Window,
        Harvester,
    };

    explicit WindowStore(std::string store, Host host = Host::Window);
    const std::string& store() const { return m_store; }

    // ---- The task store. Writes that fail are traced by the store; a StoreError says why, and a
    // sornex::Error that is no StoreError means the file could not even be opened.
    Kind kind() const override { return Kind::Window; }
    Steps steps() const override { return Steps::Serialized; }
    // Throws StoreError when the stored queue cannot be read (a file that is not a data store, a
    // lock held past the wait, a damaged value).
    std::size_t queue_length() const override;
    std::size_t seed(const std::vector<QueueEntry>& entries) override;
    void clear_findings() override;
    void clear_queue() override;
    std::size_t findings_count() const override;
    void for_each_finding(const std::function<void(const StoredFinding&)>& f) const override;
    void read_findings(const std::function<void(std::size_t count)>& count,
                       const std::function<void(const StoredFinding&)>& f) const override;
    // The harvester's record; a record whose pattern is no longer the window's saved one belongs
    // to a task that the window has ended since, and counts as none.
    std::optional<TaskSettings> task_settings() const override;
    void set_task_settings(const TaskSettings& settings) override;
    TakeStatus take(Taken& taken, std::string& failure) override;
    Finished finish(const Taken& taken, const Page& page, int64_t depth_limit,
                    const std::function<bool(const std::string&)>& accept,
                    const std::function<void(const std::string&)>& added) override;
    void release(const Taken& taken) override;

    // The stored findings in stored order (none when they cannot be read).
    StoredFindings findings() const;

    // ---- The steps themselves, one read-modify-write each (the caller holds the workers' mutex).

    struct Take
    {
        enum Status
        {
            Empty,     // the queue holds no entry (or cannot be read)
            Taken,     // the first entry was taken and the rest stored
            NotStored, // the rest could not be stored, so nothing was taken
        };
        Status status = Empty;
        std::size_t queue_count = 0; // entries in the queue before the take, the taken one included
        rapidjson::Document head;    // the taken entry as stored
        std::string written;         // take_available: the entry's text as stored

        // The taken entry; throws sornex::Error when it lacks a member or has one of the wrong type.
        QueueEntry entry() const;
    };
    Take take_next(Leftover& leftover) const;

    // Stores each finding that `accept` lets through and that is not stored yet, with the page
    // `from` as where it was found, in the order of `findings`; calls added() for each one stored.
    // Writes nothing when none is stored, the stored text is already the writer's and one TEXT row
    // holds the key. Throws sornex::Error when the stored findings cannot be read (writing would
    // lose them). A write that fails sets *failure (when given) to the store's reason.
    void merge_findings(const QueueEntry& from, const std::vector<std::string>& findings,
                        const std::function<bool(const std::string&)>& accept,
                        const std::function<void(const std::string&)>& added, Leftover& leftover,
                        std::string* failure = nullptr) const;

    // Appends to the queue an entry one level below `from` for each link, in order, while the queue
    // holds fewer than queue_cap entries; none when `from` is at the depth limit. Returns whether
    // the queue grew; writes nothing when it did not (as merge_findings). Throws sornex::Error when
    // the stored queue cannot be read; a write that fails sets *failure.
    bool queue_links(const QueueEntry& from, const std::vector<std::string>& links, int64_t depth_limit,
                     Leftover& leftover, std::string* failure = nullptr) const;

    // ---- The same pass for the harvester, whose entries leave the stored queue only when their
    // pages are done; `in_hand` is what the workers hold.

    // The first stored entry that no worker holds, with `written` set; nothing is written. The
    // queue count leaves out the entries in hand.
    Take take_available(const InHand& in_hand, Leftover& leftover) const;
    // One write: the entry written as `written` leaves the queue, and the links join it as
    // queue_links adds them. False when the write failed (*failure says why); the entry then stays.
    // Throws sornex::Error when the stored queue cannot be read.
    bool finish_entry(const std::string& written, const QueueEntry& from, const std::vector<std::string>& links,
                      int64_t depth_limit, const InHand& in_hand, Leftover& leftover, std::string* failure = nullptr,
                      bool* grew = nullptr) const;
    // The number of entries in hand.
    static std::size_t held(const InHand& in_hand);

private:
    void put_down(const std::string& written);
    // Stores value under key; throws StoreError with the store's reason when it could not.
    void write(const char* key, const rapidjson::Value& value) const;

    std::string m_store;
    Host m_host;
    // The harvester's entries in hand; under the workers' mutex, as every step.
    InHand m_in_hand;
};

} // namespace crawl
