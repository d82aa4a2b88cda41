#include "app/siteinfocheckthread.h"

#include <exception>

#include "app/defaults.h"
#include "app/docfeed.h"
#include "app/serviceurls.h"
#include "utils/trace.h"
#include "utils/url2json.h"

SiteInfoCheckThread::SiteInfoCheckThread(QObject* parent)
    : SiteInfoCheckThread(QString::fromLatin1(sornex::service::url_helpcategoryfeed),
                          QString::fromLatin1(sornex::service::url_versioncheck), parent)
{
}

SiteInfoCheckThread::SiteInfoCheckThread(const QString& feedUrl, const QString& versionUrl, QObject* parent)
    : QThread(parent), m_feedUrl(feedUrl), m_versionUrl(versionUrl)
{
}

// The documents come first: when the feed cannot be read, the version is not asked for at all.
// Neither fetch has a time limit; a silent server keeps this thread waiting, and the program ends
// without waiting for it.
void SiteInfoCheckThread::run()
{
    try {
        const std::string feed = url2json::url2string(m_feedUrl.toStdString());
        const QList<DocLink> documents = docfeed::select_documents(QString::fromStdString(feed));

        const QString serverVersion = QString::fromStdString(url2json::url2string(m_versionUrl.toStdString()));
        SiteInfo info;
        info.upgradebtn = serverVersion != sornex::version;
        info.info = info.upgradebtn
                        ? QStringLiteral("New version %1 found! Click the button below to upgrade for free.")
                              .arg(serverVersion)
                        : QStringLiteral("The current version %1 is up-to-date.").arg(sornex::version);
        info.doclist = documents;
        emit successsign(info);
    } catch (const std::exception& e) {
        sornex::print_trace("SiteInfoCheckThread.run", e);
        emit failsign(QString::fromUtf8(e.what()));
    }
    emit finisedsign();
}
