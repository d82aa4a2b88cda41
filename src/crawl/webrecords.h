#pragma once
// What a web task's stores take and give, the same for each of them (crawl/webfilestore on one
// machine, crawl/pgtaskstore in PostgreSQL) and for the adapter that puts either behind the store
// seam (crawl/webtaskstore): an entry of the queue, an entry in hand, a page's effects, a stored
// finding, the outcome of a page. A store includes this header, never another store's.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace crawl {

// One address waiting to be fetched.
struct WebEntry
{
    std::string url;        // absolute, normalised (sornex::net::normalise): the identity of a page
    std::string source_kwd; // the keyword line whose search led here; empty for typed addresses
    int64_t depth = 1;      // 1 for the seeds; shortest known link distance from a seed
};

// An entry a worker holds while it works on the page.
struct WebTaken
{
    WebEntry entry;
    int64_t id = 0;          // the store's own row id
    int64_t token = 0;       // the store's proof of holding it: a finish or release of an older take is void
    std::size_t waiting = 0; // entries waiting when it was taken, this one included (for progress)
};

// What a page gave.
struct WebPage
{
    std::vector<std::string> fetched;  // every address requested for it, in order (the entry's, then each hop)
    std::vector<std::string> findings; // matches already accepted by the black/white lists, page order, no repeats
    std::vector<std::string> links;    // normalised absolute http(s) addresses, page order, no repeats
};

struct WebFinding
{
    std::string data, url, kwd;
    int64_t depth = 0;
};

struct WebFinished
{
    bool current = true;                   // false: the entry was no longer held (cleared, released): nothing changed
    std::vector<std::string> new_findings; // the page's findings that were new to the task, in page order
    std::size_t queued = 0;                // links that joined the queue (or moved up to a shorter depth)
    // Not empty: the store could not hold the page's data (why: an address or a finding that the
    // database refuses); the entry was finished as a failed page, without findings and links.
    std::string refused;
};

} // namespace crawl
