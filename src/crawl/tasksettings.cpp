#include "crawl/tasksettings.h"

#include <QRegularExpression>

#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace crawl {
namespace {

rapidjson::Value text_value(const QString& text, rapidjson::Document::AllocatorType& alloc)
{
    const QByteArray utf8 = text.toUtf8();
    return sornex::text::json::string_value(std::string_view(utf8.constData(), static_cast<std::size_t>(utf8.size())),
                                            alloc);
}

rapidjson::Value list_value(const QStringList& list, rapidjson::Document::AllocatorType& alloc)
{
    rapidjson::Value out(rapidjson::kArrayType);
    for (const QString& item : list)
        out.PushBack(text_value(item, alloc), alloc);
    return out;
}

QString text_of(const rapidjson::Value& v)
{
    return QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength()));
}

// Reads the members that the record holds; a member that is missing keeps its default, one of
// another shape fails the record.
class Record
{
public:
    explicit Record(const rapidjson::Value& v) : m_v(v) {}
    bool ok() const { return m_ok; }

    void text(const char* name, QString& out)
    {
        if (const rapidjson::Value* v = find(name))
            v->IsString() ? void(out = text_of(*v)) : fail();
    }
    void list(const char* name, QStringList& out)
    {
        const rapidjson::Value* v = find(name);
        if (!v)
            return;
        if (!v->IsArray())
            return fail();
        out.clear();
        for (const rapidjson::Value& item : v->GetArray()) {
            if (!item.IsString())
                return fail();
            out << text_of(item);
        }
    }
    template <typename Int> void whole(const char* name, Int& out)
    {
        if (const rapidjson::Value* v = find(name))
            v->IsInt64() ? void(out = static_cast<Int>(v->GetInt64())) : fail();
    }
    void flag(const char* name, bool& out)
    {
        if (const rapidjson::Value* v = find(name))
            v->IsBool() ? void(out = v->GetBool()) : fail();
    }
    void number(const char* name, double& out)
    {
        if (const rapidjson::Value* v = find(name))
            v->IsNumber() ? void(out = v->GetDouble()) : fail();
    }

private:
    const rapidjson::Value* find(const char* name) const
    {
        const auto it = m_v.FindMember(name);
        return it == m_v.MemberEnd() ? nullptr : &it->value;
    }
    void fail() { m_ok = false; }

    const rapidjson::Value& m_v;
    bool m_ok = true;
};

} // namespace

bool WorkerSettings::operator==(const WorkerSettings& o) const
{
    return searchdepth == o.searchdepth && blacklist == o.blacklist && whitelist == o.whitelist &&
           regularexpression == o.regularexpression && proxies == o.proxies && timeout == o.timeout &&
           max_time == o.max_time && user_agent == o.user_agent && max_size == o.max_size && robots == o.robots &&
           delay == o.delay && per_host == o.per_host && same_site == o.same_site && sites == o.sites;
}

std::string task_settings_json(const TaskSettings& settings)
{
    const WorkerSettings& w = settings.workers;
    rapidjson::Document record(rapidjson::kObjectType);
    auto& a = record.GetAllocator();
    record.AddMember("pattern", text_value(w.regularexpression, a), a);
    record.AddMember("searchdepth", rapidjson::Value(static_cast<int64_t>(w.searchdepth)), a);
    record.AddMember("search_engines", list_value(settings.search_engines, a), a);
    record.AddMember("blacklist", list_value(w.blacklist, a), a);
    record.AddMember("whitelist", list_value(w.whitelist, a), a);
    record.AddMember("proxies", list_value(w.proxies, a), a);
    record.AddMember("timeout", rapidjson::Value(w.timeout), a);
    record.AddMember("max_time", rapidjson::Value(w.max_time), a);
    record.AddMember("user_agent", text_value(w.user_agent, a), a);
    record.AddMember("max_size", rapidjson::Value(static_cast<int64_t>(w.max_size)), a);
    record.AddMember("robots", rapidjson::Value(w.robots), a);
    record.AddMember("delay", rapidjson::Value(w.delay), a);
    record.AddMember("per_host", rapidjson::Value(w.per_host), a);
    record.AddMember("same_site", rapidjson::Value(w.same_site), a);
    record.AddMember("sites", list_value(w.sites, a), a);
    return sornex::text::json::dumps(record);
}

std::optional<TaskSettings> task_settings_from_json(std::string_view text)
{
    rapidjson::Document doc;
    try {
        doc = sornex::text::json::loads(text);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    // A record without its pattern is no record (an emptied one reads as {}).
    if (!doc.IsObject() || !doc.HasMember("pattern") || !doc.HasMember("searchdepth"))
        return std::nullopt;
    TaskSettings s;
    WorkerSettings& w = s.workers;
    Record r(doc);
    r.text("pattern", w.regularexpression);
    r.whole("searchdepth", w.searchdepth);
    r.list("search_engines", s.search_engines);
    r.list("blacklist", w.blacklist);
    r.list("whitelist", w.whitelist);
    r.list("proxies", w.proxies);
    r.whole("timeout", w.timeout);
    r.number("max_time", w.max_time);
    r.text("user_agent", w.user_agent);
    r.whole("max_size", w.max_size);
    r.flag("robots", w.robots);
    r.number("delay", w.delay);
    r.whole("per_host", w.per_host);
    r.flag("same_site", w.same_site);
    r.list("sites", w.sites);
    if (!r.ok())
        return std::nullopt;
    return s;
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
