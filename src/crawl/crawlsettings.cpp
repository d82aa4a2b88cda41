#include "crawl/crawlsettings.h"

#include <QRegularExpression>

#include "crawl/defaults.h"
#include "crawl/seeding.h"
#include "crawl/storevalues.h"

namespace crawl {

WorkerSettings stored_worker_settings(const std::string& store, const QString& pattern)
{
    WorkerSettings s;
    s.searchdepth = storevalues::get_int(store, QStringLiteral("searchdepth"), sornex::default_searchdepth);
    s.blacklist = line_list(storevalues::get_text(store, QStringLiteral("blacklist"), sornex::default_blacklist));
    s.whitelist = line_list(storevalues::get_text(store, QStringLiteral("whitelist"), sornex::default_whitelist));
    s.proxies = line_list(storevalues::get_text(store, QStringLiteral("proxies"), sornex::default_proxies));
    s.regularexpression = pattern;
    return s;
}

QString stored_search_engines(const std::string& store)
{
    return storevalues::get_text(store, QStringLiteral("search_engines"), sornex::default_search_engine);
}

QString stored_pattern(const std::string& store)
{
    return storevalues::get_text(store, QStringLiteral("regularexpression"), sornex::default_email_regex);
}

std::optional<qint64> whole_number(const QString& text)
{
    static const QRegularExpression pattern(QStringLiteral("\\A[+-]?[0-9]+\\z"));
    const QString trimmed = text.trimmed();
    if (!pattern.match(trimmed).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = trimmed.toLongLong(&ok, 10);
    return ok ? std::optional<qint64>(value) : std::nullopt;
}

} // namespace crawl
