#pragma once
// The settings a task hands to every worker, as the data store holds them.

#include <optional>
#include <string>

#include <QString>
#include <QStringList>

namespace crawl {

struct WorkerSettings
{
    qint64 searchdepth = 0;
    QStringList blacklist;
    QStringList whitelist;
    QString regularexpression;
    QStringList proxies;
};

// The stored depth limit and lists (each multi-line text read by the line-list rule), or their
// defaults; the pattern is the caller's (the window's pattern box, the harvester's option).
WorkerSettings stored_worker_settings(const std::string& store, const QString& pattern);
// The same built-in defaults, without a store.
WorkerSettings default_worker_settings();

// The stored search-engine templates text, and the stored pattern, or their defaults.
QString stored_search_engines(const std::string& store);
QString stored_pattern(const std::string& store);

// The settings a command-line task was started with, kept in the store beside its queue (under a
// key of its own, which the window does not read) so that every resume runs with them until the
// task ends. Lists as line lists; the templates only tell a resume with other ones apart.
struct TaskSettings
{
    QString pattern;
    qint64 searchdepth = 0;
    QStringList search_engines;
    QStringList blacklist;
    QStringList whitelist;
    QStringList proxies;

    bool operator==(const TaskSettings& o) const;
};

// The record of the task in the store, if there is one (nothing when it was never written, was
// cleared, or cannot be read).
std::optional<TaskSettings> stored_task_settings(const std::string& store);
// Writes the record; *failure says why when it could not be written (false). Throws sornex::Error
// when the store cannot be opened.
bool store_task_settings(const std::string& store, const TaskSettings& settings, std::string* failure = nullptr);
// Removes the record's content (at the end of the task).
bool clear_task_settings(const std::string& store);

// A number setting as typed (the depth limit, the harvester's worker count): white space around it,
// an optional sign, decimal digits, within 64 bits. Nothing for anything else (an empty text,
// letters, a fraction, a number beyond 64 bits).
std::optional<qint64> whole_number(const QString& text);

} // namespace crawl
