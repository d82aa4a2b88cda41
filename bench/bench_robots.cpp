// The robots.txt matcher on the case that made a quadratic matcher stall every worker: a rule
// "/*aaa...ab" against a path "/aaa...a" twice as long, which has no match and, tried from every
// place, costs rule times path. Timed through RobotsRules (the rule read from a robots.txt, the
// path put in its compared form, then matched) at four sizes that double: time that doubles with
// them is linear.
//
//   bench_robots [Google Benchmark flags]

#include <string>

#include <benchmark/benchmark.h>

#include "crawl/politeness.h"

namespace {

void worst_case(benchmark::State& state)
{
    const auto rule_length = static_cast<std::size_t>(state.range(0));
    const std::string robots = "User-agent: *\nDisallow: /*" + std::string(rule_length, 'a') + "b\n";
    const std::string path = "/" + std::string(2 * rule_length, 'a');
    const crawl::RobotsRules rules = crawl::RobotsRules::parse(robots, "sornexbot");
    for (auto _ : state)
        benchmark::DoNotOptimize(rules.allowed(path));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * int64_t(rule_length * 3));
    state.counters["rule_kb"] = double(rule_length) / 1000.0;
    state.counters["path_kb"] = double(2 * rule_length) / 1000.0;
}
BENCHMARK(worst_case)->Arg(18750)->Arg(37500)->Arg(75000)->Arg(150000)->Unit(benchmark::kMillisecond);

// Many ordinary rules against an ordinary path: the common case stays cheap.
void many_rules(benchmark::State& state)
{
    std::string robots = "User-agent: *\n";
    for (int i = 0; i < state.range(0); ++i)
        robots += "Disallow: /section" + std::to_string(i) + "/*.php$\n";
    const crawl::RobotsRules rules = crawl::RobotsRules::parse(robots, "sornexbot");
    const std::string path = "/section77/articles/2026/12/a-long-title-of-an-article.html?page=2";
    for (auto _ : state)
        benchmark::DoNotOptimize(rules.allowed(path));
}
BENCHMARK(many_rules)->Arg(100)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

BENCHMARK_MAIN();
