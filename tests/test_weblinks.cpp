// The four controls of the main window that open pages of the product's site in the browser. A
// URL handler installed by the test stands in for the browser and records every address asked for.

#include <QAction>
#include <QDesktopServices>
#include <QMenu>
#include <QPushButton>
#include <QtTest>

#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/serviceurls.h"
#include "app/siteinfocheckthread.h"
#include "app/siteinfoview.h"
#include "forms/ui_main.h"
#include "support/offlinewindow.h"

// Checks that three Help-menu actions and the upgrade button of the main window each open their
// page of the site through QDesktopServices. UrlRecorder is registered as the http and https
// handler, so every address asked for is appended to its list and no browser opens. initTestCase
// installs the handler once and cleanupTestCase removes it. init clears the list and builds a new
// window for each test, waiting for its site-info check thread so that only the test changes the
// upgrade button. Each test then compares the recorded list with addresses taken from
// sornex::service.
class UrlRecorder : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> opened;
public slots:
    void open(const QUrl& url) { opened.append(url); }
};

class TestWeblinks : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // QDesktopServices calls the slot by the name "open", so that slot must keep taking a
        // QUrl. One handler object serves both schemes.
        for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https")})
            QDesktopServices::setUrlHandler(scheme, &m_recorder, "open");
    }

    void cleanupTestCase()
    {
        for (const QString& scheme : {QStringLiteral("http"), QStringLiteral("https")})
            QDesktopServices::unsetUrlHandler(scheme);
    }

    void init()
    {
        // Clearing the list here keeps each comparison to the addresses opened during that test
        // alone.
        m_recorder.opened.clear();
        m_window = std::make_unique<MyMainForm>();
        // The window's own check fails at once (it asks a closed loopback port); let it end
        // before the test looks at the button it would otherwise be free to change.
        QVERIFY(m_window->siteinfocheckthread->wait(60000));
        // Runs pending events, such as any the finished thread posted to the window, before the
        // window is shown.
        QCoreApplication::processEvents();
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }

    void cleanup() { m_window.reset(); }

    void menuEntries_data()
    {
        QTest::addColumn<QString>("action");
        QTest::addColumn<QString>("address");
        QTest::newRow("Help Documents") << "actionHelp_Documents"
                                        << QString::fromLatin1(sornex::service::url_helpcategory);
        QTest::newRow("Subscribe To Product News")
            << "actionSubscribe" << QString::fromLatin1(sornex::service::url_followus);
        QTest::newRow("End-User License Agreement")
            << "actionEnd_user_license_agreement" << QString::fromLatin1(sornex::service::url_eula);
    }
    // Each entry opens its own address, and every use asks the browser again.
    void menuEntries()
    {
        QFETCH(QString, action);
        QFETCH(QString, address);
        auto* entry = m_window->findChild<QAction*>(action);
        QVERIFY(entry);
        QVERIFY(m_window->ui->menuHelp->actions().contains(entry));
        entry->trigger();
        // Triggering twice shows that the address is opened on every use, not only the first: the
        // list must hold it twice, e.g. two equal URLs for the EULA row.
        entry->trigger();
        QCOMPARE(m_recorder.opened, (QList<QUrl>{QUrl(address), QUrl(address)}));
        QVERIFY(QApplication::topLevelWidgets().size() >= 1);
        QVERIFY(!QApplication::activeModalWidget());
    }

    void addressesAreDistinctPagesOfTheSite()
    {
        const QStringList addresses = {
            QString::fromLatin1(sornex::service::url_helpcategory), QString::fromLatin1(sornex::service::url_followus),
            QString::fromLatin1(sornex::service::url_eula), QString::fromLatin1(sornex::service::url_download)};
        for (const QString& a : addresses)
            QVERIFY2(a.startsWith(QString::fromLatin1(sornex::service::site)), qPrintable(a));
        // A set of size 4 built from the four addresses means no two of them are equal.
        QCOMPARE(QSet<QString>(addresses.begin(), addresses.end()).size(), 4);
        QCOMPARE(QString::fromLatin1(sornex::service::url_helpcategoryfeed),
                 QString::fromLatin1(sornex::service::url_helpcategory) + QStringLiteral("feed/"));
    }

    void upgradeNowDisabledDoesNothing()
    {
        QPushButton* button = m_window->ui->pushButton_upgradenow;
        QVERIFY(button->isVisible());
        // Until a check result enables it, the button is disabled, so neither the simulated mouse
        // click nor click() may reach the handler.
        QVERIFY(!button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        button->click();
        QVERIFY(m_recorder.opened.isEmpty());
    }

    void upgradeNowOpensDownloadPage()
    {
        SiteInfo info;
        info.upgradebtn = true;
        info.info = QStringLiteral("New version 1.0.0.3 found! Click the button below to upgrade for free.");
        // Feeding the success slot a result with upgradebtn set enables the button without any
        // network check.
        m_window->siteinfocheck_success(info);
        QPushButton* button = m_window->ui->pushButton_upgradenow;
        QVERIFY(button->isVisible());
        QVERIFY(button->isEnabled());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(m_recorder.opened, QList<QUrl>{QUrl(QString::fromLatin1(sornex::service::url_download))});
    }

private:
    // Declared before m_window, so it is constructed before the window and destroyed after it.
    sornex_test::OfflineWindowEnv m_env;
    UrlRecorder m_recorder;
    // Reset in cleanup, so every test starts from a window built by init.
    std::unique_ptr<MyMainForm> m_window;
};

QTEST_MAIN(TestWeblinks)
#include "test_weblinks.moc"
