#include "app/appstore.h"

#include "app/defaults.h"
#include "utils/storage/confighelp.h"
#include "utils/storage/sqlite3help.h"

namespace appstore {
namespace {

rapidjson::Value text_value(const QString& text, rapidjson::Document::AllocatorType& alloc)
{
    const QByteArray utf8 = text.toUtf8();
    return rapidjson::Value(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), alloc);
}

QString to_qstring(const rapidjson::Value& v)
{
    return QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength()));
}

} // namespace

rapidjson::Document get_json(const QString& key, const rapidjson::Value& defaultvalue)
{
    return sqlite3help::get_value(sornex::l_cfg.toStdString(), key.toStdString(), defaultvalue);
}

QString get_text(const QString& key, const QString& defaultvalue)
{
    rapidjson::Document def;
    def.CopyFrom(text_value(defaultvalue, def.GetAllocator()), def.GetAllocator());
    const rapidjson::Document v = sqlite3help::get_value(sornex::l_cfg.toStdString(), key.toStdString(), def);
    return v.IsString() ? to_qstring(v) : defaultvalue;
}

qint64 get_int(const QString& key, qint64 defaultvalue)
{
    const rapidjson::Value def(static_cast<int64_t>(defaultvalue));
    const rapidjson::Document v = sqlite3help::get_value(sornex::l_cfg.toStdString(), key.toStdString(), def);
    return v.IsInt64() ? v.GetInt64() : defaultvalue;
}

void set_text(const QString& key, const QString& value)
{
    rapidjson::Document doc;
    rapidjson::Value v = text_value(value, doc.GetAllocator());
    sqlite3help::set_value(sornex::l_cfg.toStdString(), key.toStdString(), v);
}

void set_json(const QString& key, const rapidjson::Value& value)
{
    sqlite3help::set_value(sornex::l_cfg.toStdString(), key.toStdString(), value);
}

void set_int(const QString& key, qint64 value)
{
    sqlite3help::set_value(sornex::l_cfg.toStdString(), key.toStdString(),
                           rapidjson::Value(static_cast<int64_t>(value)));
}

QString config_get_text(const QString& key, const QString& defaultvalue)
{
    rapidjson::Document def;
    def.CopyFrom(text_value(defaultvalue, def.GetAllocator()), def.GetAllocator());
    const rapidjson::Document v = confighelp::get_value(sornex::g_cfg.toStdString(), key.toStdString(), def);
    return v.IsString() ? to_qstring(v) : defaultvalue;
}

void config_set_text(const QString& key, const QString& value)
{
    rapidjson::Document doc;
    rapidjson::Value v = text_value(value, doc.GetAllocator());
    confighelp::set_value(sornex::g_cfg.toStdString(), key.toStdString(), v);
}

} // namespace appstore
