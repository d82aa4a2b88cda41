#pragma once
// Typed access for the window and dialogs to the data store (l_cfg) and the settings file (g_cfg).
// A stored value of another shape than asked for reads as the default.

#include <rapidjson/document.h>

#include <QString>

namespace appstore {

QString get_text(const QString& key, const QString& defaultvalue);
qint64 get_int(const QString& key, qint64 defaultvalue);
// Both throw sornex::Error when the store file cannot be opened.
void set_text(const QString& key, const QString& value);
void set_int(const QString& key, qint64 value);

QString config_get_text(const QString& key, const QString& defaultvalue);
// Throws sornex::Error when the settings file cannot be written or holds a non-object.
void config_set_text(const QString& key, const QString& value);

} // namespace appstore
