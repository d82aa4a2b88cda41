#pragma once
// The workload that the two web store benchmarks (bench_webfilestore, bench_pgtaskstore) share, so
// that their figures compare: the sites, the sizes of the large task, and the page a worker hands
// over (10 findings of which 3 are new, 50 links of which 10 are new, a redirect hop on every
// other page).

#include <cstdint>
#include <string>

#include "crawl/webfilestore.h"

namespace webstorebench {

constexpr int kHosts = 1000;
constexpr int64_t kDepthLimit = 1000000; // links are always followed
constexpr int kBigFindings = 1000000;
constexpr int kBigFetched = 1000000;
constexpr int kBigQueue = 100000;

// The mail boxes that every page of a site shows.
inline const char* const kBoxes[] = {"info", "sales", "press", "jobs", "support", "billing", "privacy"};

inline std::string host(int h)
{
    return "https://www.site" + std::to_string(h) + "-example.com";
}
inline std::string mail_host(int h)
{
    return "site" + std::to_string(h) + "-example.com";
}

// A page of a site as a worker would hand it over; n numbers the page within the program's run.
inline crawl::WebPage page_for(const crawl::WebTaken& taken, uint64_t n)
{
    const int h = static_cast<int>(n % kHosts);
    const std::string site = host(h);
    const std::string tag = std::to_string(n);
    crawl::WebPage page;
    page.fetched.push_back(taken.entry.url);
    if (n % 2)
        page.fetched.push_back(site + "/landing/" + tag);
    for (int k = 0; k < 3; ++k)
        page.findings.push_back("contact" + tag + "-" + std::to_string(k) + "@" + mail_host(h));
    for (const char* box : kBoxes)
        page.findings.push_back(box + ("@" + mail_host(h)));
    for (int k = 0; k < 40; ++k)
        page.links.push_back(site + "/category/section-" + std::to_string(k) + "/index.html");
    for (int k = 0; k < 10; ++k)
        page.links.push_back(site + "/item/" + tag + "-" + std::to_string(k) + "?ref=list&page=2");
    return page;
}

} // namespace webstorebench
