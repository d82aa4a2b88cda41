// The worker pool's lifetimes and its interrupt: a pool destroyed while its workers wait on an empty
// queue or fetch pages of a slow local site ends without touching anything already destroyed (the
// sanitizer builds check that), and an interrupted task keeps every waiting entry in the store.

#include <atomic>
#include <memory>
#include <mutex>
#include <set>

#include <QTemporaryDir>
#include <QtTest>

#include "crawl/checkthread.h"
#include "crawl/defaults.h"
#include "crawl/seeding.h"
#include "crawl/tasksettings.h"
#include "crawl/windowrules.h"
#include "crawl/windowstore.h"
#include "crawl/workerpool.h"
#include "support/servers.h"
#include "support/testsupport.h"

namespace {

// A site of `pages` pages below /s/ of a started server, each with one address of its own and
// links to the next three pages, served slowly (see initTestCase) so that a task is still running
// when the test acts.
void writeSite(const sornex_test::NginxServer& web, int pages)
{
    for (int i = 0; i < pages; ++i) {
        QByteArray body = "<p>mail" + QByteArray::number(i) + "@site.test</p>";
        for (int k = 1; k <= 3; ++k)
            body += "<a href=\"" + web.url(QStringLiteral("/s/%1.html").arg((i + k) % pages)).toUtf8() + "\">next</a>";
        body += QByteArray(6000, ' ');
        web.writeDocument(QStringLiteral("s/%1.html").arg(i), body);
    }
}

// What the workers told, counted on their own threads.
struct Told
{
    std::mutex mutex;
    std::set<QString> fetched;
    std::atomic<int> findings{0};
    std::atomic<int> ended{0};

    void listen(crawl::WorkerPool& pool)
    {
        for (CheckThread* worker : pool.workers()) {
            QObject::connect(
                worker, &CheckThread::processitemsign, worker,
                [this](const ProcessNotice& n) {
                    std::lock_guard<std::mutex> guard(mutex);
                    fetched.insert(n.url);
                },
                Qt::DirectConnection);
            QObject::connect(
                worker, &CheckThread::updateitemsign, worker, [this](const FindingNotice&) { ++findings; },
                Qt::DirectConnection);
            QObject::connect(
                worker, &CheckThread::finisedsign, worker, [this](const QString&) { ++ended; }, Qt::DirectConnection);
        }
    }
};

crawl::WorkerSettings settings(qint64 depth)
{
    crawl::WorkerSettings s;
    s.searchdepth = depth;
    s.regularexpression = crawl::default_email_regex;
    return s;
}

} // namespace

class TestWorkerPool : public QObject
{
    Q_OBJECT

    sornex_test::NginxServer m_web;
    QTemporaryDir m_dir;

    std::string store(const QString& name) const { return (m_dir.path() + QLatin1Char('/') + name).toStdString(); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        m_web.addLocation(QStringLiteral("location /s/ { limit_rate 8k; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        writeSite(m_web, 60);
    }

    // The pool goes away with its workers in each state a host can leave them in. Every worker
    // ends (its end is told) and the pool's destruction returns; under AddressSanitizer a worker
    // that reached the pool's mutex or condition variable after they were freed would fail here.
    void destroyedWithRunningWorkers_data()
    {
        QTest::addColumn<bool>("withQueue");
        QTest::newRow("idle, waiting on an empty queue") << false;
        QTest::newRow("in the middle of a task") << true;
    }
    void destroyedWithRunningWorkers()
    {
        QFETCH(bool, withQueue);
        const std::string path = store(QStringLiteral("destroyed-%1").arg(withQueue));
        crawl::WindowStore task(path);
        task.seed(crawl::make_seeds(withQueue ? m_web.url(QStringLiteral("/s/0.html")) : QString(), QString()));

        Told told;
        auto pool = std::make_unique<crawl::WorkerPool>();
        told.listen(*pool);
        pool->start(task, settings(50), crawl::window_rules(), crawl::HostRules());
        if (withQueue) {
            QVERIFY(sornex_test::waitUntil([&] { return told.findings >= 3; }, 60000));
        } else {
            QTest::qWait(300); // long enough for every worker to be waiting on the queue
        }
        pool.reset();
        QCOMPARE(told.ended.load(), crawl::WorkerPool::default_size);
        if (withQueue)
            QVERIFY2(task.queue_length() > 0, "the interrupted task's queue was kept");
    }

    // An interrupt ends the task without losing a waiting page: every address the site links to
    // was either fetched or is still in the stored queue, and resuming the stored queue finds the
    // rest of the site.
    void interruptKeepsEveryWaitingEntry()
    {
        const std::string path = store(QStringLiteral("interrupted"));
        crawl::WindowStore task(path);
        task.seed(crawl::make_seeds(m_web.url(QStringLiteral("/s/0.html")), QString()));

        Told told;
        {
            crawl::WorkerPool pool(4);
            told.listen(pool);
            pool.start(task, settings(100), crawl::window_rules(), crawl::HostRules());
            QVERIFY(sornex_test::waitUntil([&] { return told.findings >= 5; }, 60000));
            pool.interrupt();
            QVERIFY(sornex_test::waitUntil([&] { return told.ended == 4; }, 60000));
            QVERIFY(!pool.any_alive() || sornex_test::waitUntil([&] { return !pool.any_alive(); }, 5000));
        }
        const std::size_t waiting = task.queue_length();
        QVERIFY2(waiting > 0, "the interrupt came before the site was crawled");
        QCOMPARE(int(task.findings().size()), told.findings.load());

        crawl::WorkerPool pool(4);
        told.listen(pool);
        pool.start(task, settings(100), crawl::window_rules(), crawl::HostRules());
        QVERIFY(sornex_test::waitUntil([&] { return told.ended == 8; }, 180000));
        std::set<std::string> found;
        task.findings().for_each(
            [&](std::string_view data, std::string_view, std::string_view, int64_t) { found.emplace(data); });
        QCOMPARE(int(found.size()), 60);
    }
};

QTEST_GUILESS_MAIN(TestWorkerPool)
#include "test_workerpool.moc"
