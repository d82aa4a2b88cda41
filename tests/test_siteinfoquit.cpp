// Quitting the real program while its version check waits on a server that never answers: the
// program neither waits for the check nor aborts.
//
// The executable is the unmodified build output, copied into a folder of its own so that its data
// store stays there. Its check asks the compiled-in site; the proxy environment, which libcurl
// honours, routes that request to a listener of this test which accepts and stays silent, so the
// request never leaves the machine and never gets an answer. A small Qt plugin loaded into the
// program (tests/quitdriver) closes the main window and answers Yes to the exit question when
// the test tells it to, exactly as a user would.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/guisupport.h"
#include "support/servers.h"
#include "support/testsupport.h"

class TestSiteinfoQuit : public QObject
{
    Q_OBJECT
private slots:
    void quitWhileCheckWaits()
    {
        sornex_test::SilentServer silent;
        QVERIFY(silent.start());

        QTemporaryDir install;
        QTemporaryDir home;
        const QString exe = sornex_test::installCopy(install.path());
        QVERIFY(!exe.isEmpty());

        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString proxy = QStringLiteral("http://127.0.0.1:%1").arg(silent.port());
        for (const char* name : {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
            env.insert(QString::fromLatin1(name), proxy);
        env.remove(QStringLiteral("no_proxy"));
        env.remove(QStringLiteral("NO_PROXY"));
        env.insert(QStringLiteral("HOME"), home.path());
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        env.insert(QStringLiteral("QT_PLUGIN_PATH"), QStringLiteral(SORNEX_TEST_PLUGIN_DIR));
        env.insert(QStringLiteral("QT_QPA_GENERIC_PLUGINS"), QStringLiteral("sornexquitdriver"));

        QProcess program;
        program.setProcessEnvironment(env);
        program.setWorkingDirectory(home.path());
        QByteArray out;
        connect(&program, &QProcess::readyReadStandardOutput, this, [&] { out += program.readAllStandardOutput(); });
        program.start(exe, {});
        QVERIFY(program.waitForStarted(10000));

        // The window is up and the check's request sits at the silent server.
        QVERIFY2(sornex_test::waitUntil([&] { return out.contains("driver: window shown"); }, 60000), out.constData());
        QVERIFY(sornex_test::waitUntil([&] { return silent.acceptedCount() == 1; }, 60000));
        QVERIFY(program.state() == QProcess::Running);

        program.write("quit\n");
        // Bounded only so that a program that hangs fails the test instead of stalling it.
        QVERIFY(sornex_test::waitUntil([&] { return program.state() == QProcess::NotRunning; }, 60000));
        out += program.readAllStandardOutput();
        const QByteArray err = program.readAllStandardError();

        QVERIFY2(out.contains("driver: answering Are you sure you want to exit?"), out.constData());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.exitCode() == 0, err.constData());
        QVERIFY2(!err.contains("QThread: Destroyed while thread is still running"), err.constData());
        // The check was still waiting: its one connection got no answer and was not retried.
        QCOMPARE(silent.acceptedCount(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSiteinfoQuit)
#include "test_siteinfoquit.moc"
