// Harvesters that share one web task kept in PostgreSQL, as users run them: sornex-harvest
// processes with -s postgresql://… against a real server started by the test (PostgresServer) and a
// site of a few hundred pages generated at test time and served by a real nginx. What they request
// (nginx's access log), store (the task's tables, read with psql as the superuser) and print is
// compared with an independent model of the crawl (tests/support/sitemodel.py): three harvesters on
// one task, one killed, one stopped past its lease, the server restarted under them, two that seed
// the same lines at once, joiners with other settings, a file task imported, and a hostile page.
// Every test works in a schema of its own (--schema).

#include <algorithm>
#include <csignal>
#include <map>
#include <vector>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QUrl>
#include <QtTest>

#include "support/pgserver.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "support/webcrawl.h"

using sornex_test::Finding;
using sornex_test::Harvester;
using sornex_test::NginxServer;
using sornex_test::PostgresServer;
using sornex_test::SiteModel;

namespace {

// E-mail addresses, letters outside ASCII included: a pattern on which Python's re and PCRE2 agree.
const QString kPattern = QStringLiteral("[\\w.+-]+@[\\w-]+(?:\\.[\\w-]+)+");
// The generated site: a root, sections, branches and leaves, 355 addresses at depth 4.
constexpr int kSections = 6;
constexpr int kBranches = 7;
constexpr int kLeaves = 7;
constexpr int kDepth = 4;
constexpr int kWorkers = 4;
// The shortest lease the harvester takes: a harvester that dies holds its pages this long.
const QString kLease = QStringLiteral("5");
// Between the starts of two requests of one harvester: a crawl of the site takes a few seconds, and
// every worker holds a page most of the time (it takes one, then waits for its turn).
const QString kDelay = QStringLiteral("0.03");
// The hostile page's address is longer than nginx's default header buffers.
constexpr int kLongAddress = 10000;

QString hex(const QString& text)
{
    return QString::fromLatin1(text.toUtf8().toHex());
}

QString unhex(const QString& digits)
{
    return QString::fromUtf8(QByteArray::fromHex(digits.toLatin1()));
}

// The addresses of requests, without the method.
QStringList addresses(const QStringList& requests)
{
    QStringList out;
    for (const QString& r : requests)
        out << r.section(QLatin1Char(' '), 1);
    return out;
}

} // namespace

class TestPgHarvest : public QObject
{
    Q_OBJECT

    NginxServer m_web;
    PostgresServer m_pg;
    QTemporaryDir m_dir;
    QString m_table; // how nginx sends the site, in rules.json's layout, for the model

    QString root() const { return m_web.url(QStringLiteral("/site/index.html")); }

    // Lays the site out below the document root: every page has a finding of its own and one that
    // every page has; the leaves of a branch share one more (found first by any of them); each
    // section links to an address that redirects to a page reached only that way.
    bool writeSite()
    {
        const auto page = [this](const QString& path, const QStringList& findings, const QStringList& links) {
            QByteArray html = "<!DOCTYPE html>\n<title>" + path.toUtf8() + "</title>\n<p>";
            html += findings.join(QLatin1Char(' ')).toUtf8() + " contact@site.test</p>\n";
            for (const QString& link : links)
                html += "<a href=\"" + link.toUtf8() + "\">" + link.toUtf8() + "</a>\n";
            return m_web.writeDocument(QStringLiteral("site/") + path, html);
        };
        QJsonObject redirects;
        QStringList sections;
        bool ok = true;
        for (int i = 0; i < kSections; ++i) {
            const QString a = QStringLiteral("a%1").arg(i);
            sections << a + QStringLiteral(".html");
            QStringList branches{QStringLiteral("index.html")};
            for (int j = 0; j < kBranches; ++j) {
                const QString b = QStringLiteral("b%1").arg(j);
                branches << a + QLatin1Char('/') + b + QStringLiteral(".html");
                QStringList leaves{QStringLiteral("../%1.html").arg(a),
                                   QStringLiteral("b%1.html").arg((j + 1) % kBranches)};
                for (int k = 0; k < kLeaves; ++k) {
                    leaves << b + QStringLiteral("/c%1.html").arg(k);
                    ok = ok &&
                         page(QStringLiteral("%1/%2/c%3.html").arg(a, b).arg(k),
                              {QStringLiteral("c%1-%2-%3@site.test").arg(i).arg(j).arg(k),
                               QStringLiteral("team%1-%2@site.test").arg(i).arg(j)},
                              {QStringLiteral("../%1.html").arg(b), QStringLiteral("c%1.html").arg((k + 1) % kLeaves),
                               QStringLiteral("/site/index.html")});
                }
                ok = ok && page(QStringLiteral("%1/%2.html").arg(a, b),
                                {QStringLiteral("b%1-%2@site.test").arg(i).arg(j)}, leaves);
            }
            branches << QStringLiteral("go%1.html").arg(i);
            redirects[QStringLiteral("/site/go%1.html").arg(i)] =
                QJsonArray{301, QStringLiteral("/site/r%1.html").arg(i)};
            ok = ok && page(a + QStringLiteral(".html"), {a + QStringLiteral("@site.test")}, branches) &&
                 page(QStringLiteral("r%1.html").arg(i), {QStringLiteral("r%1@site.test").arg(i)},
                      {a + QStringLiteral(".html")});
        }
        ok = ok && page(QStringLiteral("index.html"),
                        {QStringLiteral("root@site.test"), QStringLiteral("grüße.wurzel@site.test")}, sections);
        for (auto it = redirects.begin(); it != redirects.end(); ++it) {
            m_web.addLocation(QStringLiteral("location = %1 { absolute_redirect off; return %2 %3; }")
                                  .arg(it.key())
                                  .arg(it.value().toArray()[0].toInt())
                                  .arg(it.value().toArray()[1].toString()));
        }
        m_table = m_dir.filePath(QStringLiteral("site.json"));
        return ok && sornex_test::writeFile(
                         m_table, QJsonDocument(QJsonObject{{QStringLiteral("redirect"), redirects}}).toJson());
    }

    SiteModel model(const QStringList& seeds, int depth, const QString& pattern = kPattern) const
    {
        return sornex_test::crawlModel(m_table, m_web.documentRoot(),
                                       {QStringLiteral("http://127.0.0.1:%1").arg(m_web.httpPort())}, depth, pattern,
                                       seeds);
    }

    // The options of every harvester of a task in schema.
    QStringList store(const QString& schema) const
    {
        return {QStringLiteral("-s"), m_pg.uri(), QStringLiteral("--schema"), schema};
    }
    // The options of the harvester that starts a crawl of the site from its root.
    QStringList seeder(const QString& schema) const
    {
        return store(schema) + QStringList{QStringLiteral("-q"),
                                           QStringLiteral("-w"),
                                           QString::number(kWorkers),
                                           QStringLiteral("--lease"),
                                           kLease,
                                           QStringLiteral("-p"),
                                           kPattern,
                                           QStringLiteral("-d"),
                                           QString::number(kDepth),
                                           QStringLiteral("--delay"),
                                           kDelay,
                                           root()};
    }
    // The options of a harvester that joins it.
    QStringList joiner(const QString& schema) const
    {
        return store(schema) + QStringList{QStringLiteral("-q"), QStringLiteral("-w"), QString::number(kWorkers),
                                           QStringLiteral("--lease"), kLease};
    }

    // The task's findings in stored order, from the bytes the server holds.
    QVector<Finding> storedFindings(const QString& schema)
    {
        QVector<Finding> out;
        const QString rows = m_pg.query(
            QStringLiteral("SELECT encode(convert_to(data, 'UTF8'), 'hex'), encode(convert_to(url, 'UTF8'), 'hex'), "
                           "encode(convert_to(kwd, 'UTF8'), 'hex'), depth FROM %1.findings ORDER BY id")
                .arg(PostgresServer::quoteIdent(schema)));
        for (const QString& row : rows.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = row.split(QLatin1Char('|'));
            out.push_back({unhex(f.value(0)), unhex(f.value(1)), unhex(f.value(2)), f.value(3).toLongLong()});
        }
        return out;
    }

    // The task's queue in its order: address, keyword, depth.
    QVector<Finding> storedQueue(const QString& schema)
    {
        QVector<Finding> out;
        const QString rows = m_pg.query(QStringLiteral("SELECT encode(convert_to(url, 'UTF8'), 'hex'), "
                                                       "encode(convert_to(source_kwd, 'UTF8'), 'hex'), depth FROM "
                                                       "%1.queue ORDER BY id")
                                            .arg(PostgresServer::quoteIdent(schema)));
        for (const QString& row : rows.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QStringList f = row.split(QLatin1Char('|'));
            out.push_back({QString(), unhex(f.value(0)), unhex(f.value(1)), f.value(2).toLongLong()});
        }
        return out;
    }

    // Every row of every table of the schema with the transaction that wrote it and its place, and
    // the schema's functions and sequences: any write changes it.
    QString dump(const QString& schema)
    {
        const QString s = PostgresServer::quoteLiteral(schema);
        QString out = m_pg.query(QStringLiteral("SELECT p.proname, md5(pg_get_functiondef(p.oid)) FROM pg_proc p JOIN "
                                                "pg_namespace n ON n.oid = p.pronamespace WHERE n.nspname = %1 ORDER "
                                                "BY 1, 2")
                                     .arg(s));
        const QString tables =
            m_pg.query(QStringLiteral("SELECT c.relname, c.relkind FROM pg_class c JOIN pg_namespace "
                                      "n ON n.oid = c.relnamespace WHERE n.nspname = %1 AND "
                                      "c.relkind IN ('r', 'S') ORDER BY 1")
                           .arg(s));
        for (const QString& row : tables.split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            const QString table = PostgresServer::quoteIdent(schema) + QLatin1Char('.') +
                                  PostgresServer::quoteIdent(row.section(QLatin1Char('|'), 0, 0));
            out += QStringLiteral("\n== ") + row + QLatin1Char('\n') +
                   m_pg.query(row.endsWith(QLatin1String("|S"))
                                  ? QStringLiteral("SELECT last_value, is_called FROM %1").arg(table)
                                  : QStringLiteral("SELECT xmin, ctid, t::text FROM %1 t ORDER BY ctid").arg(table));
        }
        return out;
    }

    int queueLength(const QString& schema)
    {
        return m_pg.query(QStringLiteral("SELECT count(*) FROM %1.queue").arg(PostgresServer::quoteIdent(schema)))
            .toInt();
    }

    // Standard output of the harvesters together: each finding printed by one of them, once.
    static QVector<Finding> printedBy(const std::vector<Harvester*>& harvesters)
    {
        QVector<Finding> out;
        for (const Harvester* h : harvesters)
            out += sornex_test::printedFindings(h->out());
        return out;
    }

    // The entries held at this moment, as "id|holder|address".
    QStringList held(const QString& schema)
    {
        return m_pg
            .query(QStringLiteral("SELECT id, holder, url FROM %1.queue WHERE holder IS NOT NULL")
                       .arg(PostgresServer::quoteIdent(schema)))
            .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }

    // Checks that every page of the model was requested since `from` once, except pages held at
    // one moment (inHand, from held()), which may have been requested twice; an empty text when
    // they were.
    QString requestedOnceExcept(int from, const SiteModel& expected, const QStringList& inHand)
    {
        // A page held, or the end of its redirect: that is requested again with it. Each request
        // maps to the held page it belongs to.
        QHash<QString, QString> again;
        for (const QString& row : inHand) {
            const QString address = row.section(QLatin1Char('|'), 2);
            again.insert(QStringLiteral("GET ") + address, address);
            again.insert(QStringLiteral("GET ") + expected.pages[address][QStringLiteral("final")].toString(), address);
        }
        std::map<QString, int> count;
        for (const QString& r : sornex_test::loggedRequests(m_web, from, expected.requests.size()))
            ++count[r];
        QStringList problems;
        QSet<QString> twice; // the held pages requested again
        for (const QString& r : expected.requests) {
            if (count[r] == 2 && again.contains(r))
                twice << again.value(r);
            else if (count[r] != 1)
                problems << QStringLiteral("%1 times: %2").arg(count[r]).arg(r);
            count.erase(r);
        }
        for (const auto& [r, n] : count)
            problems << QStringLiteral("%1 times, not in the model: %2").arg(n).arg(r);
        // A worker holds one page at a time (a redirect's hops belong to its page).
        if (twice.size() > kWorkers)
            problems << QStringLiteral("%1 pages requested twice").arg(twice.size());
        return problems.join(QLatin1Char('\n'));
    }

    // Waits until at least n pages of the crawl have been requested since `from` and h has printed
    // a finding: it works on the task.
    bool crawlUnderWay(Harvester& h, int from, int n)
    {
        return sornex_test::waitUntil(
            [&] {
                h.collect();
                return sornex_test::accessLogLines(m_web) - from >= n && !h.out().isEmpty();
            },
            60000);
    }

    static int linesWith(const QByteArray& text, const char* needle)
    {
        int n = 0;
        for (const QByteArray& line : text.split('\n'))
            n += line.contains(needle) ? 1 : 0;
        return n;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // libpq's environment of whoever runs the tests would steer the harvesters elsewhere.
        for (const QString& name : QProcessEnvironment::systemEnvironment().keys()) {
            if (name.startsWith(QStringLiteral("PG")))
                qunsetenv(name.toLocal8Bit().constData());
        }
        m_web.logHostNames();
        // The hostile page links to an address longer than nginx's default header buffers take.
        m_web.addLocation(QStringLiteral("large_client_header_buffers 4 32k;"));
        QVERIFY(writeSite());
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
    }

    // Three harvesters started at once, one with the line, two without: every page is requested
    // once by one of them, the stored findings are the model's, and each of them was printed by the
    // harvester that stored it, by none other.
    void threeHarvestersShareATask()
    {
        const SiteModel expected = model({root()}, kDepth);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path()), c(m_dir.path());
        QVERIFY(a.start(seeder(QStringLiteral("three"))));
        QVERIFY(b.start(joiner(QStringLiteral("three"))));
        QVERIFY(c.start(joiner(QStringLiteral("three"))));
        for (Harvester* h : {&a, &b, &c}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
            QVERIFY2(!h->out().isEmpty(), "a harvester did no page of the task");
        }

        const QString requests = sornex_test::requestsDiffer(
            sornex_test::loggedRequests(m_web, from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(QStringLiteral("three"));
        const QString findings = sornex_test::findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        const QVector<Finding> printed = printedBy({&a, &b, &c});
        QVERIFY2(sornex_test::withoutDepth(printed) == sornex_test::withoutDepth(stored),
                 qPrintable(sornex_test::describe(printed)));
        QCOMPARE(queueLength(QStringLiteral("three")), 0);
    }

    // SIGKILL of one of three harvesters in the middle of the crawl: once its leases run out, the
    // others do its pages; every page is requested once, except those it had in hand (one a worker
    // at most), and the findings are the model's.
    void oneKilled()
    {
        const SiteModel expected = model({root()}, kDepth);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path()), victim(m_dir.path());
        QVERIFY(a.start(seeder(QStringLiteral("killed"))));
        QVERIFY(b.start(joiner(QStringLiteral("killed"))));
        QVERIFY(victim.start(joiner(QStringLiteral("killed"))));
        QVERIFY(crawlUnderWay(victim, from, int(expected.requests.size()) / 4));
        victim.signal(SIGKILL);
        QVERIFY(victim.finish(10000));
        // The victim's pages stay held until their leases run out; the others' change hands.
        const QStringList inHand = held(QStringLiteral("killed"));
        QVERIFY(!inHand.isEmpty());
        for (Harvester* h : {&a, &b}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
        }

        const QString requests = requestedOnceExcept(from, expected, inHand);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(QStringLiteral("killed"));
        const QString findings = sornex_test::findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        // The victim may have stored a finding and died before it printed it.
        const QVector<Finding> printed = sornex_test::withoutDepth(printedBy({&a, &b, &victim}));
        const QVector<Finding> all = sornex_test::withoutDepth(stored);
        QVERIFY2(std::adjacent_find(printed.begin(), printed.end()) == printed.end(), "a finding printed twice");
        QVERIFY(std::includes(all.begin(), all.end(), printed.begin(), printed.end()));
    }

    // The server restarted in the middle of the crawl (immediate shutdown, crash recovery): both
    // harvesters ride it out and end with status 0, each says once that the store cannot be reached
    // and once that it can again, every page is requested once and nothing is lost.
    void serverRestarted()
    {
        const SiteModel expected = model({root()}, kDepth);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path());
        // Not quiet: the end of an outage is a note.
        QStringList seeding = seeder(QStringLiteral("restarted"));
        seeding.removeAll(QStringLiteral("-q"));
        QStringList joining = joiner(QStringLiteral("restarted"));
        joining.removeAll(QStringLiteral("-q"));
        QVERIFY(a.start(seeding));
        QVERIFY(b.start(joining));
        QVERIFY(crawlUnderWay(b, from, int(expected.requests.size()) / 3));
        QVERIFY2(m_pg.restartImmediate(), qPrintable(m_pg.error()));
        for (Harvester* h : {&a, &b}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
            QVERIFY2(linesWith(h->err(), "cannot be reached") == 1, h->err().constData());
            QVERIFY2(linesWith(h->err(), "can be reached again") == 1, h->err().constData());
        }

        const QString requests = sornex_test::requestsDiffer(
            sornex_test::loggedRequests(m_web, from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(QStringLiteral("restarted"));
        const QString findings = sornex_test::findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        const QVector<Finding> printed = printedBy({&a, &b});
        QVERIFY2(sornex_test::withoutDepth(printed) == sornex_test::withoutDepth(stored),
                 qPrintable(sornex_test::describe(printed)));
    }

    // The server restarted (immediate shutdown) three times under three harvesters, each time while
    // a worker is inside finish: a trigger that the test puts on the outcomes table makes every
    // finish sleep at its end, so a restart strikes in the middle of one. Every harvester ends with
    // status 0, every page is requested once (a lease held across a restart stays its holder's),
    // and the findings are the model's.
    void restartsInsideFinish()
    {
        const QString schema = QStringLiteral("restarts");
        const QString s = PostgresServer::quoteIdent(schema);
        const SiteModel expected = model({root()}, kDepth);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path()), c(m_dir.path());
        QVERIFY(a.start(seeder(schema)));
        QVERIFY(sornex_test::waitUntil(
            [&] { return m_pg.query(QStringLiteral("SELECT to_regclass('%1.outcomes') IS NOT NULL").arg(s)) == "t"; },
            30000));
        QVERIFY2(m_pg.execSql(QStringLiteral("SET ROLE %1; CREATE FUNCTION %2.slow() RETURNS trigger LANGUAGE plpgsql "
                                             "AS $$ BEGIN PERFORM pg_sleep(0.2); RETURN NULL; END $$; CREATE TRIGGER "
                                             "slow AFTER INSERT ON %2.outcomes FOR EACH ROW EXECUTE FUNCTION %2.slow()")
                                  .arg(PostgresServer::quoteIdent(m_pg.user()), s)),
                 qPrintable(m_pg.error()));
        QVERIFY(b.start(joiner(schema)));
        QVERIFY(c.start(joiner(schema)));
        const auto insideFinish = [&] {
            return m_pg.query(QStringLiteral("SELECT count(*) FROM pg_stat_activity WHERE state = 'active' AND query "
                                             "LIKE '%%.finish(%%' AND query NOT LIKE '%%pg_stat_activity%%'"))
                       .toInt() > 0;
        };
        for (const int share : {6, 3, 2}) {
            QVERIFY(crawlUnderWay(c, from, int(expected.requests.size()) / share));
            QVERIFY(sornex_test::waitUntil(insideFinish, 30000));
            QVERIFY2(m_pg.restartImmediate(), qPrintable(m_pg.error()));
        }
        for (Harvester* h : {&a, &b, &c}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
        }

        const QString requests = sornex_test::requestsDiffer(
            sornex_test::loggedRequests(m_web, from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QString findings = sornex_test::findingsDiffer(storedFindings(schema), expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
    }

    // The server stopped under a harvester, then SIGINT: the harvester stops waiting for the
    // server and ends within a few seconds (15 s here is a generous bound, not a speed figure),
    // leaving its leases to lapse; once the server is back, a harvester completes the task.
    void interruptedWhileTheServerIsAway()
    {
        const QString schema = QStringLiteral("away");
        const SiteModel expected = model({root()}, kDepth);
        const int from = sornex_test::accessLogLines(m_web);
        Harvester h(m_dir.path());
        QStringList args = seeder(schema);
        args.removeAll(QStringLiteral("-q"));
        QVERIFY(h.start(args));
        QVERIFY(crawlUnderWay(h, from, int(expected.requests.size()) / 5));
        m_pg.stop();
        QVERIFY(sornex_test::waitUntil(
            [&] {
                h.collect();
                return h.err().contains("cannot be reached");
            },
            30000));
        QElapsedTimer timer;
        timer.start();
        h.signal(SIGINT);
        const bool ended = h.finish(60000);
        const qint64 took = timer.elapsed();
        QVERIFY2(m_pg.start(), qPrintable(m_pg.error()));
        QVERIFY2(ended, qPrintable(h.report()));
        QVERIFY2(took < 15000, qPrintable(QStringLiteral("%1 ms: %2").arg(took).arg(h.report())));
        qInfo("ended %lld ms after SIGINT, with status %s", took, qPrintable(h.report().section('\n', 0, 0)));
        QVERIFY(!h.exited(0));

        Harvester rest(m_dir.path());
        QVERIFY(rest.start(joiner(schema)));
        QVERIFY(rest.finish());
        QVERIFY2(rest.exited(0), qPrintable(rest.report()));
        QCOMPARE(queueLength(schema), 0);
        const QString findings = sornex_test::findingsDiffer(storedFindings(schema), expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
    }

    // A page whose finding holds a NUL byte: the task completes under two harvesters, both with
    // status 0, and the finding is stored with U+FFFD in place of the NUL.
    void nulInAFinding()
    {
        const QString schema = QStringLiteral("nul");
        static const char kIndex[] = "<p> ab\0cd@example.com </p>\n<a href=\"next.html\">next</a>\n";
        QVERIFY(m_web.writeDocument(QStringLiteral("nul/index.html"), QByteArray(kIndex, sizeof kIndex - 1)));
        QVERIFY(m_web.writeDocument(QStringLiteral("nul/next.html"), "<p> next@example.com </p>\n"));
        const QString seed = m_web.url(QStringLiteral("/nul/index.html"));
        const QStringList options =
            store(schema) + QStringList{QStringLiteral("-q"), QStringLiteral("-w"),        QStringLiteral("2"),
                                        QStringLiteral("-p"), QStringLiteral("\\S+@\\S+"), QStringLiteral("-d"),
                                        QStringLiteral("2")};
        Harvester a(m_dir.path()), b(m_dir.path());
        QVERIFY(a.start(options + QStringList{seed}));
        QVERIFY(b.start(options));
        for (Harvester* h : {&a, &b}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
        }
        QCOMPARE(queueLength(schema), 0);
        QStringList data;
        for (const Finding& f : storedFindings(schema))
            data << f.data;
        QCOMPARE(data, (QStringList{QStringLiteral("ab\uFFFDcd@example.com"), QStringLiteral("next@example.com")}));
    }

    // A harvester stopped (SIGSTOP) until every page it held has gone to the other one, then let go
    // on (SIGCONT): what it does with those pages changes nothing. Both end with status 0, the
    // findings are the model's and each was printed once, and only pages it held at the stop are
    // requested twice.
    void stoppedPastItsLease()
    {
        const QString schema = QStringLiteral("stopped");
        const SiteModel expected = model({root()}, kDepth);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path());
        QVERIFY(a.start(seeder(schema)));
        QVERIFY(b.start(joiner(schema)));
        QVERIFY(crawlUnderWay(b, from, int(expected.requests.size()) / 5));
        b.signal(SIGSTOP);
        // What is held now: b's pages, and a's of the moment, which a soon puts down.
        const QStringList inHand = held(schema);
        QVERIFY(!inHand.isEmpty());
        const bool movedOn = sornex_test::waitUntil(
            [&] {
                const QStringList now = held(schema);
                return std::none_of(inHand.begin(), inHand.end(),
                                    [&](const QString& row) { return now.contains(row); });
            },
            60000);
        b.signal(SIGCONT);
        QVERIFY2(movedOn, "the pages of the stopped harvester did not go to the other one");
        for (Harvester* h : {&a, &b}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
        }

        const QString requests = requestedOnceExcept(from, expected, inHand);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(schema);
        const QString findings = sornex_test::findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        const QVector<Finding> printed = printedBy({&a, &b});
        QVERIFY2(sornex_test::withoutDepth(printed) == sornex_test::withoutDepth(stored),
                 qPrintable(sornex_test::describe(printed)));
    }

    // Two harvesters seeding the same lines at the same moment, in other orders and one with a line
    // twice: each address is queued once and requested once.
    void sameLinesAtOnce()
    {
        QStringList lines;
        for (int i = 0; i < kSections; ++i) {
            lines << m_web.url(QStringLiteral("/site/a%1.html").arg(i));
            for (int j = 0; j < kBranches; ++j)
                lines << m_web.url(QStringLiteral("/site/a%1/b%2.html").arg(i).arg(j));
        }
        const SiteModel expected = model(lines, 1);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QCOMPARE(expected.requests.size(), lines.size());
        QStringList reversed(lines.rbegin(), lines.rend());
        reversed.insert(reversed.size() / 2, reversed.first());
        const QStringList options = store(QStringLiteral("seeds")) + QStringList{QStringLiteral("-q"),
                                                                                 QStringLiteral("-w"),
                                                                                 QString::number(kWorkers),
                                                                                 QStringLiteral("-p"),
                                                                                 kPattern,
                                                                                 QStringLiteral("-d"),
                                                                                 QStringLiteral("1"),
                                                                                 QStringLiteral("--delay"),
                                                                                 kDelay};
        const int from = sornex_test::accessLogLines(m_web);
        Harvester a(m_dir.path()), b(m_dir.path());
        QVERIFY(a.start(options + lines));
        QVERIFY(b.start(options + reversed));
        for (Harvester* h : {&a, &b}) {
            QVERIFY(h->finish());
            QVERIFY2(h->exited(0), qPrintable(h->report()));
        }

        const QString requests = sornex_test::requestsDiffer(
            sornex_test::loggedRequests(m_web, from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> stored = storedFindings(QStringLiteral("seeds"));
        const QString findings = sornex_test::findingsDiffer(stored, expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
        const QVector<Finding> printed = printedBy({&a, &b});
        QVERIFY2(sornex_test::withoutDepth(printed) == sornex_test::withoutDepth(stored),
                 qPrintable(sornex_test::describe(printed)));
    }

    // A harvester that would change the settings of a task in the database is refused: status 2,
    // one line, no request, and not one row of the schema written.
    void otherSettingsRefused_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("another pattern, no lines") << QStringList{"-p", "[a-z]+@other\\.test"};
        QTest::newRow("another depth, the same line") << QStringList{"-d", "2", "{root}"};
        QTest::newRow("another delay, no lines") << QStringList{"--delay", "0.5"};
        QTest::newRow("another pattern, another line") << QStringList{"-p", "x@y\\.z", "{index}"};
    }
    void otherSettingsRefused()
    {
        QFETCH(QStringList, args);
        const QString schema = QStringLiteral("refused");
        args.replaceInStrings(QStringLiteral("{root}"), root());
        args.replaceInStrings(QStringLiteral("{index}"), m_web.url(QStringLiteral("/site/a1.html")));
        if (queueLength(schema) == 0) {
            // A task that a harvester began and left with pages waiting.
            Harvester h(m_dir.path());
            QVERIFY(h.start(seeder(schema) + QStringList{QStringLiteral("--max-pages"), QStringLiteral("3")}));
            QVERIFY(h.finish());
            QVERIFY2(h.exited(4), qPrintable(h.report()));
            QVERIFY(queueLength(schema) > 0);
        }
        const QString before = dump(schema);
        QVERIFY(before.contains(QLatin1String("== queue|r")));
        const int requests = sornex_test::accessLogLines(m_web);

        Harvester h(m_dir.path());
        QVERIFY(h.start(store(schema) + args));
        QVERIFY(h.finish(30000));
        QVERIFY2(h.exited(2), qPrintable(h.report()));
        QVERIFY(h.out().isEmpty());
        QCOMPARE(int(h.err().count('\n')), 1);
        QVERIFY2(h.err().startsWith("sornex-harvest: "), h.err().constData());
        QCOMPARE(dump(schema), before);
        QCOMPARE(sornex_test::accessLogLines(m_web), requests);
    }

    // libpq's key=value form names the database as well as a URI does: the task runs there, no
    // file is made in its name, no message shows the password, and the lone harvester ends
    // without an idle wait.
    void keyValueConnectionString()
    {
        const QString schema = QStringLiteral("pairs");
        const QUrl uri(m_pg.uri());
        // A quoted value escapes its quotes and backslashes with a backslash.
        QString password = m_pg.password();
        password.replace(QLatin1Char('\\'), QStringLiteral("\\\\")).replace(QLatin1Char('\''), QStringLiteral("\\'"));
        const QString pairs = QStringLiteral("host=%1 port=%2 dbname=%3 user=%4 password='%5'")
                                  .arg(uri.host())
                                  .arg(uri.port())
                                  .arg(m_pg.database(), m_pg.user(), password);
        QTemporaryDir dir;
        Harvester h(dir.path());
        QElapsedTimer clock;
        clock.start();
        QVERIFY(h.start({QStringLiteral("-s"), pairs, QStringLiteral("--schema"), schema, QStringLiteral("-d"),
                         QStringLiteral("1"), m_web.url(QStringLiteral("/site/a0.html"))}));
        QVERIFY(h.finish());
        QVERIFY2(h.exited(0), qPrintable(h.report()));
        // Alone on the task, it ends once its page is stored: no harvester holds anything that
        // could bring more (it used to wait 10 idle seconds first).
        QVERIFY2(clock.elapsed() < 8000, qPrintable(QString::number(clock.elapsed())));
        QVERIFY2(!h.err().contains(m_pg.password().toUtf8()), h.err().constData());
        QVERIFY(!h.out().isEmpty());
        QVERIFY(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden).isEmpty());
        QCOMPARE(
            m_pg.query(QStringLiteral("SELECT count(*) > 0 FROM %1.findings").arg(schema), m_pg.database()).trimmed(),
            QStringLiteral("t"));
    }

    // A web task's file store, begun with --max-pages, imported into the database: it holds the
    // file's findings in their order and its queue, and it knows what the file's task fetched. The
    // harvesters that finish the task there request every page that the file's task did not, once,
    // and none that it did, and the findings are the model's.
    void importedFileTask()
    {
        const QString schema = QStringLiteral("imported");
        const QString seed = m_web.url(QStringLiteral("/site/a0.html"));
        const SiteModel expected = model({seed}, 3);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QTemporaryDir dir;
        const QString file = dir.filePath(QStringLiteral("file.mydata"));
        const auto sqlite = [&](const QString& sql) {
            QProcess p;
            p.start(QStringLiteral("sqlite3"), {QStringLiteral("-json"), file, sql});
            p.waitForFinished(20000);
            return QJsonDocument::fromJson(p.readAllStandardOutput()).array();
        };
        const int from = sornex_test::accessLogLines(m_web);
        {
            Harvester h(dir.path());
            QVERIFY(h.start({QStringLiteral("--web"), QStringLiteral("-q"), QStringLiteral("-s"), file,
                             QStringLiteral("-w"), QStringLiteral("2"), QStringLiteral("-p"), kPattern,
                             QStringLiteral("-d"), QStringLiteral("3"), QStringLiteral("--delay"), kDelay,
                             QStringLiteral("--max-pages"), QStringLiteral("12"), seed}));
            QVERIFY(h.finish());
            QVERIFY2(h.exited(4), qPrintable(h.report()));
        }
        const QStringList fileRun = sornex_test::loggedRequests(m_web, from, 12);
        QVector<Finding> fileFindings;
        for (const QJsonValue& v : sqlite(QStringLiteral("select data, url, kwd, depth from finding order by id")))
            fileFindings.push_back({v[QStringLiteral("data")].toString(), v[QStringLiteral("url")].toString(),
                                    v[QStringLiteral("kwd")].toString(),
                                    qint64(v[QStringLiteral("depth")].toDouble())});
        QVector<Finding> fileQueue;
        for (const QJsonValue& v :
             sqlite(QStringLiteral("select q.url, q.source_kwd, a.depth from queue q join address "
                                   "a on a.url = q.url order by q.id")))
            fileQueue.push_back({QString(), v[QStringLiteral("url")].toString(),
                                 v[QStringLiteral("source_kwd")].toString(),
                                 qint64(v[QStringLiteral("depth")].toDouble())});
        QStringList fileFetched;
        for (const QJsonValue& v : sqlite(QStringLiteral("select url, depth from address where fetched")))
            fileFetched << QStringLiteral("%1 %2")
                               .arg(v[QStringLiteral("url")].toString())
                               .arg(v[QStringLiteral("depth")].toInt());
        QVERIFY(!fileFindings.isEmpty());
        QVERIFY(fileQueue.size() > 1);
        QCOMPARE(fileFetched.size(), fileRun.size());

        // The import, and one page of the task's queue: the oldest entry, whose page adds to the
        // task but changes nothing that was imported.
        const int importFrom = sornex_test::accessLogLines(m_web);
        {
            Harvester h(dir.path());
            QVERIFY(h.start(store(schema) + QStringList{QStringLiteral("--import"), file, QStringLiteral("-w"),
                                                        QStringLiteral("1"), QStringLiteral("--max-pages"),
                                                        QStringLiteral("1")}));
            QVERIFY(h.finish());
            QVERIFY2(h.exited(4), qPrintable(h.report()));
        }
        const QStringList onePage = sornex_test::loggedRequests(m_web, importFrom, 1);
        QCOMPARE(onePage.first(), QStringLiteral("GET ") + fileQueue.first().url);
        const QVector<Finding> imported = storedFindings(schema);
        QVERIFY(imported.size() >= fileFindings.size());
        QCOMPARE(imported.mid(0, fileFindings.size()), fileFindings);
        QCOMPARE(storedQueue(schema).mid(0, fileQueue.size() - 1), fileQueue.mid(1));
        QStringList fetched = m_pg.query(QStringLiteral("SELECT url || ' ' || depth FROM %1.addresses WHERE fetched")
                                             .arg(PostgresServer::quoteIdent(schema)))
                                  .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QStringList expectedFetched = fileFetched;
        for (const QString& a : addresses(onePage))
            expectedFetched << QStringLiteral("%1 %2").arg(a).arg(fileQueue.first().depth);
        fetched.sort();
        expectedFetched.sort();
        QCOMPARE(fetched, expectedFetched);

        // The rest of the task, from the database.
        {
            Harvester h(dir.path());
            QVERIFY(h.start(joiner(schema)));
            QVERIFY(h.finish());
            QVERIFY2(h.exited(0), qPrintable(h.report()));
        }
        const QString requests = sornex_test::requestsDiffer(
            fileRun + sornex_test::loggedRequests(m_web, importFrom, expected.requests.size() - fileRun.size()),
            expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QString findings = sornex_test::findingsDiffer(storedFindings(schema), expected.findings);
        QVERIFY2(findings.isEmpty(), qPrintable(findings));
    }

    // A page whose texts and links hold quotes, SQL, every control byte but NUL, text outside
    // ASCII and an address of 10,000 characters: the queue holds its links and the findings table
    // its texts and pages exactly as the model resolves and finds them, byte for byte (the server's
    // UTF-8 read back as hex); standard output shows each of them, escaped, once.
    void hostilePage()
    {
        const QString schema = QStringLiteral("hostile");
        QByteArray controls;
        for (char c = 1; c < 0x20; ++c)
            controls += c;
        controls += '\x7f';
        QByteArray longQuery;
        while (longQuery.size() < kLongAddress)
            longQuery += "long-" + QByteArray::number(longQuery.size()) + "_";
        const QByteArray index = "<!DOCTYPE html>\n<meta charset=\"utf-8\">\n"
                                 "<p><b>'; drop table findings; --</b></p>\n"
                                 "<p><b>Robert'); DROP TABLE queue;-- \"double\" `back` \\ {\"a\",\"b\"} NULL \\N $1 "
                                 "%s %1</b></p>\n"
                                 "<p><b>" +
                                 controls +
                                 "</b></p>\n"
                                 "<p><b>grüße ✓ 𝄞 \xe2\x80\xa8 \xc2\x85 \xc2\xa0 \xef\xbf\xbd</b></p>\n"
                                 "<a href=\"q1.html?x=';%20drop%20table%20findings;%20--\">1</a>\n"
                                 "<a href=\"q2.html?say=&quot;hi&quot;&amp;it's='quoted'\\\">2</a>\n"
                                 "<a href=\"q3.html?c=\x01\x02\x1b\x7f&amp;d=%00\">3</a>\n"
                                 "<a href='q4.html?\"double\"=`&lt;tag&gt;`'>4</a>\n"
                                 "<a href=\"long.html?" +
                                 longQuery + "\">5</a>\n";
        QVERIFY(m_web.writeDocument(QStringLiteral("hostile/index.html"), index));
        for (const char* name : {"q1", "q2", "q3", "q4", "long"}) {
            QVERIFY(m_web.writeDocument(QStringLiteral("hostile/%1.html").arg(QLatin1String(name)),
                                        QByteArray("<b>") + name + " says '\"; --</b>\n"));
        }
        const QString pattern = QStringLiteral("<b>([^<]*)</b>");
        const QString seed = m_web.url(QStringLiteral("/hostile/index.html"));
        const SiteModel expected = model({seed}, 2, pattern);
        QVERIFY2(expected.failure.isEmpty(), qPrintable(expected.failure));
        QCOMPARE(expected.requests.size(), 6);
        QVERIFY(expected.requests.last().size() > kLongAddress);

        // The page alone: its links wait in the queue, in page order.
        const int from = sornex_test::accessLogLines(m_web);
        Harvester first(m_dir.path());
        QVERIFY(first.start(store(schema) + QStringList{QStringLiteral("-w"), QStringLiteral("1"), QStringLiteral("-p"),
                                                        pattern, QStringLiteral("-d"), QStringLiteral("2"),
                                                        QStringLiteral("--max-pages"), QStringLiteral("1"), seed}));
        QVERIFY(first.finish());
        QVERIFY2(first.exited(4), qPrintable(first.report()));
        QVector<Finding> queue;
        for (const QString& address : addresses(expected.requests.mid(1)))
            queue.push_back({QString(), address, QString(), 2});
        const QVector<Finding> stored = storedQueue(schema);
        for (int i = 0; i < std::max(stored.size(), queue.size()); ++i) {
            QVERIFY2(stored.value(i) == queue.value(i),
                     qPrintable(QStringLiteral("queue entry %1: %2\nthe model's: %3")
                                    .arg(i)
                                    .arg(hex(stored.value(i).url), hex(queue.value(i).url))));
        }

        // The rest: every text and page as the model has them.
        Harvester rest(m_dir.path());
        QVERIFY(rest.start(store(schema) + QStringList{QStringLiteral("-q")}));
        QVERIFY(rest.finish());
        QVERIFY2(rest.exited(0), qPrintable(rest.report()));
        const QString requests = sornex_test::requestsDiffer(
            sornex_test::loggedRequests(m_web, from, expected.requests.size()), expected.requests);
        QVERIFY2(requests.isEmpty(), qPrintable(requests));
        const QVector<Finding> findings = storedFindings(schema);
        const QString differs = sornex_test::findingsDiffer(findings, expected.findings);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        QVERIFY(std::any_of(findings.begin(), findings.end(),
                            [&](const Finding& f) { return f.data == QString::fromUtf8(controls); }));
        QVERIFY(std::any_of(findings.begin(), findings.end(),
                            [](const Finding& f) { return f.url.size() > kLongAddress; }));
        const QVector<Finding> printed = printedBy({&first, &rest});
        QVERIFY2(sornex_test::withoutDepth(printed) == sornex_test::withoutDepth(findings),
                 qPrintable(sornex_test::describe(printed)));
    }
};

QTEST_GUILESS_MAIN(TestPgHarvest)
#include "test_pgharvest.moc"
