#pragma once
// The harvester's command line: what the user asked for, checked as far as the command line and
// the file system allow (the data store is not looked at here; the --output files are). Called
// first by the harvester's main module.

#include <optional>
#include <vector>

#include <QString>
#include <QStringList>

#include "harvest/manual.h"
#include "utils/base/trace.h"
#include "utils/export/findingsfile.h"

namespace harvest {

// A mistake in how the program was called; the program ends with status 2 before it stores or
// fetches anything.
class UsageError : public sornex::Error
{
public:
    using sornex::Error::Error;
};

// Throws UsageError with text.
[[noreturn]] void usage(const QString& text);

// One --output file; its format follows from the name's ending.
struct Output
{
    QString path;
    sornex::exports::FindingsFormat format = sornex::exports::FindingsFormat::Csv;
};

struct Options
{
    enum class Action
    {
        Run,
        Help,
        Version,
    };
    Action action = Action::Run;

    QStringList lines;  // LINE arguments
    QStringList inputs; // --input files, "-" for standard input
    std::optional<QString> pattern;
    std::optional<qint64> depth;
    // Lists given on the command line replace the stored ones; each value may hold several lines.
    std::optional<QStringList> engines;
    std::optional<QStringList> blacklist;
    std::optional<QStringList> whitelist;
    std::optional<QStringList> proxies;
    QString store = QString::fromLatin1(kDefaultStore);
    // A web task (--web, or a PostgreSQL store), and what PostgreSQL needs.
    bool web = false;
    bool postgres = false;
    std::optional<qint64> lease; // seconds
    QString schema = QString::fromLatin1(kDefaultSchema);
    QString import_file;
    // Politeness and limits; given ones override the stored settings of a new task.
    std::optional<bool> robots;
    std::optional<double> delay;
    std::optional<qint64> per_host;
    std::optional<bool> same_site;
    std::optional<qint64> max_pages;
    std::optional<qint64> timeout;
    std::optional<double> max_time;
    std::optional<QString> user_agent;
    std::optional<qint64> max_size;
    bool clear_findings = false;
    bool drop_queue = false;
    // Every --output in the order given, each checked to be writable.
    std::vector<Output> outputs;
    bool json = false;
    int workers = kDefaultWorkers;
    QString log;
    bool quiet = false;

    // Whether a new task is to be seeded: lines on the command line or an input file.
    bool seeds_given() const { return !lines.isEmpty() || !inputs.isEmpty(); }
};

// arguments without the program name. Throws UsageError.
Options parse_options(const QStringList& arguments);

// The text of the ready pattern of that name (email, phone, zip), or the text itself.
QString expand_pattern(const QString& pattern);

// Throws UsageError when the regular-expression engine rejects the pattern; what names it in the
// message.
void check_pattern(const QString& pattern, const QString& what);

// The line list of each value, all in one list.
QStringList list_of(const QStringList& values);

// (The help text is help_text() of harvest/manual.h.)
QString version_text();

} // namespace harvest
