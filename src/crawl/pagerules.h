#pragma once
// The rules seam of the crawl core: how a worker turns a queue entry into a page's findings and
// links. One module per kind of task: crawl/windowrules (the window's: links lower-cased and made
// absolute, UTF-8 pages only, each worker skipping the addresses it took up before) and
// crawl/webrules (a web task's: links and pages as browsers read them). A worker makes its rules
// when it starts and keeps them for its run (their connection cache, the compiled pattern).

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "crawl/taskstore.h"
#include "utils/base/trace.h"

namespace crawl {

struct WorkerSettings;

// A page that failed, with the addresses requested for it before it did (a web task records them
// as fetched).
class PageFailure : public sornex::Error
{
public:
    PageFailure(const std::string& what, std::vector<std::string> requested)
        : sornex::Error(what), fetched(std::move(requested))
    {}
    std::vector<std::string> fetched;
};

class PageRules
{
public:
    virtual ~PageRules() = default;

    // Whether this worker passes over the entry without fetching it (the window's rule: an address
    // it took up before, letter case ignored; the line that says so is written here).
    virtual bool skip(const QueueEntry& entry) = 0;
    // Fetches the entry's page and makes its findings and links. Throws sornex::Error (with a
    // one-line reason) when the page fails.
    virtual TaskStore::Page fetch(const QueueEntry& entry) = 0;
};

// Makes the rules of one worker's run for a task's settings and store.
using RulesFactory = std::function<std::unique_ptr<PageRules>(const WorkerSettings&, const TaskStore&)>;

} // namespace crawl
