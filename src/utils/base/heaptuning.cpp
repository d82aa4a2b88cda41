#include "utils/base/heaptuning.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

namespace {

// Blocks up to this size come from the heap instead of a mapping of their own (glibc's upper limit).
constexpr std::size_t kMmapThreshold = 32 * 1024 * 1024;
// Free heap kept in the process instead of being handed back to the system.
constexpr std::size_t kTrimThreshold = 64 * 1024 * 1024;

#if defined(M_TRIM_THRESHOLD) && defined(MADV_HUGEPAGE)
// Takes `bytes` from the top of the main heap, asks for that range as transparent huge pages and
// gives it back as free heap (kept while below the trim threshold), so that the next allocations
// there fault once per 2 MB.
void ask_huge_pages(std::size_t bytes)
{
    // Blocks below the mmap threshold come from the top of the main heap, end to end.
    constexpr std::size_t kBlock = kMmapThreshold - 2 * 1024 * 1024;
    constexpr std::uintptr_t kHuge = 2 * 1024 * 1024;
    std::vector<void*> blocks;
    std::uintptr_t low = UINTPTR_MAX;
    std::uintptr_t high = 0;
    for (std::size_t got = 0; got < bytes; got += kBlock) {
        void* block = std::malloc(kBlock);
        if (!block)
            break;
        blocks.push_back(block);
        const auto at = reinterpret_cast<std::uintptr_t>(block);
        low = std::min(low, at);
        high = std::max(high, at + kBlock);
    }
    const std::uintptr_t begin = (low + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = high & ~(kHuge - 1);
    // Only a hint: where it cannot be followed (huge pages off, a gap in the range) nothing changes.
    if (!blocks.empty() && end > begin)
        madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
    for (auto it = blocks.rbegin(); it != blocks.rend(); ++it)
        std::free(*it);
}
#endif

} // namespace

void tune_allocator()
{
#ifdef M_MMAP_THRESHOLD
    // Every store access decodes and re-encodes a whole key (hundreds of KB during a task) and
    // SQLite builds a fresh page cache for every connection. With glibc's defaults each of those
    // blocks is mapped anew or the freed heap top handed back to the system, so the next access
    // pays a page fault for every 4 KB it touches again. Keeping blocks up to 32 MB on the heap
    // and up to 64 MB of free heap in the process lets the workers reuse the same memory.
    mallopt(M_MMAP_THRESHOLD, static_cast<int>(kMmapThreshold));
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
#endif
#if defined(M_TRIM_THRESHOLD) && defined(MADV_HUGEPAGE)
    // The stored findings are read and decoded before the window knows how many rows it will
    // need: the first 60 MB of heap are asked for as huge pages as well.
    ask_huge_pages(kTrimThreshold - 4 * 1024 * 1024);
#endif
}

HugeHeapGrowth::HugeHeapGrowth(std::size_t bytes)
{
#if defined(M_TRIM_THRESHOLD) && defined(MADV_HUGEPAGE)
    constexpr std::size_t kMinimum = 16 * 1024 * 1024;
    constexpr std::size_t kMaximum = 1024 * 1024 * 1024;
    if (bytes < kMinimum)
        return;
    bytes = std::min(bytes, kMaximum);
    // Freed blocks must stay as free heap until the table has been filled from them.
    mallopt(M_TRIM_THRESHOLD, static_cast<int>(bytes + kTrimThreshold));
    m_active = true;

    ask_huge_pages(bytes);
#else
    (void)bytes;
#endif
}

HugeHeapGrowth::~HugeHeapGrowth()
{
#ifdef M_TRIM_THRESHOLD
    if (m_active)
        mallopt(M_TRIM_THRESHOLD, static_cast<int>(kTrimThreshold));
#endif
}
