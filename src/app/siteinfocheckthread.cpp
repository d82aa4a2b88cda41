#include "app/siteinfocheckthread.h"

#include "app/serviceurls.h"

SiteInfoCheckThread::SiteInfoCheckThread(QObject* parent)
    : SiteInfoCheckThread(QString::fromLatin1(sornex::service::url_helpcategoryfeed),
                          QString::fromLatin1(sornex::service::url_versioncheck), parent)
{
}

SiteInfoCheckThread::SiteInfoCheckThread(const QString& feedUrl, const QString& versionUrl, QObject* parent)
    : QThread(parent), m_feedUrl(feedUrl), m_versionUrl(versionUrl)
{
}

void SiteInfoCheckThread::run()
{
    emit failsign(QStringLiteral("not implemented"));
    emit finisedsign();
}
