// The harvester's command line: the parser made from the option table, and the checks that need
// nothing but the arguments and the file system. Called by the harvester's task module before it
// touches the data store.

#include "harvest/options.h"

#include <cerrno>
#include <cstring>
#include <limits>

#include <fcntl.h>
#include <unistd.h>

#include <QCommandLineParser>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "crawl/taskopen.h"
#include "crawl/tasksettings.h"
#include "crawl/version.h"
#include "utils/extract/regexpattern.h"
#include "utils/net/proxyentry.h"
#include "utils/storage/pgconn.h"

namespace harvest {
namespace {

sornex::exports::FindingsFormat export_format(const QString& name)
{
    if (const std::optional<sornex::exports::FindingsFormat> format =
            sornex::exports::findings_format(name.toStdString()))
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
        const sornex::net::ProxyEntry proxy = sornex::net::read_proxy_entry(entry.toStdString());
        if (proxy.kind == sornex::net::ProxyEntry::None)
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
    const crawl::ReadyPattern* ready = crawl::named_ready_pattern(pattern);
    return ready ? ready->pattern : pattern;
}

void check_pattern(const QString& pattern, const QString& what)
{
    try {
        const sornex::extract::RegexPattern compiled(pattern.toStdString());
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
    o.web = isSet("web");
    if (isSet("store")) {
        o.store = value("store");
        if (o.store.isEmpty())
            usage(QStringLiteral("--store: the file name is empty"));
        // A PostgreSQL connection string (a URI, or key=value pairs) keeps a web task in that
        // database; it never names a file. An address of another kind is no store at all.
        const std::string store = o.store.toStdString();
        o.postgres = crawl::is_shared_store_name(store);
        const std::string scheme = sornex::storage::foreign_scheme(store);
        if (!o.postgres && !scheme.empty())
            usage(QStringLiteral("--store %1://...: not a store this program knows; give a file, a postgresql:// or "
                                 "postgres:// URI, or a PostgreSQL connection string such as 'host=db dbname=crawl'")
                      .arg(QString::fromStdString(scheme)));
        o.web = o.web || o.postgres;
    } else if (o.web) {
        o.store = QString::fromLatin1(kDefaultWebStore);
    }
    const auto whole = [&](const char* name, qint64 low, qint64 high) {
        const std::optional<qint64> n = crawl::whole_number(value(name));
        if (!n || *n < low || *n > high)
            usage(QStringLiteral("--%1 %2: not a whole number from %3 to %4")
                      .arg(QLatin1String(name), value(name))
                      .arg(low)
                      .arg(high));
        return *n;
    };
    if (isSet("robots"))
        o.robots = true;
    if (isSet("same-site"))
        o.same_site = true;
    if (isSet("delay")) {
        bool ok = false;
        const double seconds = value("delay").trimmed().toDouble(&ok);
        if (!ok || !(seconds >= 0.0) || seconds > 3600.0)
            usage(QStringLiteral("--delay %1: not a number of seconds from 0 to 3600").arg(value("delay")));
        o.delay = seconds;
    }
    if (isSet("per-host"))
        o.per_host = whole("per-host", 1, kMaxWorkers);
    if (isSet("max-pages"))
        o.max_pages = whole("max-pages", 1, std::numeric_limits<qint64>::max());
    if (isSet("timeout"))
        o.timeout = whole("timeout", 1, 3600);
    if (isSet("user-agent")) {
        o.user_agent = value("user-agent");
        if (o.user_agent->trimmed().isEmpty() || o.user_agent->contains(QLatin1Char('\n')) ||
            o.user_agent->contains(QLatin1Char('\r')))
            usage(QStringLiteral("--user-agent: give one line of text"));
    }
    if (isSet("max-time")) {
        if (!o.web)
            usage(QStringLiteral("--max-time: only a web task (--web) limits a page's whole time; a window task "
                                 "knows only --timeout"));
        bool ok = false;
        const double seconds = value("max-time").trimmed().toDouble(&ok);
        if (!ok || !(seconds >= 1.0) || seconds > 86400.0)
            usage(QStringLiteral("--max-time %1: not a number of seconds from 1 to 86400").arg(value("max-time")));
        o.max_time = seconds;
    }
    if (isSet("max-size")) {
        if (!o.web)
            usage(QStringLiteral("--max-size: only a web task (--web) reads part of a page; a window task's page "
                                 "limit is fixed"));
        o.max_size = whole("max-size", 1024, std::numeric_limits<qint64>::max());
    }
    if (isSet("lease") || isSet("schema") || isSet("import")) {
        if (!o.postgres)
            usage(QStringLiteral("--%1: only a task in PostgreSQL (-s postgresql://...) has it")
                      .arg(isSet("lease")    ? QStringLiteral("lease")
                           : isSet("schema") ? QStringLiteral("schema")
                                             : QStringLiteral("import")));
    }
    if (isSet("lease"))
        o.lease = whole("lease", 5, 86400);
    if (isSet("schema")) {
        o.schema = value("schema");
        static const QRegularExpression name(QStringLiteral("\\A[a-z_][a-z0-9_]{0,62}\\z"));
        if (!name.match(o.schema).hasMatch() || o.schema.startsWith(QLatin1String("pg_")))
            usage(QStringLiteral("--schema %1: a schema name is lower-case letters, digits and _, at most 63, not "
                                 "beginning with a digit or pg_")
                      .arg(o.schema));
    }
    if (isSet("import")) {
        o.import_file = value("import");
        if (!QFileInfo(o.import_file).isFile())
            usage(QStringLiteral("--import %1: no such file").arg(o.import_file));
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
        const sornex::exports::FindingsFormat format = export_format(path);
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
