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

// The stored search-engine templates text, and the stored pattern, or their defaults.
QString stored_search_engines(const std::string& store);
QString stored_pattern(const std::string& store);

// A number setting as typed (the depth limit, the harvester's worker count): white space around it,
// an optional sign, decimal digits, within 64 bits. Nothing for anything else (an empty text,
// letters, a fraction, a number beyond 64 bits).
std::optional<qint64> whole_number(const QString& text);

} // namespace crawl
