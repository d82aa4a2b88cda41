// The data store under contention: a task of 20 workers crawls a site while the GUI thread writes
// the settings keys without pause and another process twice holds an exclusive lock on the file
// for 3 seconds. No statement may fail for a lock shorter than the 5-second wait, and no write
// may be lost: every GUI write reads back at once, every page is fetched once and every finding
// of the site is stored.

#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QStatusBar>
#include <QTableWidget>
#include <QTimer>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/storage/sqlite3help.h"

using namespace sornex_test;

namespace {

const char* const lock_holder = R"(
import sqlite3, sys, time
con = sqlite3.connect(sys.argv[1], timeout=30, isolation_level=None)
con.execute("BEGIN EXCLUSIVE")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
con.execute("COMMIT")
con.close()
print("released", flush=True)
)";

// Well below the 5-second wait, leaving room for the transaction of another waiter that gets the
// file first when the lock goes (its commit waits for the disk).
constexpr double lock_seconds = 3.0;

} // namespace

class TestFaultsStore : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    SiteTree m_tree;

private slots:
    void initTestCase()
    {
        // Pages that take a moment each, so that the task is still running while the locks are held.
        m_web.addLocation(QStringLiteral("location /c/ { limit_rate 40k; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        m_tree = writeSiteTree(m_web, QStringLiteral("c"), QStringLiteral("busy.test"), 6, 4, 8000);
    }

    void twentyWorkersTheGuiThreadAndAnotherProcess()
    {
        ScratchFiles files;
        const QStringList keys = {QStringLiteral("kwds"),      QStringLiteral("regularexpression"),
                                  QStringLiteral("blacklist"), QStringLiteral("whitelist"),
                                  QStringLiteral("proxies"),   QStringLiteral("search_engines")};
        for (const QString& key : keys)
            storeText(key, key == QStringLiteral("blacklist")           ? crawl::default_blacklist
                           : key == QStringLiteral("regularexpression") ? crawl::default_email_regex
                                                                        : QString());
        storeInt(QStringLiteral("searchdepth"), 4);
        MyMainForm w;
        w.ui->plainTextEdit_kwds->setPlainText(m_tree.rootUrl);

        // The GUI thread writes one settings key after the other and reads each back at once.
        int writes = 0, failedWrites = 0, wrongReads = 0;
        std::map<QString, QString> last;
        QTimer writer;
        writer.setInterval(2);
        connect(&writer, &QTimer::timeout, [&] {
            const QString key = keys.at(writes % keys.size());
            const QString value = QStringLiteral("write %1 of the GUI thread, ключ %2").arg(writes).arg(key);
            rapidjson::Document d;
            const QByteArray u = value.toUtf8();
            d.SetString(u.constData(), rapidjson::SizeType(u.size()), d.GetAllocator());
            if (!sornex::storage::set_value(sornex::l_cfg.toStdString(), key.toStdString(), d))
                ++failedWrites;
            const rapidjson::Document back = readValue(key);
            if (!back.IsString() || QString::fromUtf8(back.GetString()) != value)
                ++wrongReads;
            last[key] = value;
            ++writes;
        });

        QByteArray out, err;
        QProcess holders[2];
        bool locked[2] = {false, false}, released[2] = {false, false};
        bool ended = false;
        {
            FdCapture errCapture(2);
            FdCapture outCapture(1);
            QTest::mouseClick(w.ui->pushButton_Extract, Qt::LeftButton);
            writer.start();
            QByteArray said[2];
            for (int i = 0; i < 2; ++i) {
                // The first lock once the crawl is under way, the second a second after the first.
                waitUntil([&] { return m_web.countAccessLines(QStringLiteral("\"GET /c/")) >= 20; }, 60000);
                if (i == 1)
                    QTest::qWait(1000);
                holders[i].start(systemPython(), {QStringLiteral("-c"), QString::fromLatin1(lock_holder), files.store(),
                                                  QString::number(lock_seconds)});
                locked[i] = waitUntil(
                    [&] { return (said[i] += holders[i].readAllStandardOutput()).contains("locked"); }, 30000);
                released[i] = waitUntil(
                    [&] { return (said[i] += holders[i].readAllStandardOutput()).contains("released"); }, 30000);
                holders[i].waitForFinished(10000);
            }
            ended = waitUntil([&] { return w.runningWorkers() == 0; }, 180000);
            writer.stop();
            out = outCapture.finish();
            err = errCapture.finish();
        }
        QVERIFY(locked[0] && released[0] && locked[1] && released[1]);
        QVERIFY(ended);
        qInfo("%d pages fetched, %d GUI writes during the task, two outside locks of %.1f s",
              int(linesWith(out, QStringLiteral(" extracting url: ")).size()), writes, lock_seconds);

        // No statement gave up on a lock.
        const QStringList traces = QString::fromUtf8(err).split(QLatin1Char('\n')).filter(QStringLiteral("Traceback"));
        QVERIFY2(traces.filter(QStringLiteral("locked"), Qt::CaseInsensitive).isEmpty(),
                 qPrintable(traces.join(QLatin1Char('\n'))));
        QVERIFY2(traces.filter(QStringLiteral("busy"), Qt::CaseInsensitive).isEmpty(),
                 qPrintable(traces.join(QLatin1Char('\n'))));
        QCOMPARE(errorDescriptions(out), QStringList());

        // No GUI write was lost ...
        QVERIFY(writes > 100);
        QCOMPARE(failedWrites, 0);
        QCOMPARE(wrongReads, 0);
        for (const auto& [key, value] : last)
            QCOMPARE(QString::fromUtf8(readValue(key).GetString()), value);
        // ... nor any worker write: the whole site was crawled, each page once, every finding stored.
        QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        {
            const std::set<QString> stored = datalistKeys();
            QStringList missing;
            for (const QString& f : m_tree.findingsDownTo(4)) {
                if (!stored.count(f))
                    missing << f;
            }
            QVERIFY2(missing.isEmpty(), qPrintable(QStringLiteral("%1 findings missing: ").arg(missing.size()) +
                                                   missing.join(QStringLiteral(", "))));
            QCOMPARE(stored, m_tree.findingsDownTo(4));
        }
        QCOMPARE(w.ui->tableWidget_result->rowCount(), int(m_tree.levelOf.size()));
        QTest::qWait(300);
        for (const auto& [id, level] : m_tree.levelOf) {
            const int n = m_web.countAccessLines(QStringLiteral("\"GET /c/%1.html ").arg(id));
            if (n != 1)
                QFAIL(qPrintable(QStringLiteral("/c/%1.html fetched %2 times").arg(id).arg(n)));
        }
        QCOMPARE(readJsonText(QStringLiteral("waitlist")), QStringLiteral("[]"));
    }
};

QTEST_MAIN(TestFaultsStore)
#include "test_faults_store.moc"
