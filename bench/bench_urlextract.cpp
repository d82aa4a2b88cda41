// Speed of the extraction step (findings of the e-mail pattern and the page's links) on generated
// HTML pages of 1 MB and 20 MB, beside `grep -oP` with the same pattern on the same file, and the
// link scan on a page with 100,000 links on one line (no line feeds to stop a quadratic scan).
//
//   bench_urlextract [--repeat N] [--json FILE]
//
// Prints one line per measurement: name, size, CPU seconds (median of N runs), MB/s by CPU time,
// and the wall-clock seconds of the median run. It also checks that grep and the findings step see
// exactly the same matches, in the same order (before the findings step drops repeats). With
// --json, the figures of the two page sizes are written to FILE as well. CPU time is what the comparison uses: on a
// shared machine the wall clock also counts the time other processes had the processor.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "utils/extract/regexpattern.h"
#include "utils/extract/urlextract.h"
#include "utils/text/utf8text.h"

namespace {

const char* const email_regex = R"([a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+)";

// A page of about `bytes` bytes: paragraphs of words with e-mail addresses, links of every kind
// (absolute, scheme-relative, root-relative, relative, fragments, mail links), some non-ASCII text.
std::string make_page(std::size_t bytes, bool line_feeds, unsigned seed)
{
    static const char* words[] = {"data",        "harvest", "contact",     "the",          "of",
                                  "and",         "price",   "caf\xc3\xa9", "na\xc3\xafve", "\xe6\x9d\xb1\xe4\xba\xac",
                                  "information", "page",    "service"};
    std::mt19937 gen(seed);
    std::string page = "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Generated</title></head><body>";
    page.reserve(bytes + 1024);
    const char* nl = line_feeds ? "\n" : "";
    int n = 0;
    while (page.size() < bytes) {
        ++n;
        page += "<p class=\"item\">";
        for (int w = 0; w < 12; ++w) {
            page += words[gen() % (sizeof words / sizeof words[0])];
            page += ' ';
        }
        if (n % 3 == 0)
            page += "Write to user" + std::to_string(gen() % 5000) + "@example" + std::to_string(n % 97) + ".com ";
        page += "</p>";
        page += nl;
        switch (n % 6) {
        case 0:
            page += "<a href=\"https://site" + std::to_string(gen() % 20000) + ".example/Path/" + std::to_string(n) +
                    "\">x</a>";
            break;
        case 1:
            page += "<a href='//cdn.example.net/lib/" + std::to_string(n % 3000) + "/'>y</a>";
            break;
        case 2:
            page += "<a href=\"/section/" + std::to_string(n % 10000) + "/\">z</a>";
            break;
        case 3:
            page += "<a href=\"relative/page" + std::to_string(n) + ".html\">r</a>";
            break;
        case 4:
            page += "<a href=\"#top\">t</a><img src=\"/img/logo@2x.png\">";
            break;
        default:
            page += "<a href=\"mailto:info" + std::to_string(n % 100) + "@example.org\">m</a>";
            break;
        }
        page += nl;
    }
    page += "</body></html>\n";
    return page;
}

struct Timing
{
    double cpu = 1e100;
    double wall = 0;
};

double cpu_seconds(int who)
{
    rusage u{};
    ::getrusage(who, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Median of `repeat` runs by CPU time; children=true counts the CPU time of child processes
// (grep and its shell) instead of this process's own.
template <typename F> Timing best(int repeat, F&& f, bool children = false)
{
    std::vector<Timing> runs;
    const int who = children ? RUSAGE_CHILDREN : RUSAGE_SELF;
    for (int i = 0; i < repeat; ++i) {
        const double c0 = cpu_seconds(who);
        const auto w0 = std::chrono::steady_clock::now();
        f();
        const auto w1 = std::chrono::steady_clock::now();
        runs.push_back({cpu_seconds(who) - c0, std::chrono::duration<double>(w1 - w0).count()});
    }
    std::sort(runs.begin(), runs.end(), [](const Timing& a, const Timing& b) { return a.cpu < b.cpu; });
    return runs[runs.size() / 2];
}

double mb_per_s(std::size_t bytes, const Timing& t)
{
    return double(bytes) / 1e6 / std::max(t.cpu, 1e-4);
}

void report(const std::string& name, std::size_t bytes, const Timing& t, const std::string& note = std::string())
{
    const double mb = double(bytes) / 1e6;
    const double cpu = std::max(t.cpu, 1e-4); // getrusage counts in small steps
    std::printf("%-36s %6.1f MB  cpu %8.4f s %8.1f MB/s  wall %8.4f s  %s\n", name.c_str(), mb, t.cpu, mb / cpu, t.wall,
                note.c_str());
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int repeat = 3;
    std::string json_path;
    for (int i = 1; i + 1 < argc; ++i) {
        if (std::string(argv[i]) == "--repeat")
            repeat = std::max(1, std::atoi(argv[i + 1]));
        else if (std::string(argv[i]) == "--json")
            json_path = argv[i + 1];
    }
    std::map<std::size_t, std::string> json_parts;
    const sornex::extract::RegexPattern email(email_regex);
    char dir[] = "/tmp/sornex-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }

    for (std::size_t mb : {std::size_t(1), std::size_t(20)}) {
        const std::string page = make_page(mb * 1000 * 1000, true, unsigned(mb));
        const std::string file = std::string(dir) + "/page" + std::to_string(mb) + ".html";
        std::ofstream(file, std::ios::binary) << page;

        // extract_data checks the body for UTF-8 while it arrives and then runs this step on the
        // checked text; the check is measured on its own below.
        const auto valid = sornex::extract::RegexPattern::Utf8::Valid;
        sornex::extract::ExtractResult r;
        const Timing all =
            best(repeat, [&] { r = sornex::extract::extract_from_text(page, email, "example.com", valid); });
        std::size_t findings_count = 0;
        const Timing findings =
            best(repeat, [&] { findings_count = sornex::extract::find_findings(page, email, valid).size(); });
        std::size_t links_count = 0;
        const Timing links =
            best(repeat, [&] { links_count = sornex::extract::find_links(page, "example.com").size(); });
        bool ok = false;
        const Timing check = best(repeat, [&] {
            sornex::text::Validator v;
            ok = v.feed(page.data(), page.size()) && v.complete();
        });
        std::size_t raw_links = 0;
        const Timing scan = best(repeat, [&] { raw_links = sornex::extract::detail::href_values(page).size(); });

        const std::string name = std::to_string(mb) + " MB";
        report("extraction step, " + name, page.size(), all,
               std::to_string(r.first.size()) + " findings, " + std::to_string(r.second.size()) + " links");
        report("  findings (e-mail), " + name, page.size(), findings, std::to_string(findings_count) + " findings");
        report("  links, " + name, page.size(), links, std::to_string(links_count) + " links");
        report("  href scan only, " + name, page.size(), scan, std::to_string(raw_links) + " href values");
        report("UTF-8 check (during download), " + name, page.size(), check, ok ? "valid" : "INVALID");
        if (mb == 1) {
            std::size_t slow_count = 0;
            const Timing slow =
                best(1, [&] { slow_count = sornex::extract::detail::href_values_by_pattern(page).size(); });
            report("  href by literal pattern, 1 MB", page.size(), slow, std::to_string(slow_count) + " href values");
        }
        // grep with the same pattern on the same file, its matches written to a file (GNU grep
        // stops at the first match when its output is /dev/null).
        const std::string out = file + ".grep";
        const std::string cmd = "LC_ALL=C.UTF-8 grep -oP '" + std::string(email_regex) + "' " + file + " > " + out;
        const Timing grep = best(
            repeat,
            [&] {
                if (std::system(cmd.c_str()) != 0)
                    std::fprintf(stderr, "grep failed\n");
            },
            true);
        // grep prints each match on a line of its own; the pattern cannot match a line feed.
        const std::vector<std::string_view> ours = email.find_all(page);
        std::size_t grep_lines = 0;
        bool same = true;
        {
            std::ifstream in(out);
            std::string line;
            while (std::getline(in, line)) {
                same = same && grep_lines < ours.size() && ours[grep_lines] == line;
                ++grep_lines;
            }
        }
        same = same && grep_lines == ours.size();
        std::remove(out.c_str());
        report("grep -oP (same pattern), " + name, page.size(), grep,
               std::to_string(grep_lines) + " matches, ours " + std::to_string(ours.size()) +
                   (same ? ", the same" : ", DIFFERENT"));
        json_parts[mb] =
            "\"" + std::to_string(mb) + "\": {\"bytes\": " + std::to_string(page.size()) +
            ", \"step_mb_s\": " + std::to_string(mb_per_s(page.size(), all)) +
            ", \"findings_mb_s\": " + std::to_string(mb_per_s(page.size(), findings)) +
            ", \"links_mb_s\": " + std::to_string(mb_per_s(page.size(), links)) +
            ", \"utf8_check_mb_s\": " + std::to_string(mb_per_s(page.size(), check)) +
            ", \"grep_mb_s\": " + std::to_string(mb_per_s(page.size(), grep)) +
            ", \"findings\": " + std::to_string(findings_count) + ", \"links\": " + std::to_string(links_count) +
            ", \"matches\": " + std::to_string(ours.size()) + ", \"grep_matches\": " + std::to_string(grep_lines) +
            ", \"grep_same\": \"" + (same ? "yes" : "no") + "\"}";
        std::remove(file.c_str());
    }

    // 100,000 links and no line feed at all, once well formed and once with every value's
    // closing quote missing: a scan that looked for the closing quote up to the end of the line
    // from every candidate would be quadratic here.
    for (bool broken : {false, true}) {
        std::string page;
        for (int i = 0; i < 100000; ++i)
            page += "<a href=\"/p/" + std::to_string(i) + (broken ? " class=x>" : "\">") + "x</a> ";
        std::size_t count = 0;
        const Timing t = best(repeat, [&] { count = sornex::extract::find_links(page, "example.com").size(); });
        report(broken ? "links, 100,000 unclosed, one line" : "links, 100,000 links on one line", page.size(), t,
               std::to_string(count) + " links");
    }
    ::rmdir(dir);
    if (!json_path.empty()) {
        std::ofstream json(json_path);
        json << "{" << json_parts[1] << ", " << json_parts[20] << ", \"runs\": " << repeat << "}\n";
    }
    return 0;
}
