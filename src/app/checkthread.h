#pragma once
// The extraction worker: twenty of them drain the stored crawl queue together.

#include <atomic>
#include <mutex>

#include <QString>
#include <QStringList>
#include <QThread>

#include "app/notices.h"

class CheckThread final : public QThread
{
    Q_OBJECT
public:
    explicit CheckThread(QObject* parent = nullptr);

    QString tid;
    std::mutex* lock = nullptr;
    std::atomic<bool> needstop{false};

    qint64 searchdepth = 0;
    QStringList blacklist;
    QStringList whitelist;
    QString regularexpression;
    QStringList proxies;

signals:
    void finisedsign(const QString& tid);
    void updateitemsign(const FindingNotice& notice);
    void processitemsign(const ProcessNotice& notice);

protected:
    void run() override;
};
