#pragma once
// Typed access for the window and its dialogs to the settings file (g_cfg): the theme. The data
// store's keys are read and written through crawl/windowsettings. A value of another shape than
// asked for reads as the default.

#include <rapidjson/document.h>

#include <QString>

namespace appstore {

// The settings file's keys.
inline const QString theme_key = QStringLiteral("theme");

QString config_get_text(const QString& key, const QString& defaultvalue);
// Throws sornex::Error when the settings file cannot be written or holds a non-object.
void config_set_text(const QString& key, const QString& value);

} // namespace appstore
