// Speed of the links of a page for the web task: find_links (the scan alone) and page_links (the
// scan, resolution against the page and its base, repeats dropped) on the crawl benchmark's
// generated site (bench/gensite.py, 2,000 pages of about 20 KB), on every *.html below a folder
// given with --corpus (for example a documentation set that a Debian package installs), and on
// three pages made to find a scan that slows down: 100,000 links on one line, a 10 MB script
// full of comment openers and fake tags, and 100,000 values full of character references.
//
//   bench_htmllinks [--repeat N] [--corpus FOLDER]...
//
// Prints one line per measurement: name, pages, MB, CPU seconds (median of N runs), MB/s and
// pages/s by CPU time, and the links found.

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "utils/html/htmllinks.h"

namespace {

namespace fs = std::filesystem;

struct Page
{
    std::string url;
    std::string html;
};

double cpu_seconds()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Every *.html below folder, as pages of site + its relative path, in a fixed order.
std::vector<Page> read_pages(const std::string& folder, const std::string& site)
{
    std::vector<Page> pages;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file() || entry.path().extension() != ".html")
            continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        pages.push_back({site + "/" + fs::relative(entry.path(), folder).generic_string(), text.str()});
    }
    std::sort(pages.begin(), pages.end(), [](const Page& a, const Page& b) { return a.url < b.url; });
    return pages;
}

// The median CPU time of `repeat` runs of f over all pages; count receives what f counted.
template <typename F> double median(int repeat, const std::vector<Page>& pages, std::size_t& count, F&& f)
{
    std::vector<double> runs;
    for (int r = 0; r < repeat; ++r) {
        count = 0;
        const double c0 = cpu_seconds();
        for (const Page& p : pages)
            count += f(p);
        runs.push_back(cpu_seconds() - c0);
    }
    std::sort(runs.begin(), runs.end());
    return runs[runs.size() / 2];
}

void measure(const std::string& name, const std::vector<Page>& pages, int repeat)
{
    std::size_t bytes = 0;
    for (const Page& p : pages)
        bytes += p.html.size();
    const double mb = double(bytes) / 1e6;
    std::size_t found = 0;
    const double scan =
        median(repeat, pages, found, [](const Page& p) { return sornex::html::find_links(p.html).links.size(); });
    std::size_t followed = 0;
    const double full =
        median(repeat, pages, followed, [](const Page& p) { return sornex::html::page_links(p.html, p.url).size(); });
    for (const auto& [what, seconds, links] :
         {std::make_tuple("find_links", scan, found), std::make_tuple("page_links", full, followed)}) {
        const double s = std::max(seconds, 1e-4); // getrusage counts in small steps
        std::printf("%-34s %-10s %6zu pages %7.1f MB  cpu %7.3f s %8.1f MB/s %9.0f pages/s  %zu links\n", name.c_str(),
                    what, pages.size(), mb, seconds, mb / s, double(pages.size()) / s, links);
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    int repeat = 5;
    std::vector<std::string> corpora;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        if (option == "--repeat") {
            repeat = std::max(1, std::atoi(argv[i + 1]));
        } else if (option == "--corpus") {
            corpora.push_back(argv[i + 1]);
        } else {
            std::fprintf(stderr, "usage: bench_htmllinks [--repeat N] [--corpus FOLDER]...\n");
            return 2;
        }
    }

    char dir[] = "/tmp/sornex-bench-XXXXXX";
    if (!::mkdtemp(dir)) {
        std::perror("mkdtemp");
        return 1;
    }
    const std::string site = "http://127.0.0.1:8080";
    const std::string command =
        "/usr/bin/python3 " SORNEX_SOURCE_DIR "/bench/gensite.py " + std::string(dir) + " " + site + " 2000 >/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::fprintf(stderr, "gensite.py failed\n");
        return 1;
    }
    measure("generated site (gensite.py)", read_pages(dir, site), repeat);
    fs::remove_all(dir);

    for (const std::string& folder : corpora)
        measure(folder, read_pages(folder, "http://docs.example"), repeat);

    std::string one_line;
    for (int i = 0; i < 100000; ++i)
        one_line += "<a href=\"/p/" + std::to_string(i) + "\">x</a> ";
    std::string script = "<script>";
    while (script.size() < 10000000)
        script += "if (a<!--b) { w('<a href=x>'); } <!-- <script> --> </scrip </script x";
    script += "</script><a href=\"after\">";
    std::string references;
    for (int i = 0; i < 100000; ++i)
        references += "<a href='?a=" + std::to_string(i) + "&amp;b=&#x41;&#66;&lt&notin;&notit;&copy=1&Abreve;'>";
    measure("100,000 links on one line", {{site + "/one", one_line}}, repeat);
    measure("10 MB script of comment openers", {{site + "/script", script}}, repeat);
    measure("100,000 values with references", {{site + "/refs", references}}, repeat);
    return 0;
}
