#pragma once
// Typed access to single values of a data store, for the hosts of the crawl core (the window and
// its dialogs through appstore, the command-line harvester directly). A stored value of another
// shape than asked for reads as the default.

#include <string>

#include <rapidjson/document.h>

#include <QString>

namespace storevalues {

QString get_text(const std::string& store, const QString& key, const QString& defaultvalue);
qint64 get_int(const std::string& store, const QString& key, qint64 defaultvalue);

// Each throws sornex::Error when the store file cannot be opened; other failures are traced by
// the store and leave the old value.
void set_text(const std::string& store, const QString& key, const QString& value);
void set_int(const std::string& store, const QString& key, qint64 value);

// A text as a JSON string value, and back.
rapidjson::Value text_value(const QString& text, rapidjson::Document::AllocatorType& alloc);
QString to_qstring(const rapidjson::Value& v);

} // namespace storevalues
