#include "app/appstore.h"

#include "app/defaults.h"
#include "crawl/storevalues.h"
#include "app/confighelp.h"

namespace appstore {
namespace {

std::string store()
{
    return sornex::l_cfg.toStdString();
}

} // namespace

QString get_text(const QString& key, const QString& defaultvalue)
{
    return storevalues::get_text(store(), key, defaultvalue);
}

qint64 get_int(const QString& key, qint64 defaultvalue)
{
    return storevalues::get_int(store(), key, defaultvalue);
}

void set_text(const QString& key, const QString& value)
{
    storevalues::set_text(store(), key, value);
}

void set_int(const QString& key, qint64 value)
{
    storevalues::set_int(store(), key, value);
}

QString config_get_text(const QString& key, const QString& defaultvalue)
{
    rapidjson::Document def;
    def.CopyFrom(storevalues::text_value(defaultvalue, def.GetAllocator()), def.GetAllocator());
    const rapidjson::Document v = confighelp::get_value(sornex::g_cfg.toStdString(), key.toStdString(), def);
    return v.IsString() ? storevalues::to_qstring(v) : defaultvalue;
}

void config_set_text(const QString& key, const QString& value)
{
    rapidjson::Document doc;
    const rapidjson::Value v = storevalues::text_value(value, doc.GetAllocator());
    confighelp::set_value(sornex::g_cfg.toStdString(), key.toStdString(), v);
}

} // namespace appstore
