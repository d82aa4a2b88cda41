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

// A page's fetch kept going by a worker, which the rules consult for every request of the page
// after the first (the first the worker decided on before it called fetch).
class RequestGate
{
public:
    virtual ~RequestGate() = default;

    enum class Hop
    {
        Go,
        Fetched, // the task fetched it already (or holds it in this page's chain): not again
        Refused, // the task's politeness keeps it out: the page ends there
        Stopped, // the worker is stopping: the page is put down, not done
    };
    // Before a redirect hop to url (an absolute address): whether it may be requested. A hop that
    // may go holds its host's slot until the next call or the end of the fetch.
    virtual Hop hop(const std::string& url) = 0;
    // Whether the worker is stopping: the transfer in progress is to be aborted.
    virtual bool stopped() const = 0;
};

// The fetch of a page was stopped because the worker is stopping: the entry stays queued.
class PageStopped : public sornex::Error
{
public:
    PageStopped() : sornex::Error("stopped") {}
};

class PageRules
{
public:
    virtual ~PageRules() = default;

    // Whether this worker passes over the entry without fetching it (the window's rule: an address
    // it took up before, letter case ignored; the line that says so is written here).
    virtual bool skip(const QueueEntry& entry) = 0;
    // Fetches the entry's page and makes its findings and links, asking the gate before every
    // redirect hop. Throws sornex::Error (with a one-line reason) when the page fails, PageStopped
    // when the gate stopped it.
    virtual TaskStore::Page fetch(const QueueEntry& entry, RequestGate& gate) = 0;
};

// Makes the rules of one worker's run for a task's settings and store.
using RulesFactory = std::function<std::unique_ptr<PageRules>(const WorkerSettings&, const TaskStore&)>;

} // namespace crawl
