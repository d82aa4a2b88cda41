// Crash and resume: the program crawls a generated local site and is killed with SIGKILL at a
// random moment, 20 times in a row, started again each time so that it resumes the stored task.
// After every kill the store passes SQLite's integrity check, `waitlist` and `datalist` decode (their
// texts exactly in the writer's layout), and
// no finding that was stored before the kill is missing; the last run, in this process, resumes
// once more and ends with "Completed".
//
// SORNEX_FAULTS_KILLS sets the number of kills (default 20), SORNEX_FAULTS_SEED the random seed
// (default: a new one, printed so that a failing run can be repeated).

#include <csignal>

#include <unistd.h>

#include <QProcess>
#include <QRandomGenerator>
#include <QStatusBar>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "forms/ui_main.h"
#include "support/capture.h"
#include "support/faultsupport.h"
#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"

using namespace sornex_test;

namespace {

int envInt(const char* name, int fallback)
{
    bool ok = false;
    const int v = qEnvironmentVariableIntValue(name, &ok);
    return ok ? v : fallback;
}

bool subset(const std::set<QString>& small, const std::set<QString>& big, QString* missing)
{
    for (const QString& s : small) {
        if (!big.count(s)) {
            *missing = s;
            return false;
        }
    }
    return true;
}

} // namespace

class TestFaultsCrash : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    int m_kills = 20;
    // Pages of the site: enough for every kill to land in the middle of the crawl.
    int m_flatPages = 2000;

    // The workers make the stored texts of the queue and the findings by editing their ends; what a
    // killed run left behind is still exactly what the writer writes for the decoded value.
    static void verifyWriterLayout(const QString& store)
    {
        for (const QString& key : {QStringLiteral("waitlist"), QStringLiteral("datalist")}) {
            bool ok = false;
            const QString raw =
                sqlite3Shell(store, QStringLiteral("select value from configuration where field='%1';").arg(key), &ok);
            QVERIFY(ok);
            if (!raw.isEmpty())
                QCOMPARE(raw, readJsonText(key, store));
        }
    }

private slots:
    void initTestCase()
    {
        m_kills = envInt("SORNEX_FAULTS_KILLS", 20);
        m_flatPages = std::max(2000, m_kills * 100);
        // Pages of a few kilobytes at 16 KB/s: each takes a good part of a second, so that the
        // crawl lasts through all the kills.
        m_web.addLocation(QStringLiteral("location /k/ { limit_rate 16k; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        const QByteArray filler = QByteArray("Lorem ipsum dolor sit amet. ").repeated(220);
        for (int i = 0; i < m_flatPages; ++i) {
            const QByteArray n = QByteArray::number(i);
            QVERIFY(m_web.writeDocument(QStringLiteral("k/f%1.html").arg(i),
                                        "<p>f" + n + "@crash.test</p><a href=\"" +
                                            m_web.url(QStringLiteral("/k/g%1.html").arg(i)).toUtf8() + "\">g</a><p>" +
                                            filler + "</p>"));
            QVERIFY(m_web.writeDocument(QStringLiteral("k/g%1.html").arg(i),
                                        "<p>g" + n + "@crash.test</p><p>" + filler + "</p>"));
        }
    }

    void killAndResume()
    {
        const int kills = m_kills;
        const quint32 seed = quint32(envInt("SORNEX_FAULTS_SEED", int(QRandomGenerator::global()->bounded(1 << 30))));
        qInfo("%d kills, seed %u (SORNEX_FAULTS_SEED=%u repeats this run)", kills, seed, seed);
        QRandomGenerator random(seed);

        QTemporaryDir install, home;
        const QString exe = installCopy(install.path());
        QVERIFY(!exe.isEmpty());
        const QString store = install.filePath(QStringLiteral("mydata"));
        const QString journal = store + QStringLiteral("-journal");
        QStringList urls;
        for (int i = 0; i < m_flatPages; ++i)
            urls << m_web.url(QStringLiteral("/k/f%1.html").arg(i));
        storeValue(QStringLiteral("waitlist"), queueOf(urls), store);
        storeInt(QStringLiteral("searchdepth"), 2, store);
        storeText(QStringLiteral("kwds"), QStringLiteral("never seeded"), store);

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("HOME"), home.path());

        std::set<QString> found; // every finding seen stored so far
        int journals = 0, lostEntries = 0, totalFetched = 0;
        for (int k = 1; k <= kills; ++k) {
            const rapidjson::Document queueBefore = readValue(QStringLiteral("waitlist"), store);
            QVERIFY(queueBefore.IsArray());
            if (queueBefore.Empty()) {
                qWarning("the site was crawled completely after %d kills", k - 1);
                break;
            }
            const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
            QProcess p;
            p.setProcessEnvironment(env);
            p.setProcessChannelMode(QProcess::MergedChannels);
            p.start(exe, {});
            QVERIFY(p.waitForStarted(10000));
            const int delay = 200 + int(random.bounded(2300));
            QTest::qWait(delay);
            // What the store holds at the moment of the kill has been stored before it.
            const std::set<QString> before = datalistKeys(store);
            ::kill(pid_t(p.processId()), SIGKILL);
            QVERIFY(p.waitForFinished(10000));
            QCOMPARE(p.exitStatus(), QProcess::CrashExit);
            const bool hotJournal = QFileInfo(journal).size() > 0;
            journals += hotJournal ? 1 : 0;

            bool ok = false;
            const QString check = sqlite3Shell(store, QStringLiteral("PRAGMA integrity_check;"), &ok);
            QVERIFY2(ok && check == QStringLiteral("ok"), qPrintable(check));
            const rapidjson::Document queue = readValue(QStringLiteral("waitlist"), store);
            const rapidjson::Document datalist = readValue(QStringLiteral("datalist"), store);
            QVERIFY(queue.IsArray());
            QVERIFY(datalist.IsObject() || (datalist.IsNull() && before.empty()));
            verifyWriterLayout(store);
            if (QTest::currentTestFailed())
                return;
            const std::set<QString> after = datalistKeys(store);
            QString missing;
            QVERIFY2(subset(before, after, &missing),
                     qPrintable(QStringLiteral("kill %1 lost %2").arg(k).arg(missing)));
            QVERIFY2(subset(found, after, &missing), qPrintable(QStringLiteral("kill %1 lost %2").arg(k).arg(missing)));
            found.insert(after.begin(), after.end());

            // Pages requested in this run whose findings never reached the store were taken up
            // and cut off by the kill (or still on their way).
            QTest::qWait(100);
            const QStringList requests =
                m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore).filter(QStringLiteral("\"GET /k/"));
            int cut = 0;
            for (const QString& r : requests) {
                const QString page = r.section(QStringLiteral("GET /k/"), 1).section(QStringLiteral(".html"), 0, 0);
                cut += after.count(page + QStringLiteral("@crash.test")) ? 0 : 1;
            }
            lostEntries += cut;
            totalFetched += int(requests.size());
            qInfo("kill %d after %d ms: %d pages fetched in this run, %d of them cut off; queue %d, findings %d%s", k,
                  delay, int(requests.size()), cut, int(queue.Size()), int(after.size()),
                  hotJournal ? ", a hot journal left behind" : "");
        }

        // The last run resumes in this process and works the queue off.
        const rapidjson::Document queueAtEnd = readValue(QStringLiteral("waitlist"), store);
        QVERIFY(queueAtEnd.IsArray());
        const QString saved = sornex::l_cfg;
        sornex::l_cfg = store;
        struct Restore
        {
            QString s;
            ~Restore() { sornex::l_cfg = s; }
        } restore{saved};
        const int logBefore = m_web.accessLog().count(QLatin1Char('\n'));
        QByteArray out;
        {
            FdCapture capture(1);
            MyMainForm w;
            const int resumed = w.runningWorkers();
            const bool ended = waitUntil([&] { return w.runningWorkers() == 0; }, 240000 + 200 * m_flatPages);
            out = capture.finish();
            QCOMPARE(resumed, queueAtEnd.Empty() ? 0 : 20);
            QVERIFY(ended);
            if (!queueAtEnd.Empty())
                QCOMPARE(w.ui->statusbar->currentMessage(), QStringLiteral("Completed"));
        }
        QCOMPARE(readJsonText(QStringLiteral("waitlist"), store), QStringLiteral("[]"));
        verifyWriterLayout(store);
        QCOMPARE(errorDescriptions(out), QStringList());
        const std::set<QString> final = datalistKeys(store);
        QString missing;
        QVERIFY2(subset(found, final, &missing), qPrintable(missing));
        // Every entry that was stored in the queue at the last kill was fetched in the last run.
        QTest::qWait(300);
        const QStringList after = m_web.accessLog().split(QLatin1Char('\n')).mid(logBefore);
        for (const auto& e : queueAtEnd.GetArray()) {
            const QString path = QUrl(QString::fromUtf8(e["url"].GetString())).path();
            QVERIFY2(!after.filter(QStringLiteral("\"GET ") + path + QLatin1Char(' ')).isEmpty(), qPrintable(path));
        }
        // Each kill can cut off only the entries in the hands of the 20 workers.
        QVERIFY2(lostEntries <= 20 * kills, qPrintable(QString::number(lostEntries)));
        qInfo("after %d kills: %d pages fetched before the last run, %d cut off by kills, %d kills left a hot "
              "journal; the last run fetched %d more; %d findings stored (%d pages in the site)",
              kills, totalFetched, lostEntries, journals, int(after.filter(QStringLiteral("\"GET /k/")).size()),
              int(final.size()), 2 * m_flatPages);
    }
};

QTEST_MAIN(TestFaultsCrash)
#include "test_faults_crash.moc"
