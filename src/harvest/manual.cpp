// The harvester's option table and prose, and the two renderers: --help for a terminal of 80
// columns, and the manual page in roff. Read by the options module (parser and --help) and by the
// build's manual-page writer. The figures stated (depth, black list, workers, page limits, the
// ready patterns) come from the code that decides them, so that text and program cannot drift
// apart.

#include "harvest/manual.h"

#include <algorithm>

#include "crawl/defaults.h"
#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "crawl/version.h"
#include "harvest/progress.h"
#include "utils/net/pagefetch.h"

namespace harvest {
namespace {

constexpr int kWidth = 80;
// Where the options' descriptions begin.
constexpr int kOptionColumn = 25;
// An item's term wider than this puts its description on the next line.
constexpr int kMaxTermWidth = 14;
// The window ends a task after its workers have waited this long for work (crawl/checkthread).
constexpr int kWindowIdleSeconds = crawl::window_idle_seconds;

struct Section
{
    QString title; // empty for the description that follows the usage line
    std::vector<DocBlock> blocks;
};

DocBlock para(const QString& text)
{
    return {DocBlock::Paragraph, QString(), text};
}

DocBlock item(const QString& term, const QString& text)
{
    return {DocBlock::Item, term, text};
}

DocBlock verbatim(const QString& lines)
{
    return {DocBlock::Verbatim, QString(), lines};
}

// The texts are ASCII.
QString L(const char* text)
{
    return QString::fromLatin1(text);
}

QString blacklist_entries()
{
    return crawl::line_list(crawl::default_blacklist).join(QLatin1Char(' '));
}

std::vector<OptionRow> make_option_table()
{
    std::vector<DocBlock> pattern_help{
        para(L("what to find: a regular expression (Perl syntax; with exactly one capturing group, the "
               "group's text is the finding), or the name of a ready pattern, the text that the window's "
               "button of that name fills in"))};
    for (const crawl::ReadyPattern& ready : crawl::ready_patterns()) {
        if (!ready.pattern.isEmpty())
            pattern_help.push_back(
                item(ready.name, QStringLiteral("%1 (the %2 button)").arg(ready.finds, ready.label)));
    }

    const QString list_default = L("the stored list, else none");
    return {
        {{},
         L("LINE ..."),
         {para(L("keywords and web addresses (spaces and double quotes around a line are dropped; a line "
                 "break inside an argument starts another line; after \"--\" a line may begin with \"-\")"))},
         QString()},
        {{L("i"), L("input")},
         L("FILE"),
         {para(L("more lines from FILE, UTF-8, one per line (\"-\" reads standard input); repeatable"))},
         QString()},
        {{L("p"), L("pattern")}, L("P"), pattern_help, L("the stored pattern, else email")},
        {{L("d"), L("depth")},
         L("N"),
         {para(L("depth limit, 1 or more: the lines' own pages have depth 1, each link followed one more"))},
         QStringLiteral("the stored depth, else %1").arg(crawl::default_searchdepth)},
        {{L("engine")},
         L("TEMPLATE"),
         {para(L("search-page template with {keyword} where the keyword goes; repeatable"))},
         QStringLiteral("the stored templates, else %1")
             .arg(crawl::line_list(crawl::default_search_engine).join(QStringLiteral(" and ")))},
        {{L("black")},
         L("PATTERN"),
         {para(L("black list entry: a finding that matches one is dropped. * stands for any run of "
                 "characters, ? for one, [a-z] for one of a set, [!0-9] for one not in it; letter case is "
                 "ignored and the whole finding must match; repeatable"))},
         QStringLiteral("the stored list, else the %1 built-in entries %2")
             .arg(crawl::line_list(crawl::default_blacklist).size())
             .arg(blacklist_entries())},
        {{L("white")},
         L("PATTERN"),
         {para(L("white list entry, as for --black: when there is one, only findings that match one are "
                 "kept; repeatable"))},
         list_default},
        {{L("proxy")},
         L("ENTRY"),
         {para(L("proxy entry (http://, https://, socks4:// or socks5:// with host:port), one picked at "
                 "random for each page; repeatable"))},
         list_default},
        {{L("s"), L("store")},
         L("FILE"),
         {para(L("the data store: for a window task the window's key-value store file; for a web task a "
                 "file of its own, or a PostgreSQL database given as a connection URI "
                 "(postgresql://USER@HOST/DB) or as libpq's key=value pairs ('host=HOST dbname=DB "
                 "user=USER'), which implies --web; libpq's environment and ~/.pgpass apply, and a "
                 "password is never shown. Another scheme:// is refused"))},
         QStringLiteral("%1 in the current folder (the window keeps its own beside its executable); %2 "
                        "for a web task")
             .arg(L(kDefaultStore), L(kDefaultWebStore))},
        {{L("web")},
         QString(),
         {para(L("a web task: links and pages as browsers read them (relative links resolved, every "
                 "charset, compressed pages), each address fetched once per task, no queue limit, in a "
                 "store of its own (see Web tasks below)"))},
         QString()},
        {{L("robots")},
         QString(),
         {para(L("obey each site's robots.txt, for every request including redirect hops, as RFC 9309 "
                 "says: a missing one (4xx) allows everything; while one cannot be read (5xx, a timeout, a "
                 "broken connection) nothing of its site is fetched, its pages wait and it is asked again "
                 "later; if only such pages are left, the run ends keeping them (status 4)"))},
         QString()},
        {{L("delay")},
         L("SECONDS"),
         {para(L("wait this long between the starts of two requests to one host (a fraction is fine)"))},
         L("no wait")},
        {{L("per-host")}, L("N"), {para(L("at most N requests to one host at a time"))}, L("no limit")},
        {{L("same-site")},
         QString(),
         {para(L("follow links only to the hosts of the lines' addresses and their subdomains (search result "
                 "pages still lead one hop out, and a page they lead to keeps to its own site)"))},
         QString()},
        {{L("max-pages")},
         L("N"),
         {para(L("fetch at most N pages in this run; the rest of the queue stays for the next run (status "
                 "4)"))},
         L("no limit")},
        {{L("timeout")},
         L("SECONDS"),
         {para(L("seconds for connecting and for every wait for data"))},
         QString::number(sornex::net::PageFetcher::wait_seconds)},
        {{L("max-time")},
         L("SECONDS"),
         {para(L("a web task gives a page at most this long in all, from connecting to the last byte of every "
                 "redirect hop (a fraction is fine); a page that takes longer fails"))},
         QString::number(kDefaultMaxTime)},
        {{L("user-agent")}, L("TEXT"), {para(L("the User-Agent of every request"))}, L("the window's")},
        {{L("max-size")},
         L("BYTES"),
         {para(L("a web task reads at most this much of a page's body and uses what it read"))},
         QStringLiteral("%1 MB").arg(kDefaultMaxSize >> 20)},
        {{L("lease")},
         L("SECONDS"),
         {para(L("PostgreSQL: how long a page stays with a harvester that took it; a harvester that dies "
                 "holds its pages this long, then any harvester takes them"))},
         QString::number(kDefaultLease)},
        {{L("schema")},
         L("NAME"),
         {para(L("PostgreSQL: the schema of the task, so that one database keeps several tasks"))},
         L(kDefaultSchema)},
        {{L("import")},
         L("FILE"),
         {para(L("PostgreSQL: copy a web task's file store (or a window task's queue and findings, as a web "
                 "task) into the database before starting"))},
         QString()},
        {{L("clear-findings")}, QString(), {para(L("empty the stored findings before starting"))}, QString()},
        {{L("drop-queue")}, QString(), {para(L("discard a stored unfinished task before seeding"))}, QString()},
        {{L("o"), L("output")},
         L("FILE"),
         {para(L("at the end, export every stored finding to FILE, by the name's ending; repeatable, each "
                 "FILE is written:")),
          item(L(".xls"), L("the same workbook as the window's Export to Excel")),
          item(L(".csv"), L("RFC 4180, UTF-8, CRLF line ends, the header Data,Url,Keyword (the window's "
                            "column titles, as in the workbook: what the JSON keys data, url and kwd hold; "
                            "depth is in JSON only). A cell that begins with =, +, -, @, a tab or a "
                            "carriage return gets a ' in front, so that a spreadsheet does not take it for "
                            "a formula; .xls and .jsonl keep every text exactly")),
          item(L(".jsonl"), L("one JSON object per line, as --json prints them"))},
         QString()},
        {{L("json")}, QString(), {para(L("print findings as JSON lines instead of tab-separated lines"))}, QString()},
        {{L("w"), L("workers")},
         L("N"),
         {para(QStringLiteral("worker threads, 1 to %1").arg(kMaxWorkers))},
         QStringLiteral("%1, as in the window").arg(kDefaultWorkers)},
        {{L("log")},
         L("FILE"),
         {para(L("append the workers' console lines and the store's failure traces to FILE"))},
         QString()},
        {{L("q"), L("quiet")},
         QString(),
         {para(L("no status line, notes, failed-page lines or summary; errors are still written"))},
         QString()},
        {{L("h"), L("help")}, QString(), {para(L("this text"))}, QString()},
        {{L("V"), L("version")}, QString(), {para(L("the program's version"))}, QString()},
    };
}

std::vector<Section> make_sections()
{
    const int max_mib = int(sornex::net::PageFetcher::max_body >> 20);
    return {
        {QString(),
         {para(L("Harvests data from the web like the Sornex window, on the command line. Each line is a "
                 "keyword or a web address, as typed in the window's keyword box: an address (http:// or "
                 "https://) is crawled directly, a keyword is percent-encoded into every search-engine "
                 "template. Worker threads fetch the pages, store every new match of the pattern with the "
                 "page and keyword that led to it, and follow each page's links down to the depth limit. "
                 "The queue and the findings live in the data store, which the desktop program shares: a "
                 "task begun by one can be resumed or exported by the other."))}},
        {L("Settings"),
         {para(L("Settings that are not given come from the data store, as the window's Settings dialog "
                 "stores them (search_engines, searchdepth, blacklist, whitelist, proxies, and "
                 "regularexpression for the pattern), else from the built-in defaults above. A list given "
                 "here replaces the stored list instead of adding to it; an empty value gives an empty list "
                 "(--black '' keeps every finding, --engine '' seeds no search). The stored settings are "
                 "not changed, except that a task seeded with --pattern saves its pattern as the window's "
                 "pattern, with which the window would resume the task.")),
          para(L("A task keeps the settings it was started with until its queue is worked off: a resume "
                 "runs with them, and an option that would change one of them is refused unless "
                 "--drop-queue discards the task."))}},
        {L("The task"),
         {para(L("With lines (LINE or --input) a new task is seeded, as the window's Extract seeds it. "
                 "When the store holds an unfinished task, nothing is changed and the program ends with "
                 "status 2: run without lines to resume that task, or add --drop-queue to discard its "
                 "queue. Without lines the stored queue is resumed; an empty one ends at once (after the "
                 "--output files are written). Findings already stored stay (unless --clear-findings); "
                 "only new ones are printed. A line such as example.com or 127.0.0.1/page is a keyword, "
                 "not an address (a note says so): write https://example.com/ to crawl it.")),
          para(QStringLiteral("A page is given up after %1 seconds without data or %2 redirects, and when "
                              "its body is not UTF-8 text or larger than %3 MiB; a failed page yields "
                              "nothing and is not fetched again. An entry leaves the stored queue only "
                              "when its page is done, so a run that is cut off loses no page.")
                   .arg(sornex::net::PageFetcher::wait_seconds)
                   .arg(sornex::net::PageFetcher::max_redirects)
                   .arg(max_mib)),
          para(QStringLiteral("The task ends as soon as no page waits and no worker holds one (the window "
                              "instead ends its workers after %1 idle seconds). The stored queue is then "
                              "emptied, as the window empties it at the end of a task.")
                   .arg(kWindowIdleSeconds))}},
        {L("Web tasks"),
         {para(L("A window task (the default) follows the rules of the Sornex window, so that the window and "
                 "the harvester can hand a task to each other through the window's data store. A web task "
                 "(--web) crawls sites as browsers and other crawlers read them. Use a web task for a site "
                 "of your own choosing; use a window task to share it with the window. They differ in:")),
          item(L("links"), L("window: absolute, scheme-relative and root-relative hrefs only, lower-cased, "
                             "with http forced and the port dropped; web: every href of a and area, the src "
                             "of frame and iframe and the address of a meta refresh, resolved against the "
                             "page's final address and its <base>, letter case, scheme and port kept")),
          item(L("pages"), QStringLiteral("window: UTF-8 text only, up to %1 MiB; web: any charset (the "
                                          "byte-order mark, the header, <meta>), compressed pages, text "
                                          "types only (others are dropped after their headers and counted), "
                                          "the first --max-size bytes")
                               .arg(max_mib)),
          item(L("fetches"), L("window: each worker skips the addresses it took up itself, others fetch "
                               "them again; web: each address once per task, redirect hops included, "
                               "also across interruptions")),
          item(L("depth"), L("window: the depth of the way a page was first reached; web: its shortest "
                             "link distance from a line, as wget -r -l and other crawlers count it: -d N "
                             "fetches what wget -r -l N-1 fetches")),
          item(L("queue"), L("window: at most 2,000 waiting pages; web: no limit")),
          item(L("store"), QStringLiteral("window: the window's key-value store (%1); web: an SQLite file "
                                          "of its own (%2) or a PostgreSQL database; a store of one kind "
                                          "refuses the other")
                               .arg(L(kDefaultStore), L(kDefaultWebStore)))}},
        {L("Standard output"),
         {para(L("The findings only, one line each as soon as it is stored:")),
          verbatim(L("FINDING<TAB>URL<TAB>KEYWORD")),
          para(L("Inside a field a backslash is written as \\\\, a tab as \\t, a line feed as \\n and a "
                 "carriage return as \\r, so that each line splits at its tabs and every field is "
                 "recovered exactly. The keyword is empty for pages reached from a typed address. With "
                 "--json, one JSON object per line:")),
          verbatim(L("{\"data\": ..., \"url\": ..., \"kwd\": ..., \"depth\": N}")),
          para(L("where depth is that of the page (1 for the lines' pages); characters beyond ASCII are "
                 "written as \\u escapes.")),
          para(L("When standard output is closed (the reader of a pipe has ended, as with | head) or "
                 "cannot be written (a full disk), the task stops as on an interrupt: the pages in hand "
                 "are finished and stored, the rest of the queue is kept, and the findings that could not "
                 "be printed are in the store (--output exports them). Run again without lines to go on; "
                 "only findings new to the store are printed then."))}},
        {L("Standard error"),
         {para(QStringLiteral("A live status line on a terminal (pages, queue, findings, pages per second, "
                              "elapsed time), otherwise a plain status line every 5 seconds; notes, and a "
                              "summary line at the end. Each error is one line beginning with "
                              "\"sornex-harvest: \". A failed page gives such a line with its address and "
                              "the reason, at most %1 at once and then one a second (--log has every one).")
                   .arg(Progress::kFailureBurst))}},
        {L("Interrupting"),
         {para(
              QStringLiteral("Ctrl+C (SIGINT) or SIGTERM makes every worker take no further entry; a web "
                             "task's transfers in progress are cut off within %1 seconds and their pages stay "
                             "queued, as do pages waiting for their host or a robots.txt (a window task's "
                             "workers finish the page in hand). The rest of the queue stays stored, so "
                             "running again without lines resumes the task and no waiting page is lost. The "
                             "--output files are written, then the ")
                  .arg(kInterruptBound) +
              QStringLiteral("program ends with status 130 (SIGINT), 143 (SIGTERM) or 129 (SIGHUP, a closed terminal). "
                             "A second signal ends the program at once; the store keeps what was last committed, and "
                             "the pages that were in hand are fetched again by the next run. While a "
                             "PostgreSQL store cannot be reached, an interrupt ends the retries at once: the run "
                             "ends with status 1 and the pages in hand go back to the queue when their leases "
                             "run out.")),
          para(L("When the data store cannot be written (a full disk, a read-only file), the task stops "
                 "the same way at the first failed write, with the store's reason on standard error; "
                 "every page whose findings were not stored stays queued. Once the cause is mended, run "
                 "again without lines."))}},
        {L("Exit status"),
         {item(L("0"), L("the queue was worked off (or was empty)")),
          item(L("1"), L("a failure at run time: the store cannot be opened or written, an --output file "
                         "or standard output cannot be written (also after an interrupt)")),
          item(L("2"), L("a mistake on the command line, found before anything is stored or fetched: an "
                         "unknown option or a missing value, an empty pattern or one the engine rejects, "
                         "a depth below 1, a worker count out of range, an input file that cannot be "
                         "read or is not UTF-8, an output file that cannot be written or has another "
                         "ending, a log file that cannot be opened, an unfinished task in the store "
                         "while lines are given or that was started with other settings")),
          item(L("3"), L("pages were tried and every one failed")),
          item(L("4"), L("work is left for the next run: --max-pages was reached, or pages of sites whose "
                         "robots.txt could not be read were kept queued (the summary names the sites); run "
                         "again without lines to go on")),
          item(L("129, 130, 143"), L("interrupted by SIGHUP, SIGINT or SIGTERM; the queue is kept")),
          item(L("141"), L("standard output was closed; the queue is kept"))}},
        {L("Examples"),
         {para(L("E-mail addresses of a site, two levels deep, into a file:")),
          verbatim(L("sornex-harvest -d 2 https://www.example.com/contact/ > found.tsv")),
          para(L("Phone numbers from the result pages of a search, as a workbook and as CSV:")),
          verbatim(L("sornex-harvest -p phone --engine 'https://search.example/?q={keyword}' \\\n"
                     "    -o phones.xls -o phones.csv plumber")),
          para(L("Resume the window's unfinished task, printing the findings as JSON:")),
          verbatim(L("sornex-harvest --json -s ~/sornex/mydata | jq -r .data"))}},
    };
}

// ---- --help -------------------------------------------------------------------------------------

QStringList wrap(const QString& text, int width)
{
    QStringList lines;
    QString line;
    for (const QString& word : text.split(QLatin1Char(' '), Qt::SkipEmptyParts)) {
        if (!line.isEmpty() && line.size() + 1 + word.size() > width) {
            lines << line;
            line.clear();
        }
        if (!line.isEmpty())
            line += QLatin1Char(' ');
        line += word;
    }
    if (!line.isEmpty())
        lines << line;
    return lines;
}

// The blocks as lines that begin at column indent (every line padded to it).
QStringList help_lines(const std::vector<DocBlock>& blocks, int indent)
{
    QStringList out;
    const QString pad(indent, QLatin1Char(' '));
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DocBlock& b = blocks[i];
        if (b.kind == DocBlock::Paragraph) {
            if (i > 0 && blocks[i - 1].kind == DocBlock::Paragraph)
                out << QString();
            for (const QString& line : wrap(b.text, kWidth - indent))
                out << pad + line;
        } else if (b.kind == DocBlock::Verbatim) {
            for (const QString& line : b.text.split(QLatin1Char('\n')))
                out << pad + QStringLiteral("  ") + line;
        } else {
            // The terms of a run of items share one column.
            std::size_t run = i;
            while (run > 0 && blocks[run - 1].kind == DocBlock::Item)
                --run;
            int term_width = 0;
            for (std::size_t j = run; j < blocks.size() && blocks[j].kind == DocBlock::Item; ++j) {
                if (blocks[j].term.size() <= kMaxTermWidth)
                    term_width = std::max(term_width, int(blocks[j].term.size()));
            }
            const int column = indent + term_width + 2;
            const QStringList text = wrap(b.text, kWidth - column);
            QString first = pad + b.term;
            int k = 0;
            if (b.term.size() <= term_width && !text.isEmpty())
                first = first.leftJustified(column) + text[k++];
            out << first;
            for (; k < text.size(); ++k)
                out << QString(column, QLatin1Char(' ')) + text[k];
        }
    }
    return out;
}

// The option's help with its default after the first paragraph.
std::vector<DocBlock> help_with_default(const OptionRow& row)
{
    std::vector<DocBlock> blocks = row.help;
    if (!row.default_shown.isEmpty()) {
        for (DocBlock& b : blocks) {
            if (b.kind == DocBlock::Paragraph) {
                b.text += QStringLiteral(" (default: %1)").arg(row.default_shown);
                break;
            }
        }
    }
    return blocks;
}

QString option_term(const OptionRow& row)
{
    if (row.names.isEmpty())
        return row.value;
    QString term;
    for (const QString& name : row.names) {
        if (!term.isEmpty())
            term += QStringLiteral(", ");
        term += (name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name;
    }
    if (row.names.first().size() > 1)
        term.prepend(QStringLiteral("    "));
    if (!row.value.isEmpty())
        term += QLatin1Char(' ') + row.value;
    return term;
}

// ---- manual page --------------------------------------------------------------------------------

// Text for roff: a backslash and a hyphen-minus written as escapes (an unescaped "-" is a hyphen,
// which some terminals show as another character, and options must stay copyable).
QString roff(const QString& text)
{
    QString out;
    out.reserve(text.size() + 16);
    for (const QChar c : text) {
        if (c == QLatin1Char('\\'))
            out += QStringLiteral("\\e");
        else if (c == QLatin1Char('-'))
            out += QStringLiteral("\\-");
        else
            out += c;
    }
    return out;
}

// One input line of text: a line that begins with a control character is guarded.
QString roff_line(const QString& text)
{
    const QString line = roff(text);
    if (line.startsWith(QLatin1Char('.')) || line.startsWith(QLatin1Char('\'')))
        return QStringLiteral("\\&") + line + QLatin1Char('\n');
    return line + QLatin1Char('\n');
}

// The blocks of a section (nested false) or of an option's description (nested true, where a
// paragraph after the first continues the option's indented body).
QString roff_blocks(const std::vector<DocBlock>& blocks, bool nested)
{
    QString out;
    bool in_items = false;
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        const DocBlock& b = blocks[i];
        if (b.kind != DocBlock::Item && in_items && nested) {
            out += QStringLiteral(".RE\n");
            in_items = false;
        }
        if (b.kind == DocBlock::Paragraph) {
            if (i > 0 || !nested)
                out += nested ? QStringLiteral(".IP\n") : QStringLiteral(".PP\n");
            out += roff_line(b.text);
        } else if (b.kind == DocBlock::Verbatim) {
            out += nested ? QStringLiteral(".IP\n") : QStringLiteral(".PP\n");
            out += QStringLiteral(".RS 4\n.nf\n");
            for (const QString& line : b.text.split(QLatin1Char('\n')))
                out += roff_line(line);
            out += QStringLiteral(".fi\n.RE\n");
        } else {
            if (!in_items && nested)
                out += QStringLiteral(".RS\n");
            in_items = true;
            out += QStringLiteral(".TP\n\\fB") + roff(b.term) + QStringLiteral("\\fR\n") + roff_line(b.text);
        }
    }
    if (in_items && nested)
        out += QStringLiteral(".RE\n");
    return out;
}

QString roff_option_tag(const OptionRow& row)
{
    if (row.names.isEmpty())
        return QStringLiteral("\\fI") + roff(row.value) + QStringLiteral("\\fR\n");
    QString tag;
    for (const QString& name : row.names) {
        if (!tag.isEmpty())
            tag += QStringLiteral(", ");
        tag += QStringLiteral("\\fB") + roff((name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--")) + name) +
               QStringLiteral("\\fR");
    }
    if (!row.value.isEmpty())
        tag += QStringLiteral(" \\fI") + roff(row.value) + QStringLiteral("\\fR");
    return tag + QLatin1Char('\n');
}

} // namespace

const std::vector<OptionRow>& option_table()
{
    static const std::vector<OptionRow> table = make_option_table();
    return table;
}

QString help_text()
{
    QStringList out{QStringLiteral("Usage: sornex-harvest [OPTIONS] [LINE ...]"), QString()};
    const std::vector<Section> sections = make_sections();
    // The description, then the options, then the other sections.
    out << help_lines(sections.front().blocks, 0) << QString() << QStringLiteral("Options:");
    for (const OptionRow& row : option_table()) {
        QStringList lines = help_lines(help_with_default(row), kOptionColumn);
        const QString term = QStringLiteral("  ") + option_term(row);
        if (term.size() < kOptionColumn - 1 && !lines.isEmpty())
            lines.first().replace(0, term.size(), term);
        else
            lines.prepend(term);
        out << lines;
    }
    for (std::size_t i = 1; i < sections.size(); ++i)
        out << QString() << sections[i].title + QLatin1Char(':') << help_lines(sections[i].blocks, 2);
    return out.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

QString manual_page()
{
    const std::vector<Section> sections = make_sections();
    QString out;
    out += QStringLiteral(".\\\" The manual page of sornex-harvest, written by the build from the program's own\n"
                          ".\\\" option table and help texts: edit src/harvest/manual.cpp, not this file.\n");
    out += QStringLiteral(".TH SORNEX\\-HARVEST 1 \"\" \"sornex\\-harvest %1\" \"User Commands\"\n")
               .arg(roff(QStringLiteral(SORNEX_VERSION)));
    // No hyphenation (it would split option names) and a ragged right edge (long addresses).
    out += QStringLiteral(".nh\n.ad l\n");
    out += QStringLiteral(".SH NAME\nsornex\\-harvest \\- harvest data from the web on the command line\n");
    out += QStringLiteral(".SH SYNOPSIS\n.B sornex\\-harvest\n[\\fIOPTIONS\\fR] [\\fILINE\\fR ...]\n");
    out += QStringLiteral(".SH DESCRIPTION\n") + roff_blocks(sections.front().blocks, false);
    out += QStringLiteral(".SH OPTIONS\n");
    for (const OptionRow& row : option_table())
        out += QStringLiteral(".TP\n") + roff_option_tag(row) + roff_blocks(help_with_default(row), true);
    for (std::size_t i = 1; i < sections.size(); ++i)
        out += QStringLiteral(".SH \"") + roff(sections[i].title.toUpper()) + QStringLiteral("\"\n") +
               roff_blocks(sections[i].blocks, false);
    return out;
}

} // namespace harvest
