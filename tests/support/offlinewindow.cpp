#include "support/offlinewindow.h"

#include <QDir>
#include <QFileInfo>

#include "app/defaults.h"
#include "support/testsupport.h"

namespace sornex_test {

void setProxyEnvironment(const QByteArray& proxy)
{
    for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
        if (proxy.isEmpty())
            qunsetenv(name);
        else
            qputenv(name, proxy);
    }
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
}

QString imageDir()
{
    return QFileInfo(executablePath()).absolutePath();
}

OfflineWindowEnv::OfflineWindowEnv()
    : m_savedCwd(QDir::currentPath()), m_savedFeed(sornex::url_helpcategoryfeed),
      m_savedVersion(sornex::url_versioncheck)
{
    QDir::setCurrent(imageDir());
    const QString closed = QStringLiteral("https://127.0.0.1:%1/").arg(freePort());
    setCheckAddresses(closed + QStringLiteral("feed/"), closed + QStringLiteral("version.txt"));
}

OfflineWindowEnv::~OfflineWindowEnv()
{
    setCheckAddresses(m_savedFeed, m_savedVersion);
    QDir::setCurrent(m_savedCwd);
}

void OfflineWindowEnv::setCheckAddresses(const QString& feedUrl, const QString& versionUrl)
{
    sornex::url_helpcategoryfeed = feedUrl;
    sornex::url_versioncheck = versionUrl;
}

} // namespace sornex_test
