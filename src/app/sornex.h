#pragma once
// The program's start-up sequence; main() only calls this.

#include <cstddef>

int sornex_main(int argc, char** argv);

// Process-wide memory allocator settings made first thing at start-up (sornex_main does it; the
// benchmarks that build the window call it too).
void tune_allocator();

// While it lives, the next `bytes` of main-heap growth are asked for as transparent huge pages
// where the system gives them on request, and that much free heap is kept: filling a large table
// then faults once per 2 MB instead of once per 4 KB. Afterwards the usual trim threshold returns.
// Small sizes do nothing.
class HugeHeapGrowth {
public:
    explicit HugeHeapGrowth(std::size_t bytes);
    ~HugeHeapGrowth();
    HugeHeapGrowth(const HugeHeapGrowth&) = delete;
    HugeHeapGrowth& operator=(const HugeHeapGrowth&) = delete;

private:
    bool m_active = false;
};
