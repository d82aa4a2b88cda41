#pragma once
// The extraction worker: twenty of them drain the stored crawl queue together, merging new
// findings into the stored findings and queueing the links of every page one level deeper. The
// store is the only copy of both (crawl::TaskStore); every step that changes them runs under the
// one mutex that all workers share. A WorkerPool owns the workers and what they share.

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

#include <QString>
#include <QStringList>
#include <QThread>

#include "crawl/notices.h"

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

    // Settings handed over by the owner before every start.
    std::string store; // the data store file
    qint64 searchdepth = 0;
    QStringList blacklist;
    QStringList whitelist;
    QString regularexpression;
    QStringList proxies;

    // Makes a running worker end before it takes another entry, idle or not: the page in hand is
    // finished (its findings and links stored), nothing more is taken. Used when the host goes
    // away or interrupts a task that is to be resumed later; the owner clears it before a start.
    void abandon();
    void clear_abandon() { m_abandoned = false; }

signals:
    void finisedsign(const QString& tid);
    void updateitemsign(const FindingNotice& notice);
    void processitemsign(const ProcessNotice& notice);

protected:
    void run() override;

private:
    std::atomic<bool> m_abandoned{false};
};
