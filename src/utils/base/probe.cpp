/*
 * Times crawl phases for an installed sink. The sink pointer lives in one atomic, and each Scope
 * captures it at construction and records its start. On destruction, the Scope reports the wall
 * time, plus thread processor time for Commit only, to that same sink.
 */
#include "utils/base/probe.h"

#include <atomic>

#include <time.h>

namespace sornex::probe {
namespace {

std::atomic<Sink*> g_sink{nullptr};

std::chrono::nanoseconds thread_cpu()
{
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

} // namespace

void install(Sink* sink)
{
    g_sink.store(sink, std::memory_order_release);
}

Sink* installed()
{
    return g_sink.load(std::memory_order_acquire);
}

// A Scope built while no sink is installed stays inert to its end.
Scope::Scope(Phase phase) : m_sink(g_sink.load(std::memory_order_relaxed)), m_phase(phase)
{
    if (!m_sink)
        return;
    if (m_phase == Phase::Commit)
        m_cpu_start = thread_cpu();
    m_start = std::chrono::steady_clock::now();
}

Scope::~Scope()
{
    if (!m_sink)
        return;
    const auto wall = std::chrono::steady_clock::now() - m_start;
    const auto cpu = m_phase == Phase::Commit ? thread_cpu() - m_cpu_start : std::chrono::nanoseconds(0);
    m_sink->add(m_phase, wall, cpu);
}

} // namespace sornex::probe
