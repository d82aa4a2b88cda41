// The version and documents check against a real nginx over HTTPS with a test CA: what the check
// thread reports, and what the main window shows when its own check has run against that server.

#include <cstdio>

#include <unistd.h>

#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/siteinfocheckthread.h"
#include "app/siteinfoview.h"
#include "forms/ui_main.h"
#include "support/offlinewindow.h"
#include "support/servers.h"
#include "support/testsupport.h"

Q_DECLARE_METATYPE(QList<DocLink>)

namespace {

const QString kChecking = QStringLiteral("Checking latest version...");

QString upToDate()
{
    return QStringLiteral("The current version 1.0.0.2 is up-to-date.");
}

QString newVersion(const QString& text)
{
    return QStringLiteral("New version ") + text +
           QStringLiteral(" found! Click the button below to upgrade for free.");
}

QByteArray item(int n)
{
    return "<item><title>Doc " + QByteArray::number(n) + "</title><link>https://docs.test/" + QByteArray::number(n) +
           "/</link><description>about " + QByteArray::number(n) + "</description></item>\n";
}

QByteArray items(int from, int to)
{
    QByteArray out;
    for (int n = from; n <= to; ++n)
        out += item(n);
    return out;
}

QByteArray channel(const QByteArray& content)
{
    return "<channel><title>Sornex Help</title><link>https://docs.test/</link>\n" + content + "</channel>\n";
}

QByteArray rss(const QByteArray& channels, const QByteArray& rootAttributes = QByteArray())
{
    return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"" + rootAttributes + ">\n" + channels +
           "</rss>\n";
}

QList<DocLink> docs(int from, int to)
{
    QList<DocLink> out;
    for (int n = from; n <= to; ++n)
        out.append({QStringLiteral("Doc %1").arg(n), QStringLiteral("https://docs.test/%1/").arg(n)});
    return out;
}

// The document-link label text, written out line by line: leading blanks, text, trailing blanks.
QString expectedTemplate()
{
    const QString sp = QStringLiteral(" ");
    const QStringList lines = {
        QString(),
        sp.repeated(12) + QStringLiteral("<html>"),
        sp.repeated(16) + QStringLiteral("<table>"),
        sp.repeated(18) + QStringLiteral("<tr>"),
        sp.repeated(20) +
            QStringLiteral(
                "<td style=\"vertical-align:middle\"><img src=\"document.png\" width=\"24\" height=\"24\"></td>"),
        sp.repeated(20) +
            QStringLiteral("<td style=\"text-align:left\"><a style=\"color: #5b96f5\" href=\"{}\">{}</a></td>"),
        sp.repeated(18) + QStringLiteral("</tr>"),
        sp.repeated(16) + QStringLiteral("</table>"),
        sp.repeated(12) + QStringLiteral("</html>") + sp.repeated(12),
        sp.repeated(12),
    };
    return lines.join(QLatin1Char('\n'));
}

QString expectedLabel(const QString& link, const QString& title)
{
    QString text = expectedTemplate();
    const int first = text.indexOf(QStringLiteral("{}"));
    text.replace(first, 2, link);
    const int second = text.indexOf(QStringLiteral("{}"), first + link.size());
    text.replace(second, 2, title);
    return text;
}

QList<QLabel*> documentLabels(const Ui_MainWindow& ui)
{
    QList<QLabel*> labels;
    for (int i = 0; i < ui.verticalLayout_5->count(); ++i) {
        if (auto* label = qobject_cast<QLabel*>(ui.verticalLayout_5->itemAt(i)->widget()))
            labels.append(label);
    }
    return labels;
}

// What one run of the check thread sent, in order.
struct CheckRun
{
    QStringList order;
    QList<SiteInfo> successes;
    QStringList failures;
    QByteArray errorStream;
};

// Captures what this process writes to its error stream while it lives.
class ErrorStreamCapture
{
public:
    ErrorStreamCapture()
    {
        if (!m_file.open())
            return;
        std::fflush(stderr);
        m_saved = ::dup(STDERR_FILENO);
        ::dup2(m_file.handle(), STDERR_FILENO);
    }
    ~ErrorStreamCapture() { finish(); }
    QByteArray finish()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, STDERR_FILENO);
            ::close(m_saved);
            m_saved = -1;
            m_file.seek(0);
            m_text = m_file.readAll();
        }
        return m_text;
    }

private:
    QTemporaryFile m_file;
    int m_saved = -1;
    QByteArray m_text;
};

CheckRun runCheck(const QString& feedUrl, const QString& versionUrl)
{
    CheckRun run;
    ErrorStreamCapture capture;
    SiteInfoCheckThread thread(feedUrl, versionUrl);
    // Direct connections: the slots run on the check thread, and wait() orders them before the reads.
    QObject::connect(
        &thread, &SiteInfoCheckThread::failsign, &thread,
        [&run](const QString& message) {
            run.order << QStringLiteral("fail");
            run.failures << message;
        },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &SiteInfoCheckThread::successsign, &thread,
        [&run](const SiteInfo& info) {
            run.order << QStringLiteral("success");
            run.successes << info;
        },
        Qt::DirectConnection);
    QObject::connect(
        &thread, &SiteInfoCheckThread::finisedsign, &thread, [&run] { run.order << QStringLiteral("finished"); },
        Qt::DirectConnection);
    thread.start();
    thread.wait();
    run.errorStream = capture.finish();
    return run;
}

} // namespace

class TestSiteinfoCheck : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        register_notice_types();
        QVERIFY2(m_ca.ok(), qPrintable(m_ca.error()));
        m_ca.trustForThisProcess();

        const QList<QPair<QString, QByteArray>> documents = {
            {QStringLiteral("feed/three.xml"), rss(channel(items(1, 3)))},
            {QStringLiteral("feed/seven.xml"), rss(channel(items(1, 7)))},
            {QStringLiteral("feed/bom.xml"), "\xef\xbb\xbf" + rss(channel(items(1, 3)))},
            {QStringLiteral("feed/ten.xml"), rss(channel(items(1, 10)))},
            {QStringLiteral("feed/twochannels.xml"), rss(channel(items(1, 4)) + channel(items(5, 8)))},
            {QStringLiteral("feed/namespaced.xml"), rss(channel(items(1, 3)), " xmlns=\"http://purl.org/rss/1.0/\"")},
            {QStringLiteral("feed/nolink.xml"),
             rss(channel(items(1, 3) + "<item><title>Doc 4</title></item>\n" + items(5, 7)))},
            {QStringLiteral("feed/markup.xml"),
             rss(channel("<item><title>R&amp;D &lt;b&gt;bold&lt;/b&gt; &amp; more</title>"
                         "<link>https://docs.test/?a=1&amp;b=2</link></item>"))},
            {QStringLiteral("feed/blanks.xml"),
             rss(channel("<item><title>  Doc with blanks \n</title><link> https://docs.test/b/ </link></item>"))},
            {QStringLiteral("feed/emptytitle.xml"),
             rss(channel("<item><title></title><link>https://docs.test/untitled/</link></item>"))},
            {QStringLiteral("feed/nodocs.xml"), rss(channel(QByteArray()))},
            {QStringLiteral("feed/broken.xml"), rss(channel(items(1, 3))).replace("</rss>", "</rs>")},
            {QStringLiteral("feed/latin1.xml"), rss(channel("<item><title>caf\xe9</title><link>l</link></item>"))},
            {QStringLiteral("ver/equal.txt"), "1.0.0.2"},
            {QStringLiteral("ver/newer.txt"), "1.0.0.3"},
            {QStringLiteral("ver/older.txt"), "1.0.0.1"},
            {QStringLiteral("ver/linefeed.txt"), "1.0.0.2\n"},
            {QStringLiteral("ver/bom.txt"), "\xef\xbb\xbf"
                                            "1.0.0.2"},
            {QStringLiteral("ver/spaced.txt"), " 1.0.0.2"},
            {QStringLiteral("ver/latin1.txt"), "1.0.0.\xe9"},
        };
        for (const auto& doc : documents)
            QVERIFY(m_web.writeDocument(doc.first, doc.second));
        m_web.enableHttps(m_ca.certFile(), m_ca.keyFile());
        m_web.addLocation(QStringLiteral("location = /feed/moved { return 301 /feed/three.xml; }"));
        m_web.addLocation(QStringLiteral("location = /ver/moved { return 302 /ver/newer.txt; }"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));

        QVERIFY(m_untrusted.writeDocument(QStringLiteral("feed/three.xml"), rss(channel(items(1, 3)))));
        m_untrusted.enableHttps(m_ca.untrustedCertFile(), m_ca.untrustedKeyFile());
        QVERIFY2(m_untrusted.start(), qPrintable(m_untrusted.error()));
    }

    void documentLinkTemplate()
    {
        QCOMPARE(expectedTemplate().size(), 363);
        QCOMPARE(doclink_template, expectedTemplate());
    }

    // The window's own check runs against the local server; the result lands through the queued
    // signal in siteinfocheck_success.
    void windowShowsResult_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<QString>("info"); // empty: the starting state stays
        QTest::addColumn<bool>("upgrade");
        QTest::addColumn<QList<DocLink>>("documents");
        QTest::addColumn<bool>("versionAsked");

        QTest::newRow("same version") << "/feed/three.xml"
                                      << "/ver/equal.txt" << upToDate() << false << docs(1, 3) << true;
        QTest::newRow("newer version") << "/feed/three.xml"
                                       << "/ver/newer.txt" << newVersion("1.0.0.3") << true << docs(1, 3) << true;
        QTest::newRow("older version") << "/feed/three.xml"
                                       << "/ver/older.txt" << newVersion("1.0.0.1") << true << docs(1, 3) << true;
        QTest::newRow("version with a line feed")
            << "/feed/three.xml"
            << "/ver/linefeed.txt" << newVersion("1.0.0.2\n") << true << docs(1, 3) << true;
        QTest::newRow("version after a byte-order mark")
            << "/feed/three.xml"
            << "/ver/bom.txt" << newVersion(QChar(0xFEFF) + QStringLiteral("1.0.0.2")) << true << docs(1, 3) << true;
        QTest::newRow("version after a blank")
            << "/feed/three.xml"
            << "/ver/spaced.txt" << newVersion(" 1.0.0.2") << true << docs(1, 3) << true;
        QTest::newRow("redirected version") << "/feed/three.xml"
                                            << "/ver/moved" << newVersion("1.0.0.3") << true << docs(1, 3) << true;
        QTest::newRow("feed after a byte-order mark") << "/feed/bom.xml"
                                                      << "/ver/equal.txt" << upToDate() << false << docs(1, 3) << true;
        QTest::newRow("seven items") << "/feed/seven.xml"
                                     << "/ver/equal.txt" << upToDate() << false << docs(1, 7) << true;
        QTest::newRow("ten items give seven") << "/feed/ten.xml"
                                              << "/ver/equal.txt" << upToDate() << false << docs(1, 7) << true;
        QTest::newRow("two channels of four give four and three")
            << "/feed/twochannels.xml"
            << "/ver/newer.txt" << newVersion("1.0.0.3") << true << docs(1, 7) << true;
        QTest::newRow("namespaced feed gives no documents but the version")
            << "/feed/namespaced.xml"
            << "/ver/equal.txt" << upToDate() << false << QList<DocLink>() << true;
        QTest::newRow("feed without items")
            << "/feed/nodocs.xml"
            << "/ver/newer.txt" << newVersion("1.0.0.3") << true << QList<DocLink>() << true;
        QTest::newRow("redirected feed") << "/feed/moved"
                                         << "/ver/equal.txt" << upToDate() << false << docs(1, 3) << true;
        QTest::newRow("title with markup goes in unescaped")
            << "/feed/markup.xml"
            << "/ver/equal.txt" << upToDate() << false
            << QList<DocLink>{{QStringLiteral("R&D <b>bold</b> & more"), QStringLiteral("https://docs.test/?a=1&b=2")}}
            << true;
        QTest::newRow("blanks kept") << "/feed/blanks.xml"
                                     << "/ver/equal.txt" << upToDate() << false
                                     << QList<DocLink>{{QStringLiteral("  Doc with blanks \n"),
                                                        QStringLiteral(" https://docs.test/b/ ")}}
                                     << true;

        QTest::newRow("feed cannot be fetched") << "/feed/missing.xml"
                                                << "/ver/newer.txt" << QString() << false << QList<DocLink>() << false;
        QTest::newRow("feed not well-formed") << "/feed/broken.xml"
                                              << "/ver/newer.txt" << QString() << false << QList<DocLink>() << false;
        QTest::newRow("feed not UTF-8") << "/feed/latin1.xml"
                                        << "/ver/newer.txt" << QString() << false << QList<DocLink>() << false;
        QTest::newRow("one item without link adds nothing at all")
            << "/feed/nolink.xml"
            << "/ver/newer.txt" << QString() << false << QList<DocLink>() << false;
        QTest::newRow("version cannot be fetched")
            << "/feed/three.xml"
            << "/ver/missing.txt" << QString() << false << QList<DocLink>() << true;
        QTest::newRow("version not UTF-8") << "/feed/three.xml"
                                           << "/ver/latin1.txt" << QString() << false << QList<DocLink>() << true;
    }
    void windowShowsResult()
    {
        QFETCH(QString, feed);
        QFETCH(QString, version);
        QFETCH(QString, info);
        QFETCH(bool, upgrade);
        QFETCH(QList<DocLink>, documents);
        QFETCH(bool, versionAsked);

        // Each row asks for its own query, so the access log tells the rows apart.
        const QString row = QStringLiteral("?row=%1").arg(++m_row);
        sornex_test::OfflineWindowEnv env;
        env.setCheckAddresses(m_web.httpsUrl(feed + row), m_web.httpsUrl(version + row));
        MyMainForm window;
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(window.siteinfocheckthread->wait(60000));
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        const Ui_MainWindow& ui = *window.ui;
        QPushButton* button = ui.pushButton_upgradenow;
        const QList<QLabel*> labels = documentLabels(ui);
        if (info.isEmpty()) {
            QCOMPARE(ui.label_upgradetip->text(), kChecking);
            QVERIFY(button->isVisible());
            QVERIFY(!button->isEnabled());
        } else {
            QCOMPARE(ui.label_upgradetip->text(), info);
            QCOMPARE(button->isVisible(), upgrade);
            QCOMPARE(button->isEnabled(), upgrade);
        }
        QCOMPARE(labels.size(), documents.size());
        QCOMPARE(ui.groupBox_docs->findChildren<QLabel*>().size(), documents.size());
        for (int i = 0; i < labels.size(); ++i) {
            QLabel* label = labels[i];
            QCOMPARE(label->text(), expectedLabel(documents[i].link, documents[i].title));
            QCOMPARE(label->textFormat(), Qt::RichText);
            QVERIFY(label->openExternalLinks());
            QVERIFY(label->wordWrap());
            QCOMPARE(label->parentWidget(), ui.groupBox_docs);
            QVERIFY(label->isVisible());
        }

        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET ") + feed + row + QStringLiteral(" HTTP/1.1\"")));
        if (versionAsked)
            QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET ") + version + row + QStringLiteral(" HTTP/1.1\"")));
        else
            QCOMPARE(m_web.countAccessLines(version + row), 0);
    }

    // Each result adds its labels after the earlier ones; none is ever removed.
    void labelsAccumulate()
    {
        sornex_test::OfflineWindowEnv env;
        MyMainForm window;
        QVERIFY(window.siteinfocheckthread->wait(60000));
        QCoreApplication::processEvents();
        const CheckRun first =
            runCheck(m_web.httpsUrl(QStringLiteral("/feed/ten.xml")), m_web.httpsUrl(QStringLiteral("/ver/equal.txt")));
        const CheckRun second = runCheck(m_web.httpsUrl(QStringLiteral("/feed/three.xml")),
                                         m_web.httpsUrl(QStringLiteral("/ver/newer.txt")));
        QCOMPARE(first.successes.size(), 1);
        QCOMPARE(second.successes.size(), 1);
        window.siteinfocheck_success(first.successes[0]);
        window.siteinfocheck_success(second.successes[0]);
        const QList<QLabel*> labels = documentLabels(*window.ui);
        QCOMPARE(labels.size(), 10);
        QCOMPARE(labels[6]->text(), expectedLabel(QStringLiteral("https://docs.test/7/"), QStringLiteral("Doc 7")));
        QCOMPARE(labels[7]->text(), expectedLabel(QStringLiteral("https://docs.test/1/"), QStringLiteral("Doc 1")));
        QCOMPARE(window.ui->label_upgradetip->text(), newVersion(QStringLiteral("1.0.0.3")));
    }

    // An item whose title is empty still gets a visible link: its address stands in for the title.
    void emptyTitleShowsAddress()
    {
        const CheckRun run = runCheck(m_web.httpsUrl(QStringLiteral("/feed/emptytitle.xml")),
                                      m_web.httpsUrl(QStringLiteral("/ver/equal.txt")));
        QCOMPARE(run.successes.size(), 1);
        QCOMPARE(run.successes[0].doclist.size(), 1);
        QCOMPARE(run.successes[0].doclist[0].title, QString());
        sornex_test::OfflineWindowEnv env;
        MyMainForm window;
        QVERIFY(window.siteinfocheckthread->wait(60000));
        QCoreApplication::processEvents();
        window.siteinfocheck_success(run.successes[0]);
        const QList<QLabel*> labels = documentLabels(*window.ui);
        QCOMPARE(labels.size(), 1);
        const QString address = QStringLiteral("https://docs.test/untitled/");
        QCOMPARE(labels[0]->text(), expectedLabel(address, address));
    }

    // The thread's signals: success or failure, then always the end, each exactly once.
    void threadSignals_data()
    {
        QTest::addColumn<QString>("feed");
        QTest::addColumn<QString>("version");
        QTest::addColumn<bool>("ok");
        QTest::newRow("success") << m_web.httpsUrl(QStringLiteral("/feed/ten.xml"))
                                 << m_web.httpsUrl(QStringLiteral("/ver/older.txt")) << true;
        QTest::newRow("feed missing") << m_web.httpsUrl(QStringLiteral("/feed/missing.xml"))
                                      << m_web.httpsUrl(QStringLiteral("/ver/equal.txt")) << false;
        QTest::newRow("item without link") << m_web.httpsUrl(QStringLiteral("/feed/nolink.xml"))
                                           << m_web.httpsUrl(QStringLiteral("/ver/equal.txt")) << false;
        QTest::newRow("untrusted certificate") << m_untrusted.httpsUrl(QStringLiteral("/feed/three.xml"))
                                               << m_web.httpsUrl(QStringLiteral("/ver/equal.txt")) << false;
        QTest::newRow("refused connection") << QStringLiteral("https://127.0.0.1:%1/feed/").arg(sornex_test::freePort())
                                            << m_web.httpsUrl(QStringLiteral("/ver/equal.txt")) << false;
        QTest::newRow("version missing") << m_web.httpsUrl(QStringLiteral("/feed/three.xml"))
                                         << m_web.httpsUrl(QStringLiteral("/ver/missing.txt")) << false;
    }
    void threadSignals()
    {
        QFETCH(QString, feed);
        QFETCH(QString, version);
        QFETCH(bool, ok);
        const CheckRun run = runCheck(feed, version);
        if (ok) {
            QCOMPARE(run.order, (QStringList{QStringLiteral("success"), QStringLiteral("finished")}));
            const SiteInfo& info = run.successes[0];
            QVERIFY(info.upgradebtn);
            QCOMPARE(info.info, newVersion(QStringLiteral("1.0.0.1")));
            QCOMPARE(info.doclist.size(), 7);
            QVERIFY(run.errorStream.isEmpty());
        } else {
            QCOMPARE(run.order, (QStringList{QStringLiteral("fail"), QStringLiteral("finished")}));
            QVERIFY(!run.failures[0].isEmpty());
            QVERIFY2(run.errorStream.contains("Traceback: SiteInfoCheckThread.run: "), run.errorStream.constData());
            QVERIFY2(run.errorStream.contains(run.failures[0].toUtf8()), run.errorStream.constData());
        }
    }

    void declarationOrderOfSignals()
    {
        const QMetaObject& meta = SiteInfoCheckThread::staticMetaObject;
        QStringList names;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            if (meta.method(i).methodType() == QMetaMethod::Signal)
                names << QString::fromLatin1(meta.method(i).name());
        }
        QCOMPARE(names, (QStringList{QStringLiteral("failsign"), QStringLiteral("successsign"),
                                     QStringLiteral("finisedsign")}));
    }

    // A server that accepts and never answers keeps the check waiting while the window goes on
    // working; when the server goes away the check fails quietly and the window keeps its start.
    void silentServerKeepsCheckWaiting()
    {
        auto silent = std::make_unique<sornex_test::SilentServer>();
        QVERIFY(silent->start());
        sornex_test::OfflineWindowEnv env;
        const QString address = QStringLiteral("https://127.0.0.1:%1/").arg(silent->port());
        env.setCheckAddresses(address + QStringLiteral("feed/"), address + QStringLiteral("version.txt"));
        MyMainForm window;
        QSignalSpy finished(window.siteinfocheckthread, &SiteInfoCheckThread::finisedsign);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QVERIFY(sornex_test::waitUntil([&] { return silent->acceptedCount() == 1; }, 60000));

        QTest::qWait(500);
        QVERIFY(window.siteinfocheckthread->isRunning());
        QCOMPARE(window.ui->label_upgradetip->text(), kChecking);
        // The window still handles input meanwhile.
        QTest::mouseClick(window.ui->radioButton_phone, Qt::LeftButton);
        QCOMPARE(window.ui->plainTextEdit_regularexpression->toPlainText(), crawl::default_phone_regex);

        silent.reset();
        QVERIFY(window.siteinfocheckthread->wait(60000));
        QVERIFY(finished.wait(1000) || finished.count() == 1);
        QCOMPARE(window.ui->label_upgradetip->text(), kChecking);
        QVERIFY(window.ui->pushButton_upgradenow->isVisible());
        QVERIFY(!window.ui->pushButton_upgradenow->isEnabled());
        QVERIFY(documentLabels(*window.ui).isEmpty());
    }

private:
    sornex_test::TestCa m_ca;
    sornex_test::NginxServer m_web;
    sornex_test::NginxServer m_untrusted;
    int m_row = 0;
};

QTEST_MAIN(TestSiteinfoCheck)
#include "test_siteinfocheck.moc"
