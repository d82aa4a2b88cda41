#pragma once
// The application's module-level values: the version, the two file paths and every built-in
// default of the stored settings. The paths are computed once, when the program is loaded, from
// the folders as they are then; tests may point them elsewhere before building a window.

#include <QString>

namespace sornex {

extern const QString version;

extern QString g_cfg; // settings file: user-data folder + "Sornex_config.json"
extern QString l_cfg; // data store: executable folder + "mydata"

// Where the window's version and documents check asks; the product's service unless a test
// points them at a local server before building the window.
extern QString url_helpcategoryfeed;
extern QString url_versioncheck;

extern const QString default_keywords;
extern const QString default_search_engine;
extern const qint64 default_searchdepth;
extern const QString default_blacklist;
extern const QString default_whitelist;
extern const QString default_proxies;
extern const QString default_theme;

extern const QString default_email_regex;
extern const QString default_phone_regex;
extern const QString default_zipcode_regex;
extern const QString default_custom_regex;

} // namespace sornex
