#pragma once
// The window's module-level values: the two file paths and the defaults of the values only the
// window stores. The paths are computed once, when the program is loaded, from the folders as they
// are then; tests may point them elsewhere before building a window. The version and the crawl
// settings' defaults come with the crawl core.

#include <QString>

#include "crawl/defaults.h"

namespace sornex {

extern QString g_cfg; // settings file: user-data folder + "Sornex_config.json"
extern QString l_cfg; // data store: executable folder + "mydata"

// Where the window's version and documents check asks; the product's service unless a test
// points them at a local server before building the window.
extern QString url_helpcategoryfeed;
extern QString url_versioncheck;

extern const QString default_theme;

} // namespace sornex
