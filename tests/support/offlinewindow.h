#pragma once
// Scratch surroundings for tests that build the main window: a temporary folder for the data store
// and the settings file (the test points sornex::l_cfg and sornex::g_cfg at storePath() and
// settingsPath()), the working folder at the built images, and every request of libcurl sent
// through the proxy environment to a loopback port that refuses connections, so that the version
// check the window starts by itself fails at once and never leaves the machine.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace sornex_test {

class OfflineWindowEnv
{
public:
    OfflineWindowEnv();
    ~OfflineWindowEnv();
    OfflineWindowEnv(const OfflineWindowEnv&) = delete;
    OfflineWindowEnv& operator=(const OfflineWindowEnv&) = delete;

    bool isValid() const { return m_dir.isValid(); }
    QString storePath() const;
    QString settingsPath() const;

private:
    QTemporaryDir m_dir;
    QString m_savedCwd;
};

// Sets (or with an empty value, removes) the proxy variables libcurl reads.
void setProxyEnvironment(const QByteArray& proxy);

// The folder the built images are in (beside the executable).
QString imageDir();

} // namespace sornex_test
