#include "app/defaults.h"

#include "app/pathfunc.h"
#include "app/serviceurls.h"

namespace sornex {
namespace {

QString settings_path()
{
    return QString::fromStdString(pathfunc::join_path(pathfunc::get_userdata_path(), "Sornex_config.json"));
}

QString store_path()
{
    return QString::fromStdString(pathfunc::join_path(pathfunc::get_modulepath(), crawl::default_store_name));
}

} // namespace

QString g_cfg = settings_path();
QString l_cfg = store_path();

QString url_helpcategoryfeed = QString::fromUtf8(service::url_helpcategoryfeed);
QString url_versioncheck = QString::fromUtf8(service::url_versioncheck);

const QString default_theme = QStringLiteral("No Skin");

} // namespace sornex
