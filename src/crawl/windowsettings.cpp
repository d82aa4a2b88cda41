#include "crawl/windowsettings.h"

#include <rapidjson/document.h>

#include "crawl/defaults.h"
#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "utils/storage/sqlite3help.h"
#include "utils/text/jsonwriter.h"

namespace crawl {
namespace {

QString get_text(const std::string& store, const char* key, const QString& defaultvalue)
{
    rapidjson::Document def;
    const QByteArray utf8 = defaultvalue.toUtf8();
    def.SetString(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), def.GetAllocator());
    const rapidjson::Document v = sornex::storage::get_value(store, key, def);
    return v.IsString() ? QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength())) : defaultvalue;
}

qint64 get_int(const std::string& store, const char* key, qint64 defaultvalue)
{
    const rapidjson::Document v =
        sornex::storage::get_value(store, key, rapidjson::Value(static_cast<int64_t>(defaultvalue)));
    return v.IsInt64() ? v.GetInt64() : defaultvalue;
}

void set_text(const std::string& store, const char* key, const QString& value)
{
    rapidjson::Document doc;
    const QByteArray utf8 = value.toUtf8();
    const rapidjson::Value v = sornex::text::json::string_value(
        std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())), doc.GetAllocator());
    sornex::storage::set_value(store, key, v);
}

} // namespace

WindowSettings::WindowSettings(std::string store) : m_store(std::move(store)) {}

QString WindowSettings::search_engines() const
{
    return get_text(m_store, "search_engines", crawl::default_search_engine);
}
qint64 WindowSettings::searchdepth() const
{
    return get_int(m_store, "searchdepth", crawl::default_searchdepth);
}
QString WindowSettings::blacklist() const
{
    return get_text(m_store, "blacklist", crawl::default_blacklist);
}
QString WindowSettings::whitelist() const
{
    return get_text(m_store, "whitelist", crawl::default_whitelist);
}
QString WindowSettings::proxies() const
{
    return get_text(m_store, "proxies", crawl::default_proxies);
}
QString WindowSettings::kwds() const
{
    return get_text(m_store, "kwds", crawl::default_keywords);
}
QString WindowSettings::regularexpression() const
{
    return get_text(m_store, "regularexpression", crawl::ready_pattern(crawl::ReadyPattern::Email).pattern);
}

void WindowSettings::set_search_engines(const QString& text) const
{
    set_text(m_store, "search_engines", text);
}
void WindowSettings::set_searchdepth(qint64 depth) const
{
    sornex::storage::set_value(m_store, "searchdepth", rapidjson::Value(static_cast<int64_t>(depth)));
}
void WindowSettings::set_blacklist(const QString& text) const
{
    set_text(m_store, "blacklist", text);
}
void WindowSettings::set_whitelist(const QString& text) const
{
    set_text(m_store, "whitelist", text);
}
void WindowSettings::set_proxies(const QString& text) const
{
    set_text(m_store, "proxies", text);
}
void WindowSettings::set_kwds(const QString& text) const
{
    set_text(m_store, "kwds", text);
}
void WindowSettings::set_regularexpression(const QString& text) const
{
    set_text(m_store, "regularexpression", text);
}

WorkerSettings WindowSettings::worker_settings(const QString& pattern) const
{
    WorkerSettings s;
    s.searchdepth = searchdepth();
    s.blacklist = line_list(blacklist());
    s.whitelist = line_list(whitelist());
    s.proxies = line_list(proxies());
    s.regularexpression = pattern;
    return s;
}

WorkerSettings default_worker_settings(const QString& pattern)
{
    WorkerSettings s;
    s.searchdepth = crawl::default_searchdepth;
    s.blacklist = line_list(crawl::default_blacklist);
    s.whitelist = line_list(crawl::default_whitelist);
    s.proxies = line_list(crawl::default_proxies);
    s.regularexpression = pattern;
    return s;
}

} // namespace crawl
