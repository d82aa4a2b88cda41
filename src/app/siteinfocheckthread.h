#pragma once
// The version and documents check: one background run per program start that fetches the help
// documents feed and the latest version text, and reports them with successsign.

#include <QString>
#include <QThread>

#include "app/notices.h"

class SiteInfoCheckThread final : public QThread
{
    Q_OBJECT
public:
    // The two addresses default to the product's service; tests point them at a local server.
    explicit SiteInfoCheckThread(QObject* parent = nullptr);
    SiteInfoCheckThread(const QString& feedUrl, const QString& versionUrl, QObject* parent = nullptr);

signals:
    void failsign(const QString& message);
    void successsign(const SiteInfo& info);
    void finisedsign();

protected:
    void run() override;

private:
    QString m_feedUrl;
    QString m_versionUrl;
};
