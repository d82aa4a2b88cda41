#include "crawl/defaults.h"

#include "crawl/version.h"

namespace sornex {

const QString version = QStringLiteral(SORNEX_VERSION);

const QString default_search_engine = QStringLiteral("https://www.bing.com/search?q={keyword}\n"
                                                     "https://www.google.com/search?q={keyword}");
const qint64 default_searchdepth = 5;
const QString default_blacklist = QStringLiteral("*.png\n*.jpg\n*.bmp\n*.jpeg\n*.gif\n*.exe\n*.zip\n*.dmg\n"
                                                 "*.tar.gz\n*.php\n*.html\n*.htm\n*.js");
const QString default_whitelist;
const QString default_proxies;

const QString default_email_regex = QStringLiteral("[a-z0-9\\.\\-+_]+@[a-z0-9\\.\\-+_]+\\.[a-z]+");
const QString default_phone_regex = QStringLiteral(
    "(\\d{3}[-\\.\\s]??\\d{3}[-\\.\\s]??\\d{4}|\\(\\d{3}\\)\\s*\\d{3}[-\\.\\s]??\\d{4}|\\d{3}[-\\.\\s]??\\d{4})");
const QString default_zipcode_regex = QStringLiteral("(?!\\A)\\b\\d{5}(?:-\\d{4})?\\b");
const QString default_custom_regex;

} // namespace sornex
