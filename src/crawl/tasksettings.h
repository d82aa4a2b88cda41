#pragma once
// The settings a task runs with: what every worker is handed (the depth limit, the lists, the
// pattern, the proxies, and the limits and politeness of the command-line harvester) and the
// search-engine templates its keywords were seeded with. One struct for each, held once: the pool
// keeps the workers' settings for a task, and a store keeps a task's settings beside its queue.

#include <optional>
#include <string>
#include <string_view>

#include <QString>
#include <QStringList>

#include "utils/net/fetchlimits.h"

namespace crawl {

struct WorkerSettings
{
    qint64 searchdepth = 0;
    QStringList blacklist;
    QStringList whitelist;
    QString regularexpression;
    QStringList proxies;

    // Limits and politeness; the defaults are the window's behaviour.
    int timeout = sornex::net::default_wait_seconds; // seconds for connecting and every wait for data
    double max_time = 0.0;  // seconds a web task's page may take in all (every hop); 0: no limit
    QString user_agent;     // empty: the built-in one
    qint64 max_size = 0;    // bytes of a page's body a web task reads; 0: the built-in cap
    bool robots = false;    // obey robots.txt
    double delay = 0.0;     // seconds between two requests to one host
    int per_host = 0;       // requests to one host at a time; 0: no limit
    bool same_site = false; // follow links only to these sites and their subdomains:
    QStringList sites;      //   the hosts of the task's typed addresses
    qint64 max_pages = 0;   // pages this run fetches at most; 0: no limit (not part of a task's record)

    bool operator==(const WorkerSettings& o) const;
    bool operator!=(const WorkerSettings& o) const { return !(*this == o); }
};

struct TaskSettings
{
    WorkerSettings workers;
    QStringList search_engines; // the templates the keywords were seeded with

    bool operator==(const TaskSettings& o) const { return workers == o.workers && search_engines == o.search_engines; }
    bool operator!=(const TaskSettings& o) const { return !(*this == o); }
};

// A task's settings as a store keeps them (a JSON object), and back; nothing for a text that is not
// such an object.
std::string task_settings_json(const TaskSettings& settings);
std::optional<TaskSettings> task_settings_from_json(std::string_view text);

// A number setting as typed (the depth limit, the harvester's worker count): white space around it,
// an optional sign, decimal digits, within 64 bits. Nothing for anything else (an empty text,
// letters, a fraction, a number beyond 64 bits).
std::optional<qint64> whole_number(const QString& text);

} // namespace crawl
