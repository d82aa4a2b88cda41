#pragma once
// Memory allocator settings for the programs' start-up. Every store access decodes and re-encodes a
// whole value (hundreds of KB during a task) and SQLite builds a fresh page cache for every
// connection; the allocator's defaults would map and unmap that memory again on every access.
// Both programs call tune_allocator() first thing; the window sizes a HugeHeapGrowth by the
// findings it is about to list.

#include <cstddef>

// Process-wide allocator settings; call once, before any thread starts.
void tune_allocator();

// While it lives, the next `bytes` of main-heap growth are asked for as transparent huge pages
// where the system gives them on request, and that much free heap is kept: filling a large table
// then faults once per 2 MB instead of once per 4 KB. Afterwards the usual trim threshold returns.
// Small sizes do nothing.
class HugeHeapGrowth
{
public:
    explicit HugeHeapGrowth(std::size_t bytes);
    ~HugeHeapGrowth();
    HugeHeapGrowth(const HugeHeapGrowth&) = delete;
    HugeHeapGrowth& operator=(const HugeHeapGrowth&) = delete;

private:
    bool m_active = false;
};
