#pragma once
// The one way a host opens a task: from what the user names (a store file, or a PostgreSQL
// connection string) and the kind of task asked for, the store that holds it and the rules its
// pages run by. The only place of the crawl core that names a store class; the window and the
// harvester know tasks, not stores.

#include <chrono>
#include <memory>
#include <string>

#include "crawl/pagerules.h"
#include "crawl/taskstore.h"
#include "utils/base/trace.h"

namespace crawl {

struct TaskOpening
{
    // A file path, or a PostgreSQL connection string (a postgresql:// URI).
    std::string name;
    // A web task is asked for; a PostgreSQL store holds one always.
    bool web = false;
    // The file exists (a file that does not is created by the store's first write). A window
    // task is refused a store that holds a web task.
    bool exists = false;
    // Who opens a window task's store: the window, or a harvester (which keeps its entries
    // queued until their pages are done).
    bool for_window = false;
    // PostgreSQL: the schema of the task, and how long a taken entry stays the taker's.
    std::string schema = "sornex";
    std::chrono::milliseconds lease{std::chrono::seconds(60)};
};

struct OpenedTask
{
    std::unique_ptr<TaskStore> store;
    RulesFactory rules;
    // What the store adds when harvesters share the task; null otherwise.
    SharedTask* shared = nullptr;
    // The store's name for messages (a connection string without its passwords).
    std::string shown;
};

// Why a task could not be opened, in one line that names the store.
class TaskOpenError : public sornex::Error
{
public:
    enum class Kind
    {
        Refused,     // the store holds something else, or cannot hold this task: nothing changed
        Unreachable, // the store could not be reached or is in use by another process
    };
    TaskOpenError(Kind kind, const std::string& what) : sornex::Error(what), kind(kind) {}
    Kind kind;
};

// Whether name names a store that several processes share (a PostgreSQL connection string).
bool is_shared_store_name(const std::string& name);

// Throws TaskOpenError.
OpenedTask open_task(const TaskOpening& opening);

} // namespace crawl
