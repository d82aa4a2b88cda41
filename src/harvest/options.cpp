// The harvester's command line: parsing, the checks that need nothing but the arguments, and the
// help text. Called by the harvester's task module before it touches the data store.

#include "harvest/options.h"

#include <QCommandLineParser>

#include "crawl/crawlsettings.h"
#include "crawl/defaults.h"
#include "crawl/seeding.h"
#include "crawl/version.h"
#include "utils/extract/regexpattern.h"
#include "utils/net/proxyentry.h"

namespace harvest {
namespace {

constexpr int kMaxWorkers = 1000;

ExportFormat export_format(const QString& name)
{
    const QString lower = name.toLower();
    if (lower.endsWith(QLatin1String(".xls")))
        return ExportFormat::Xls;
    if (lower.endsWith(QLatin1String(".csv")))
        return ExportFormat::Csv;
    if (lower.endsWith(QLatin1String(".jsonl")))
        return ExportFormat::Jsonl;
    usage(QStringLiteral("--output %1: the name must end in .xls, .csv or .jsonl").arg(name));
}

void check_proxies(const QStringList& entries)
{
    for (const QString& entry : entries) {
        const urlextract::ProxyEntry proxy = urlextract::read_proxy_entry(entry.toStdString());
        if (proxy.kind == urlextract::ProxyEntry::None)
            usage(QStringLiteral("--proxy %1: not a proxy entry (http://, https://, socks4:// or socks5:// with host "
                                 "and port)")
                      .arg(entry));
        if (!proxy.error.empty())
            usage(QStringLiteral("--proxy %1: %2").arg(entry, QString::fromStdString(proxy.error)));
    }
}

} // namespace

void usage(const QString& text)
{
    throw UsageError(text.toStdString());
}

QStringList list_of(const QStringList& values)
{
    return line_list(values.join(QLatin1Char('\n')));
}

QString expand_pattern(const QString& pattern)
{
    if (pattern == QLatin1String("email"))
        return sornex::default_email_regex;
    if (pattern == QLatin1String("phone"))
        return sornex::default_phone_regex;
    if (pattern == QLatin1String("zip"))
        return sornex::default_zipcode_regex;
    return pattern;
}

void check_pattern(const QString& pattern, const QString& what)
{
    try {
        const sornex::RegexPattern compiled(pattern.toStdString());
    } catch (const std::exception& e) {
        usage(QStringLiteral("%1 is rejected by the regular-expression engine: %2")
                  .arg(what, QString::fromStdString(e.what())));
    }
}

Options parse_options(const QStringList& arguments)
{
    QCommandLineParser parser;
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsCompactedShortOptions);
    const QCommandLineOption input({QStringLiteral("i"), QStringLiteral("input")}, QString(), QStringLiteral("FILE"));
    const QCommandLineOption pattern({QStringLiteral("p"), QStringLiteral("pattern")}, QString(), QStringLiteral("P"));
    const QCommandLineOption depth({QStringLiteral("d"), QStringLiteral("depth")}, QString(), QStringLiteral("N"));
    const QCommandLineOption engine(QStringLiteral("engine"), QString(), QStringLiteral("TEMPLATE"));
    const QCommandLineOption black(QStringLiteral("black"), QString(), QStringLiteral("PATTERN"));
    const QCommandLineOption white(QStringLiteral("white"), QString(), QStringLiteral("PATTERN"));
    const QCommandLineOption proxy(QStringLiteral("proxy"), QString(), QStringLiteral("ENTRY"));
    const QCommandLineOption store({QStringLiteral("s"), QStringLiteral("store")}, QString(), QStringLiteral("FILE"));
    const QCommandLineOption clear_findings(QStringLiteral("clear-findings"), QString());
    const QCommandLineOption drop_queue(QStringLiteral("drop-queue"), QString());
    const QCommandLineOption output({QStringLiteral("o"), QStringLiteral("output")}, QString(), QStringLiteral("FILE"));
    const QCommandLineOption json(QStringLiteral("json"), QString());
    const QCommandLineOption workers({QStringLiteral("w"), QStringLiteral("workers")}, QString(), QStringLiteral("N"));
    const QCommandLineOption log(QStringLiteral("log"), QString(), QStringLiteral("FILE"));
    const QCommandLineOption quiet({QStringLiteral("q"), QStringLiteral("quiet")}, QString());
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("V"), QStringLiteral("version")}, QString());
    parser.addOptions({input, pattern, depth, engine, black, white, proxy, store, clear_findings, drop_queue, output,
                       json, workers, log, quiet, help, version});

    if (!parser.parse(QStringList{QStringLiteral("sornex-harvest")} + arguments)) {
        const QStringList unknown = parser.unknownOptionNames();
        if (!unknown.isEmpty()) {
            const QString& name = unknown.first();
            usage(QStringLiteral("unknown option '%1%2' (see --help)")
                      .arg(name.size() == 1 ? QStringLiteral("-") : QStringLiteral("--"), name));
        }
        // Qt's own wording ("Missing value after '--depth'.") as a line of ours.
        QString text = parser.errorText();
        if (text.endsWith(QLatin1Char('.')))
            text.chop(1);
        if (!text.isEmpty())
            text[0] = text[0].toLower();
        usage(text + QStringLiteral(" (see --help)"));
    }

    Options o;
    if (parser.isSet(help)) {
        o.action = Options::Action::Help;
        return o;
    }
    if (parser.isSet(version)) {
        o.action = Options::Action::Version;
        return o;
    }

    o.lines = parser.positionalArguments();
    o.inputs = parser.values(input);
    if (parser.isSet(pattern)) {
        o.pattern = expand_pattern(parser.value(pattern));
        check_pattern(*o.pattern, QStringLiteral("--pattern %1").arg(parser.value(pattern)));
    }
    if (parser.isSet(depth)) {
        o.depth = crawl::whole_number(parser.value(depth));
        if (!o.depth)
            usage(QStringLiteral("--depth %1: not a whole number").arg(parser.value(depth)));
    }
    if (parser.isSet(engine))
        o.engines = list_of(parser.values(engine));
    if (parser.isSet(black))
        o.blacklist = list_of(parser.values(black));
    if (parser.isSet(white))
        o.whitelist = list_of(parser.values(white));
    if (parser.isSet(proxy)) {
        o.proxies = list_of(parser.values(proxy));
        check_proxies(*o.proxies);
    }
    if (parser.isSet(store)) {
        o.store = parser.value(store);
        if (o.store.isEmpty())
            usage(QStringLiteral("--store: the file name is empty"));
    }
    o.clear_findings = parser.isSet(clear_findings);
    o.drop_queue = parser.isSet(drop_queue);
    if (parser.isSet(output)) {
        o.output = parser.value(output);
        o.output_format = export_format(o.output);
    }
    o.json = parser.isSet(json);
    if (parser.isSet(workers)) {
        const std::optional<qint64> n = crawl::whole_number(parser.value(workers));
        if (!n || *n < 1 || *n > kMaxWorkers)
            usage(QStringLiteral("--workers %1: not a whole number from 1 to %2")
                      .arg(parser.value(workers))
                      .arg(kMaxWorkers));
        o.workers = static_cast<int>(*n);
    }
    if (parser.isSet(log)) {
        o.log = parser.value(log);
        if (o.log.isEmpty())
            usage(QStringLiteral("--log: the file name is empty"));
    }
    o.quiet = parser.isSet(quiet);
    return o;
}

QString version_text()
{
    return QStringLiteral("sornex-harvest " SORNEX_VERSION "\n");
}

QString help_text()
{
    return QStringLiteral(R"(Usage: sornex-harvest [OPTIONS] [LINE ...]

Harvests data from the web like the Sornex window, on the command line. Each line is a keyword or
a web address, as typed in the window's keyword box: an address is crawled directly, a keyword is
percent-encoded into every search-engine template. Worker threads fetch the pages, store every new
match of the pattern with the page and keyword that led to it, and follow each page's links down
to the depth limit. The queue and the findings live in the data store, which the desktop program
shares: a task begun by one can be resumed or exported by the other.

  LINE ...               keywords and web addresses (spaces and double quotes around a line are
                         dropped; a line break inside an argument starts another line; after
                         "--" a line may begin with "-")
  -i, --input FILE       more lines from FILE, UTF-8, one per line ("-" reads standard input);
                         repeatable
  -p, --pattern P        email, phone, zip (the window's ready patterns), or a regular
                         expression (Perl syntax); default: the stored pattern, else email
  -d, --depth N          depth limit: the lines' pages have depth 1, each link followed one more
      --engine TEMPLATE  search-page template with {keyword}; repeatable
      --black PATTERN    wildcard black list entry: matching findings are dropped; repeatable
      --white PATTERN    wildcard white list entry: only matching findings are kept; repeatable
      --proxy ENTRY      proxy entry (http://, https://, socks4://, socks5:// with host:port),
                         one picked at random for each page; repeatable
  -s, --store FILE       the data store (default: mydata in the current folder)
      --clear-findings   empty the stored findings before starting
      --drop-queue       empty a stored unfinished queue before seeding
  -o, --output FILE      at the end, export every stored finding, by the name's ending:
                         .xls   the same workbook as the window's Export to Excel
                         .csv   RFC 4180, UTF-8, CRLF line ends, header Data,Url,Keyword
                         .jsonl one JSON object per line, as --json prints them
      --json             print findings as JSON lines instead of tab-separated lines
  -w, --workers N        worker threads (default 20)
      --log FILE         append the workers' console lines and the store's failure traces to FILE
  -q, --quiet            no progress display and no summary
  -h, --help             this text
  -V, --version          the program's version

Settings that are not given come from the data store, as the window's Settings dialog stores them
(search_engines, searchdepth, blacklist, whitelist, proxies, and regularexpression for the
pattern), else from the built-in defaults. A list given here replaces the stored list instead of
adding to it; an empty value gives an empty list (--black '' keeps every finding, --engine ''
seeds no search). The harvester never changes the stored settings.

The task:
  With lines (LINE or --input) a new task is seeded, as the window's Extract seeds it. When the
  store holds an unfinished task, nothing is changed and the program ends with status 2: run
  without lines to resume that task, or give --drop-queue to discard its queue.
  Without lines the stored queue is resumed; an empty one ends at once.
  Findings already stored stay (unless --clear-findings); only new ones are printed.
  When the queue has been worked off, the stored queue is emptied as the window does at the end
  of a task.

Standard output carries the findings only, one line each as soon as it is stored:
  FINDING<TAB>URL<TAB>KEYWORD
  Inside a field a backslash is written as \\, a tab as \t, a line feed as \n and a carriage
  return as \r, so that each line splits at its tabs and every field is recovered exactly. The
  keyword is empty for pages reached from a typed address.
With --json, one JSON object per line: {"data": ..., "url": ..., "kwd": ..., "depth": N}, where
depth is that of the page (1 for the lines' pages); characters beyond ASCII as \u escapes.

Standard error: a live status line on a terminal (pages, queue, findings, pages per second,
elapsed time), otherwise a plain status line every 5 seconds; a summary line at the end. Each
error is one line beginning with "sornex-harvest: ".

Interrupting: Ctrl+C (SIGINT) or SIGTERM makes every worker finish the page in hand and take no
further entry; the rest of the queue stays stored, so running again without lines resumes the task
and no waiting page is lost. The --output file is written, then the program ends with status 130
(SIGINT) or 143 (SIGTERM). A second Ctrl+C or SIGTERM ends the program at once; the store keeps
what was last committed.

Exit status:
  0    the queue was worked off (or was empty)
  1    a failure at run time: the store cannot be opened or written, the export failed (also
       after an interrupt)
  2    a usage error: an unknown option or missing value, a pattern the engine rejects, a depth or
       worker count that is not a whole number, an input file that cannot be read or is not UTF-8,
       an output name with another ending, a log file that cannot be opened, an unfinished task in
       the store while lines are given; nothing is stored or fetched then
  130  interrupted by SIGINT, 143 by SIGTERM

Examples:
  sornex-harvest -d 2 https://www.example.com/contact/ > found.tsv
  sornex-harvest -p phone --engine 'https://search.example/?q={keyword}' plumber -o phones.xls
  sornex-harvest --json -s ~/sornex/mydata | jq -r .data
)");
}

} // namespace harvest
