#pragma once
// The extraction worker: the workers of a pool drain a task's queue together. In each pass a worker
// takes an entry from the task's store, makes the page's findings and links by the task's rules,
// and hands them back to the store, which keeps each new finding that passes the black and white
// lists and queues the links one level deeper. A WorkerPool owns the workers and what they share.

#include <atomic>
#include <mutex>

#include <QString>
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
    // Shared by all workers of a pool; set once by the owner.
    std::mutex* lock = nullptr;
    // The task's store, settings and rules, and what the workers count together (`lock` is its
    // mutex). Set once by the owner, filled in before every start.
    crawl::WorkShare* share = nullptr;
    // Stop request; looked at right after an entry has been taken from the queue. The owner
    // clears it before every start.
    std::atomic<bool> needstop{false};

    // Makes a running worker end before it takes another entry, idle or not: the page in hand is
    // finished (its findings and links stored), nothing more is taken. Used when the host goes
    // away or interrupts a task that is to be resumed later; the owner clears it before a start.
    void abandon();
    void clear_abandon() { m_abandoned = false; }
    // Whether the worker is to take no further entry (needstop, or abandoned).
    bool stopping() const { return needstop || m_abandoned; }

signals:
    void finisedsign(const QString& tid);
    void updateitemsign(const FindingNotice& notice);
    void processitemsign(const ProcessNotice& notice);
    // A page that yielded nothing because it failed (the window leaves it to the console line).
    void failedsign(const FailureNotice& notice);
    // The store could not be written, with the store's reason; sent once per task by the first
    // worker that met it, when the host's rules stop the task for it.
    void storefailedsign(const QString& reason);
    // The robots.txt of an origin (notice.url) could not be read, the first time in a run (the
    // reason in notice.reason): its pages wait in hand until it can be.
    void robotsunreachablesign(const FailureNotice& notice);

protected:
    void run() override;

private:
    std::atomic<bool> m_abandoned{false};
};
