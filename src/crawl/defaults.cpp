#include "crawl/defaults.h"

#include "crawl/readypatterns.h"
#include "crawl/version.h"

namespace crawl {

const QString version = QStringLiteral(SORNEX_VERSION);

const QString default_search_engine = QStringLiteral("https://www.bing.com/search?q={keyword}\n"
                                                     "https://www.google.com/search?q={keyword}");
const qint64 default_searchdepth = 5;
const QString default_blacklist = QStringLiteral("*.png\n*.jpg\n*.bmp\n*.jpeg\n*.gif\n*.exe\n*.zip\n*.dmg\n"
                                                 "*.tar.gz\n*.php\n*.html\n*.htm\n*.js");
const QString default_whitelist;
const QString default_keywords = QStringLiteral("https://www.wikipedia.org/\n"
                                                "https://blog.twitter.com/\n"
                                                "keyword1\n"
                                                "keyword2");
const QString default_proxies;

const QString& default_email_regex = ready_pattern(ReadyPattern::Email).pattern;
const QString& default_phone_regex = ready_pattern(ReadyPattern::Phone).pattern;
const QString& default_zipcode_regex = ready_pattern(ReadyPattern::Zip).pattern;
const QString& default_custom_regex = ready_pattern(ReadyPattern::Custom).pattern;

} // namespace crawl
