#include "crawl/storevalues.h"

#include "utils/storage/sqlite3help.h"

namespace storevalues {

rapidjson::Value text_value(const QString& text, rapidjson::Document::AllocatorType& alloc)
{
    const QByteArray utf8 = text.toUtf8();
    return rapidjson::Value(utf8.constData(), static_cast<rapidjson::SizeType>(utf8.size()), alloc);
}

QString to_qstring(const rapidjson::Value& v)
{
    return QString::fromUtf8(v.GetString(), static_cast<int>(v.GetStringLength()));
}

QString get_text(const std::string& store, const QString& key, const QString& defaultvalue)
{
    rapidjson::Document def;
    def.CopyFrom(text_value(defaultvalue, def.GetAllocator()), def.GetAllocator());
    const rapidjson::Document v = sqlite3help::get_value(store, key.toStdString(), def);
    return v.IsString() ? to_qstring(v) : defaultvalue;
}

qint64 get_int(const std::string& store, const QString& key, qint64 defaultvalue)
{
    const rapidjson::Value def(static_cast<int64_t>(defaultvalue));
    const rapidjson::Document v = sqlite3help::get_value(store, key.toStdString(), def);
    return v.IsInt64() ? v.GetInt64() : defaultvalue;
}

void set_text(const std::string& store, const QString& key, const QString& value)
{
    rapidjson::Document doc;
    const rapidjson::Value v = text_value(value, doc.GetAllocator());
    sqlite3help::set_value(store, key.toStdString(), v);
}

void set_int(const std::string& store, const QString& key, qint64 value)
{
    sqlite3help::set_value(store, key.toStdString(), rapidjson::Value(static_cast<int64_t>(value)));
}

} // namespace storevalues
