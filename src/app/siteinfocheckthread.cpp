#include "app/siteinfocheckthread.h"

#include <exception>

#include "app/defaults.h"
#include "app/docfeed.h"
#include "app/serviceurls.h"
#include "app/url2json.h"
#include "utils/base/trace.h"

namespace {
// QString::fromUtf8 drops a leading byte-order mark; the version text is compared exactly as
// received, so a mark stays in it.
QString exact_text(const std::string& utf8)
{
    static const std::string bom = "\xEF\xBB\xBF";
    if (utf8.compare(0, bom.size(), bom) == 0)
        return QChar(0xFEFF) + QString::fromUtf8(utf8.data() + bom.size(), static_cast<int>(utf8.size() - bom.size()));
    return QString::fromStdString(utf8);
}
} // namespace

SiteInfoCheckThread::SiteInfoCheckThread(QObject* parent)
    : SiteInfoCheckThread(QString::fromLatin1(sornex::service::url_helpcategoryfeed),
                          QString::fromLatin1(sornex::service::url_versioncheck), parent)
{}

SiteInfoCheckThread::SiteInfoCheckThread(const QString& feedUrl, const QString& versionUrl, QObject* parent)
    : QThread(parent), m_feedUrl(feedUrl), m_versionUrl(versionUrl)
{}

// The documents come first: when the feed cannot be read, the version is not asked for at all.
// Neither fetch has a time limit; a silent server keeps this thread waiting, and the program ends
// without waiting for it.
void SiteInfoCheckThread::run()
{
    try {
        const std::string feed = url2json::url2string(m_feedUrl.toStdString());
        const QList<DocLink> documents = docfeed::select_documents(QString::fromStdString(feed));

        const QString serverVersion = exact_text(url2json::url2string(m_versionUrl.toStdString()));
        SiteInfo info;
        info.upgradebtn = serverVersion != crawl::version;
        info.info =
            info.upgradebtn
                ? QStringLiteral("New version %1 found! Click the button below to upgrade for free.").arg(serverVersion)
                : QStringLiteral("The current version %1 is up-to-date.").arg(crawl::version);
        info.doclist = documents;
        notice_sent();
        emit successsign(info);
    } catch (const std::exception& e) {
        sornex::print_trace("SiteInfoCheckThread.run", e);
        const QString why = QString::fromUtf8(e.what());
        notice_sent();
        emit failsign(why);
    }
    notice_sent();
    emit finisedsign();
}
