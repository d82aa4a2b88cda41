#include "crawl/crawlsettings.h"

#include <QRegularExpression>

#include "crawl/defaults.h"
#include "crawl/seeding.h"
#include "crawl/storevalues.h"
#include "utils/storage/sqlite3help.h"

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

WorkerSettings default_worker_settings()
{
    WorkerSettings s;
    s.searchdepth = sornex::default_searchdepth;
    s.blacklist = line_list(sornex::default_blacklist);
    s.whitelist = line_list(sornex::default_whitelist);
    s.proxies = line_list(sornex::default_proxies);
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

namespace {

constexpr const char* kTaskKey = "harvest_task";

rapidjson::Value list_value(const QStringList& list, rapidjson::Document::AllocatorType& alloc)
{
    rapidjson::Value out(rapidjson::kArrayType);
    for (const QString& item : list)
        out.PushBack(storevalues::text_value(item, alloc), alloc);
    return out;
}

std::optional<QStringList> list_of(const rapidjson::Value& record, const char* name)
{
    const auto it = record.FindMember(name);
    if (it == record.MemberEnd() || !it->value.IsArray())
        return std::nullopt;
    QStringList out;
    for (const rapidjson::Value& item : it->value.GetArray()) {
        if (!item.IsString())
            return std::nullopt;
        out << storevalues::to_qstring(item);
    }
    return out;
}

} // namespace

bool TaskSettings::operator==(const TaskSettings& o) const
{
    return pattern == o.pattern && searchdepth == o.searchdepth && search_engines == o.search_engines &&
           blacklist == o.blacklist && whitelist == o.whitelist && proxies == o.proxies;
}

std::optional<TaskSettings> stored_task_settings(const std::string& store)
{
    const rapidjson::Document record =
        sqlite3help::get_value(store, kTaskKey, rapidjson::Value(rapidjson::kObjectType));
    if (!record.IsObject())
        return std::nullopt;
    const auto pattern = record.FindMember("pattern");
    const auto depth = record.FindMember("searchdepth");
    if (pattern == record.MemberEnd() || !pattern->value.IsString() || depth == record.MemberEnd() ||
        !depth->value.IsInt64())
        return std::nullopt;
    TaskSettings s;
    s.pattern = storevalues::to_qstring(pattern->value);
    s.searchdepth = depth->value.GetInt64();
    const std::optional<QStringList> engines = list_of(record, "search_engines");
    const std::optional<QStringList> black = list_of(record, "blacklist");
    const std::optional<QStringList> white = list_of(record, "whitelist");
    const std::optional<QStringList> proxies = list_of(record, "proxies");
    if (!engines || !black || !white || !proxies)
        return std::nullopt;
    s.search_engines = *engines;
    s.blacklist = *black;
    s.whitelist = *white;
    s.proxies = *proxies;
    return s;
}

bool store_task_settings(const std::string& store, const TaskSettings& settings, std::string* failure)
{
    rapidjson::Document record(rapidjson::kObjectType);
    auto& alloc = record.GetAllocator();
    record.AddMember("pattern", storevalues::text_value(settings.pattern, alloc), alloc);
    record.AddMember("searchdepth", rapidjson::Value(static_cast<int64_t>(settings.searchdepth)), alloc);
    record.AddMember("search_engines", list_value(settings.search_engines, alloc), alloc);
    record.AddMember("blacklist", list_value(settings.blacklist, alloc), alloc);
    record.AddMember("whitelist", list_value(settings.whitelist, alloc), alloc);
    record.AddMember("proxies", list_value(settings.proxies, alloc), alloc);
    return sqlite3help::set_value(store, kTaskKey, record, failure);
}

bool clear_task_settings(const std::string& store)
{
    return sqlite3help::set_value(store, kTaskKey, rapidjson::Value(rapidjson::kObjectType));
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
