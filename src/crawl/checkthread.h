#pragma once
// The extraction worker: twenty of them drain the stored crawl queue together, merging new
// findings into the stored findings and queueing the links of every page one level deeper. The
// store is the only copy of both (crawl::TaskStore); every step that changes them runs under the
// one mutex that all workers share. A WorkerPool owns the workers and what they share.

#include <atomic>
#include <mutex>
#include <string>

#include <QString>
#include <QStringList>
#include <QThread>

#include "crawl/notices.h"

namespace crawl {
struct WorkShare;
} // namespace crawl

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
    // What the workers of one pool share besides the mutex (`lock` is its mutex): the condition idle
    // workers wait on, the host's rules and the entries in hand. Set once by the owner; may stay
    // null, and the worker then polls the store and keeps to the window's rules.
    crawl::WorkShare* share = nullptr;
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
    // A page that yielded nothing because it failed (the window leaves it to the console line).
    void failedsign(const FailureNotice& notice);
    // The store could not be written, with the store's reason; sent once per task by the first
    // worker that met it, when the host's rules stop the task for it.
    void storefailedsign(const QString& reason);

protected:
    void run() override;

private:
    std::atomic<bool> m_abandoned{false};
};
