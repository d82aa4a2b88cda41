#pragma once
// The extraction worker: twenty of them drain the stored crawl queue (`waitlist`) together,
// merging new findings into `datalist` and queueing the links of every page one level deeper.
// The store is the only copy of both; every read-modify-write of them happens under the one mutex
// that all workers share.

#include <atomic>
#include <condition_variable>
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
    ~CheckThread() override;
    Q_DISABLE_COPY_MOVE(CheckThread)

    // Version-4 UUID as 32 lower-case hex digits; fixed for the object's life.
    QString tid;
    // Shared by all workers; set once by the owner.
    std::mutex* lock = nullptr;
    // Signalled (with `lock` held) whenever a worker has appended to the queue, so that idle
    // workers wait on it instead of polling the store. Set once by the owner; may stay null.
    std::condition_variable* queuechanged = nullptr;
    // Stop request; looked at right after an entry has been taken from the queue. The owner
    // clears it before every start.
    std::atomic<bool> needstop{false};

    // Settings handed over by the window before every start.
    qint64 searchdepth = 0;
    QStringList blacklist;
    QStringList whitelist;
    QString regularexpression;
    QStringList proxies;

    // Makes a running worker end at its next opportunity, idle or not, without any further
    // store access; used only when the window goes away in the middle of a task.
    void abandon();

signals:
    void finisedsign(const QString& tid);
    void updateitemsign(const FindingNotice& notice);
    void processitemsign(const ProcessNotice& notice);

protected:
    void run() override;

private:
    std::atomic<bool> m_abandoned{false};
};
