#include "app/sornex.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <vector>

#include <malloc.h>
#include <sys/mman.h>

#include <QApplication>
#include <QFont>

#include "app/appstore.h"
#include "app/checkthread.h"
#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/siteinfocheckthread.h"
#include "app/themes.h"
#include "utils/base/pathfunc.h"
#include "utils/base/trace.h"

namespace {

// Blocks up to this size come from the heap instead of a mapping of their own (glibc's upper limit).
constexpr std::size_t kMmapThreshold = 32 * 1024 * 1024;
// Free heap kept in the process instead of being handed back to the system.
constexpr std::size_t kTrimThreshold = 64 * 1024 * 1024;

// A program installed as plain files keeps its images beside the executable.
std::string resource_folder()
{
    return pathfunc::get_modulepath();
}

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

bool threads_still_running(const MyMainForm& window)
{
    if (window.siteinfocheckthread && window.siteinfocheckthread->isRunning())
        return true;
    return std::any_of(window.checkthreads.begin(), window.checkthreads.end(),
                       [](const CheckThread* t) { return t->isRunning(); });
}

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

int sornex_main(int argc, char** argv)
{
    tune_allocator();
    std::unique_ptr<QApplication> app;
    std::unique_ptr<MyMainForm> window;
    try {
        const std::string folder = resource_folder();
        sornex::print_line("working folder:" + folder);
        std::filesystem::current_path(folder);
        sornex::print_line("g_cfg file:" + sornex::g_cfg.toStdString());
        sornex::print_line("l_cfg file:" + sornex::l_cfg.toStdString());

        app = std::make_unique<QApplication>(argc, argv);
        apply_theme(*app, appstore::config_get_text(QStringLiteral("theme"), sornex::default_theme));
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QApplication::setFont(QFont(QStringLiteral("Cambria"), 11));

        window = std::make_unique<MyMainForm>();
        window->show();
    } catch (const std::exception& e) {
        sornex::print_line(sornex::format("main function error: {}", std::string(e.what())));
        return 1;
    }

    const int rc = QApplication::exec();

    // Workers in the middle of a page, or a version check waiting on a silent server, are not
    // waited for: the stored queue stays as the workers last committed it and resumes next time.
    if (threads_still_running(*window)) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    window.reset();
    app.reset();
    return rc;
}
