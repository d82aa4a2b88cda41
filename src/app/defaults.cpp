#include "app/defaults.h"

#include "app/serviceurls.h"
#include "utils/base/pathfunc.h"

namespace sornex {
namespace {

QString settings_path()
{
    return QString::fromStdString(pathfunc::join_path(pathfunc::get_userdata_path(), "Sornex_config.json"));
}

QString store_path()
{
    return QString::fromStdString(pathfunc::join_path(pathfunc::get_modulepath(), "mydata"));
}

} // namespace

const QString version = QStringLiteral("1.0.0.2");

QString g_cfg = settings_path();
QString l_cfg = store_path();

QString url_helpcategoryfeed = QString::fromUtf8(service::url_helpcategoryfeed);
QString url_versioncheck = QString::fromUtf8(service::url_versioncheck);

const QString default_keywords = QStringLiteral("https://www.wikipedia.org/\n"
                                                "https://blog.twitter.com/\n"
                                                "keyword1\n"
                                                "keyword2");
const QString default_search_engine = QStringLiteral("https://www.bing.com/search?q={keyword}\n"
                                                     "https://www.google.com/search?q={keyword}");
const qint64 default_searchdepth = 5;
const QString default_blacklist = QStringLiteral("*.png\n*.jpg\n*.bmp\n*.jpeg\n*.gif\n*.exe\n*.zip\n*.dmg\n"
                                                 "*.tar.gz\n*.php\n*.html\n*.htm\n*.js");
const QString default_whitelist;
const QString default_proxies;
const QString default_theme = QStringLiteral("No Skin");

const QString default_email_regex = QStringLiteral("[a-z0-9\\.\\-+_]+@[a-z0-9\\.\\-+_]+\\.[a-z]+");
const QString default_phone_regex = QStringLiteral(
    "(\\d{3}[-\\.\\s]??\\d{3}[-\\.\\s]??\\d{4}|\\(\\d{3}\\)\\s*\\d{3}[-\\.\\s]??\\d{4}|\\d{3}[-\\.\\s]??\\d{4})");
const QString default_zipcode_regex = QStringLiteral("(?!\\A)\\b\\d{5}(?:-\\d{4})?\\b");
const QString default_custom_regex;

} // namespace sornex
