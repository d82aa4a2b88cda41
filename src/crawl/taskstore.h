#pragma once
// The crawl task's state in the data store: the queue (a list of entries waiting to be fetched)
// and the findings (each finding's text with the page, keyword and depth where it was first seen).
// This module alone knows the keys and the shape of their records. The hosts use the operations
// between tasks; the workers use the three steps of a pass, each one read of one value and, when
// the step changes it, one write of the whole value, while they hold their shared mutex.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <rapidjson/document.h>

#include <QString>

#include "utils/storage/sqlite3help.h"

namespace crawl {

// One address waiting to be fetched.
struct QueueEntry
{
    std::string url;
    std::string source_kwd; // the keyword line whose search led here; empty for typed addresses
    int64_t depth = 0;      // 1 for the seeds, one more for each link followed
};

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
    friend class TaskStore;
    static std::string_view text_of(const rapidjson::Value& record, const char* name);
    static int64_t depth_of(const rapidjson::Value& record);

    rapidjson::Document m_doc;
};

// What a worker's step has read from the store, handed back so that the worker frees it after
// releasing the mutex: a long queue or findings value takes a while to free.
struct Leftover
{
    sqlite3help::StoredValue value;
};

// The entries that the workers hold while they keep them in the stored queue until their pages are
// done: each entry's text as stored, with the number of workers that hold an entry of that text.
using InHand = std::unordered_map<std::string, int>;

class ValueUpdate;

class TaskStore final
{
public:
    // The queue takes no more entries once it holds this many.
    static constexpr std::size_t queue_cap = 2000;

    explicit TaskStore(std::string store);
    const std::string& store() const { return m_store; }

    // ---- Between tasks, while no worker runs.

    // Entries waiting in the stored queue (0 when it cannot be read).
    std::size_t queue_length() const;
    // The same for a host that must not take a store that cannot be read (a file that is not a data
    // store, a lock held past the wait, a damaged value) for one without a task: throws
    // sornex::Error saying why.
    std::size_t checked_queue_length() const;
    // Whether a task was cut off: the stored queue holds an entry.
    bool unfinished() const { return queue_length() > 0; }
    // Stores the first entries of a task for a keyword box's text (an address line as typed, every
    // other line once per search-engine template), also when there are none; returns their number,
    // or nothing when the store could not be written (the store has traced why). Throws
    // sornex::Error when the store cannot be opened.
    // *failure (when given) says why a write failed.
    std::optional<std::size_t> seed(const QString& keywords, const QString& search_engines,
                                    std::string* failure = nullptr) const;
    // Empties the stored findings, or the stored queue; false when the store could not be written
    // (traced by the store; *failure says why). Throw sornex::Error when the store cannot be opened.
    bool clear_findings(std::string* failure = nullptr) const;
    bool clear_queue(std::string* failure = nullptr) const;
    // The stored findings (none when they cannot be read).
    StoredFindings findings() const;

    // ---- The steps of a worker's pass; the caller holds the workers' mutex.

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
    // Writes nothing when none is stored and the stored text is already the writer's. Throws
    // sornex::Error when the stored findings cannot be read (writing would lose them). A write that
    // fails sets *failure (when given) to the store's reason.
    void merge_findings(const QueueEntry& from, const std::vector<std::string>& findings,
                        const std::function<bool(const std::string&)>& accept,
                        const std::function<void(const std::string&)>& added, Leftover& leftover,
                        std::string* failure = nullptr) const;

    // Appends to the queue an entry one level below `from` for each link, in order, while the queue
    // holds fewer than queue_cap entries; none when `from` is at the depth limit. Returns whether
    // the queue grew; writes nothing when it did not and the stored text is already the writer's.
    // Throws sornex::Error when the stored queue cannot be read; a write that fails sets *failure.
    bool queue_links(const QueueEntry& from, const std::vector<std::string>& links, int64_t depth_limit,
                     Leftover& leftover, std::string* failure = nullptr) const;

    // ---- The same pass for a host whose entries leave the stored queue only when their pages are
    // done, so that nothing is lost when a write fails or the process dies in the middle of a page.
    // The caller holds the workers' mutex and keeps `in_hand`.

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
    static bool append_links(ValueUpdate& update, const QueueEntry& from, const std::vector<std::string>& links,
                             int64_t depth_limit, std::size_t removed);

    std::string m_store;
};

} // namespace crawl
