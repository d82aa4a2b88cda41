#pragma once
// The harvester's command line: what the user asked for, checked as far as the command line alone
// allows (the data store is not looked at here). Called first by the harvester's main module.

#include <optional>

#include <QString>
#include <QStringList>

#include "utils/base/trace.h"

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

enum class ExportFormat
{
    None,
    Xls,
    Csv,
    Jsonl,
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
    QString store = QStringLiteral("mydata");
    bool clear_findings = false;
    bool drop_queue = false;
    QString output;
    ExportFormat output_format = ExportFormat::None;
    bool json = false;
    int workers = 20;
    QString log;
    bool quiet = false;

    // Whether a new task is to be seeded: lines on the command line or an input file.
    bool seeds_given() const { return !lines.isEmpty() || !inputs.isEmpty(); }
};

// arguments without the program name. Throws UsageError.
Options parse_options(const QStringList& arguments);

// The pattern for a name of a ready pattern (email, phone, zip), or the text itself.
QString expand_pattern(const QString& pattern);

// Throws UsageError when the regular-expression engine rejects the pattern; what names it in the
// message.
void check_pattern(const QString& pattern, const QString& what);

// The line list of each value, all in one list.
QStringList list_of(const QStringList& values);

QString help_text();
QString version_text();

} // namespace harvest
