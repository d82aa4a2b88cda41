#pragma once
// Where the crawl's time goes, for the benchmarks. The store and the workers mark their phases with
// a Scope; the shipped programs install no sink, so a Scope costs one load of a null pointer and
// measures nothing. A benchmark installs its sink once, before any thread starts, and keeps it
// alive until every thread has ended.

#include <chrono>

namespace sornex::probe {

enum class Phase
{
    StoreRead, // opening the store, the select and closing (a value's text, not decoded)
    Decode,    // a stored text to values
    Encode,    // a whole value to text
    TextEdit,  // a new text made from the old one by editing its ends
    Lookup,    // a page's findings looked up in the stored findings
    Commit,    // opening the store, the committed write of one value and closing
};

class Sink
{
public:
    virtual ~Sink() = default;
    // Called on the thread that did the work, right after it. cpu is that thread's processor time
    // in the phase, measured for Commit only (zero otherwise).
    virtual void add(Phase phase, std::chrono::nanoseconds wall, std::chrono::nanoseconds cpu) = 0;
};

void install(Sink* sink);
Sink* installed();

class Scope
{
public:
    explicit Scope(Phase phase);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    Sink* m_sink;
    Phase m_phase;
    std::chrono::steady_clock::time_point m_start;
    std::chrono::nanoseconds m_cpu_start{0};
};

} // namespace sornex::probe
