#include "support/offlinewindow.h"

#include <QDir>
#include <QFileInfo>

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
    : m_savedCwd(QDir::currentPath())
{
    QDir::setCurrent(imageDir());
    setProxyEnvironment("http://127.0.0.1:" + QByteArray::number(freePort()));
}

OfflineWindowEnv::~OfflineWindowEnv()
{
    setProxyEnvironment(QByteArray());
    QDir::setCurrent(m_savedCwd);
}

QString OfflineWindowEnv::storePath() const
{
    return m_dir.filePath(QStringLiteral("mydata"));
}

QString OfflineWindowEnv::settingsPath() const
{
    return m_dir.filePath(QStringLiteral("Sornex_config.json"));
}

} // namespace sornex_test
