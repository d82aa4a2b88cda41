#include "app/appstore.h"

#include "app/confighelp.h"
#include "app/defaults.h"

namespace appstore {

QString config_get_text(const QString& key, const QString& defaultvalue)
{
    rapidjson::Document def;
    const QByteArray utf8 = defaultvalue.toUtf8();
    def.SetString(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), def.GetAllocator());
    const rapidjson::Document v = confighelp::get_value(sornex::g_cfg.toStdString(), key.toStdString(), def);
    return v.IsString() ? QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength())) : defaultvalue;
}

void config_set_text(const QString& key, const QString& value)
{
    rapidjson::Document doc;
    const QByteArray utf8 = value.toUtf8();
    const rapidjson::Value v(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), doc.GetAllocator());
    confighelp::set_value(sornex::g_cfg.toStdString(), key.toStdString(), v);
}

} // namespace appstore
