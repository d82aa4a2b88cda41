#include "crawl/notices.h"

#include <atomic>

namespace {
std::atomic<unsigned> handoff{0};
} // namespace

void register_crawl_notice_types()
{
    qRegisterMetaType<ProcessNotice>("ProcessNotice");
    qRegisterMetaType<FindingNotice>("FindingNotice");
    qRegisterMetaType<FailureNotice>("FailureNotice");
}

void notice_sent()
{
    handoff.fetch_add(1, std::memory_order_release);
}

void notice_taken()
{
    (void)handoff.load(std::memory_order_acquire);
}
