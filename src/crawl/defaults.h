#pragma once
// The built-in defaults of the stored crawl settings and the ready patterns, shared by every host
// of the crawl core.

#include <QString>

namespace sornex {

// The program's version, as the build configures it.
extern const QString version;

extern const QString default_search_engine;
extern const qint64 default_searchdepth;
extern const QString default_blacklist;
extern const QString default_whitelist;
extern const QString default_proxies;

extern const QString default_email_regex;
extern const QString default_phone_regex;
extern const QString default_zipcode_regex;
extern const QString default_custom_regex;

} // namespace sornex
