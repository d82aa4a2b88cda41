#pragma once
// Scratch surroundings for tests that build the main window: a fresh data store and settings file
// (ScratchFiles), the working folder at the built images, and the window's version check pointed
// at a loopback port that refuses connections, so that the check it starts by itself fails at once
// and never leaves the machine, whatever site the build was configured with.

#include <QByteArray>
#include <QString>

#include "support/guisupport.h"

namespace sornex_test {

class OfflineWindowEnv
{
public:
    OfflineWindowEnv();
    ~OfflineWindowEnv();
    OfflineWindowEnv(const OfflineWindowEnv&) = delete;
    OfflineWindowEnv& operator=(const OfflineWindowEnv&) = delete;

    QString storePath() const { return m_files.store(); }
    QString settingsPath() const { return m_files.settings(); }

    // Points the check of windows built from now on at these addresses.
    static void setCheckAddresses(const QString& feedUrl, const QString& versionUrl);

private:
    ScratchFiles m_files;
    QString m_savedCwd;
    QString m_savedFeed;
    QString m_savedVersion;
};

// Sets (or with an empty value, removes) the proxy variables that libcurl reads, and clears the
// variables that exempt hosts from the proxy.
void setProxyEnvironment(const QByteArray& proxy);

// The folder of the built images (beside the executable).
QString imageDir();

} // namespace sornex_test
