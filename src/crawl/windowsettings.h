#pragma once
// The settings kept in the window's data store, each key named here and nowhere else: the crawl
// settings of the settings dialog (search_engines, searchdepth, blacklist, whitelist, proxies) and
// the window's last input (kwds, regularexpression). The window, its settings dialog and the
// command-line harvester read and write them through this module. Texts are stored exactly as
// typed; the line-list rule is applied when a task reads them. A value that cannot be read yields
// its built-in default (the store traces why).

#include <string>

#include <QString>

#include "crawl/tasksettings.h"

namespace crawl {

class WindowSettings final
{
public:
    explicit WindowSettings(std::string store);

    QString search_engines() const;
    qint64 searchdepth() const;
    QString blacklist() const;
    QString whitelist() const;
    QString proxies() const;
    QString kwds() const;
    QString regularexpression() const;

    // Each throws sornex::Error when the store file cannot be opened; another failure is traced by
    // the store and leaves the old value.
    void set_search_engines(const QString& text) const;
    void set_searchdepth(qint64 depth) const;
    void set_blacklist(const QString& text) const;
    void set_whitelist(const QString& text) const;
    void set_proxies(const QString& text) const;
    void set_kwds(const QString& text) const;
    void set_regularexpression(const QString& text) const;

    // The settings every worker of a task is handed: the depth limit, and the lists by the line-list
    // rule; the pattern is the caller's (the window's pattern box, a task's own).
    WorkerSettings worker_settings(const QString& pattern) const;

private:
    std::string m_store;
};

// The workers' settings of a store that does not exist yet: the built-in defaults.
WorkerSettings default_worker_settings(const QString& pattern);

} // namespace crawl
