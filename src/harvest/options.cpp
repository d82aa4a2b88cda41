// The harvester's command line: the parser made from the option table, and the checks that need
// nothing but the arguments and the file system. Called by the harvester's task module before it
// touches the data store.

#include "harvest/options.h"

#include <cerrno>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>

#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "crawl/tasksettings.h"
#include "crawl/version.h"
#include "utils/extract/regexpattern.h"
#include "utils/net/proxyentry.h"

namespace harvest {
namespace {

sornex::FindingsFormat export_format(const QString& name)
{
    if (const std::optional<sornex::FindingsFormat> format = sornex::findings_format(name.toStdString()))
        return *format;
    usage(QStringLiteral("--output %1: the name must end in .xls, .csv or .jsonl").arg(name));
}

// An export that cannot be written would fail only at the end of the crawl, with every page
// fetched for nothing. Opening the file for writing (without truncating one that exists) finds a
// missing folder, a parent that is a file and a folder given as the file, whatever the user's
// rights; a file that the check itself created is removed again. Not blocking: a named pipe
// without a reader is refused rather than waited for.
void check_output(const QString& path, const QString& store)
{
    const QFileInfo info(path);
    if (info.absoluteFilePath() == QFileInfo(store).absoluteFilePath() ||
        (info.exists() && info.canonicalFilePath() == QFileInfo(store).canonicalFilePath()))
        usage(QStringLiteral("--output %1: that is the data store").arg(path));
    const QByteArray name = QFile::encodeName(path);
    const bool existed = info.exists();
    const int flags = O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY | (existed ? 0 : O_CREAT | O_EXCL);
    const int fd = ::open(name.constData(), flags, 0666);
    if (fd < 0)
        usage(QStringLiteral("--output %1: cannot be written: %2")
                  .arg(path, QString::fromLocal8Bit(std::strerror(errno))));
    ::close(fd);
    if (!existed)
        ::unlink(name.constData());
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
    return crawl::line_list(values.join(QLatin1Char('\n')));
}

QString expand_pattern(const QString& pattern)
{
    const sornex::ReadyPattern* ready = sornex::named_ready_pattern(pattern);
    return ready ? ready->pattern : pattern;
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
    for (const OptionRow& row : option_table()) {
        if (!row.names.isEmpty())
            parser.addOption(QCommandLineOption(row.names, QString(), row.value));
    }
    const auto isSet = [&](const char* name) { return parser.isSet(QLatin1String(name)); };
    const auto value = [&](const char* name) { return parser.value(QLatin1String(name)); };
    const auto values = [&](const char* name) { return parser.values(QLatin1String(name)); };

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
    if (isSet("help")) {
        o.action = Options::Action::Help;
        return o;
    }
    if (isSet("version")) {
        o.action = Options::Action::Version;
        return o;
    }

    o.lines = parser.positionalArguments();
    o.inputs = values("input");
    if (isSet("pattern")) {
        const QString given = value("pattern");
        // An empty pattern finds nothing on any page: a task run with it would fetch for nothing.
        if (given.isEmpty())
            usage(QStringLiteral("--pattern: the pattern is empty; give a regular expression or one of the names "
                                 "email, phone, zip"));
        o.pattern = expand_pattern(given);
        check_pattern(*o.pattern, QStringLiteral("--pattern %1").arg(given));
    }
    if (isSet("depth")) {
        o.depth = crawl::whole_number(value("depth"));
        if (!o.depth)
            usage(QStringLiteral("--depth %1: not a whole number").arg(value("depth")));
        if (*o.depth < 1)
            usage(QStringLiteral("--depth %1: the depth limit must be 1 or more (the lines' own pages have depth 1)")
                      .arg(value("depth")));
    }
    if (isSet("engine"))
        o.engines = list_of(values("engine"));
    if (isSet("black"))
        o.blacklist = list_of(values("black"));
    if (isSet("white"))
        o.whitelist = list_of(values("white"));
    if (isSet("proxy")) {
        o.proxies = list_of(values("proxy"));
        check_proxies(*o.proxies);
    }
    if (isSet("store")) {
        o.store = value("store");
        if (o.store.isEmpty())
            usage(QStringLiteral("--store: the file name is empty"));
    }
    o.clear_findings = isSet("clear-findings");
    o.drop_queue = isSet("drop-queue");
    o.json = isSet("json");
    if (isSet("workers")) {
        const std::optional<qint64> n = crawl::whole_number(value("workers"));
        if (!n || *n < 1 || *n > kMaxWorkers)
            usage(
                QStringLiteral("--workers %1: not a whole number from 1 to %2").arg(value("workers")).arg(kMaxWorkers));
        o.workers = static_cast<int>(*n);
    }
    if (isSet("log")) {
        o.log = value("log");
        if (o.log.isEmpty())
            usage(QStringLiteral("--log: the file name is empty"));
    }
    o.quiet = isSet("quiet");
    // The outputs last: every other mistake is reported without a look at the file system.
    for (const QString& path : values("output")) {
        const sornex::FindingsFormat format = export_format(path);
        check_output(path, o.store);
        o.outputs.push_back({path, format});
    }
    return o;
}

QString version_text()
{
    return QStringLiteral("sornex-harvest " SORNEX_VERSION "\n");
}

} // namespace harvest
