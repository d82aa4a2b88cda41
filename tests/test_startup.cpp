// Start-up run as a real process: the three console lines with the real paths, the data store
// beside the executable whatever the current folder, and the bare settings file name when HOME is
// unset.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "support/guisupport.h"
#include "support/testsupport.h"

namespace {

struct Started
{
    QStringList lines;
    bool storeCreated = false;
};

// Copies the executable into its own folder, starts it from `cwd` with `env`, waits until it has
// built its window (its first read leaves a zero-length data store beside it), then ends it.
Started startCopy(const QString& folder, const QString& cwd, const QProcessEnvironment& env)
{
    const QString exe = sornex_test::installCopy(folder);
    QProcess p;
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(cwd);
    p.start(exe, {});
    Started s;
    if (!p.waitForStarted(10000))
        return s;
    s.storeCreated =
        sornex_test::waitUntil([&] { return QFileInfo::exists(folder + QStringLiteral("/mydata")); }, 20000);
    // Let the window finish building before ending the process.
    QTest::qWait(300);
    p.terminate();
    if (!p.waitForFinished(5000)) {
        p.kill();
        p.waitForFinished(5000);
    }
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    s.lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    return s;
}

QProcessEnvironment baseEnv()
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

class TestStartup : public QObject
{
    Q_OBJECT
private slots:
    void consoleLinesAndStoreBesideExecutable()
    {
        QTemporaryDir install;
        QTemporaryDir elsewhere;
        QTemporaryDir home;
        QProcessEnvironment env = baseEnv();
        env.insert(QStringLiteral("HOME"), home.path());
        const Started s = startCopy(install.path(), elsewhere.path(), env);
        QVERIFY2(s.storeCreated, "the data store was not created beside the executable");
        QVERIFY(!QFileInfo::exists(elsewhere.path() + QStringLiteral("/mydata")));
        QVERIFY(s.lines.size() >= 3);
        QCOMPARE(s.lines.at(0), QStringLiteral("working folder:") + install.path());
        QCOMPARE(s.lines.at(1),
                 QStringLiteral("g_cfg file:") + home.path() + QStringLiteral("/.local/share/Sornex_config.json"));
        QCOMPARE(s.lines.at(2), QStringLiteral("l_cfg file:") + install.path() + QStringLiteral("/mydata"));
    }

    void unsetHomeGivesBareSettingsName()
    {
        QTemporaryDir install;
        QTemporaryDir elsewhere;
        QProcessEnvironment env = baseEnv();
        env.remove(QStringLiteral("HOME"));
        const Started s = startCopy(install.path(), elsewhere.path(), env);
        QVERIFY(s.storeCreated);
        QVERIFY(s.lines.size() >= 3);
        QCOMPARE(s.lines.at(1), QStringLiteral("g_cfg file:Sornex_config.json"));
    }

    // A resource folder that cannot be entered ends the start-up with one console line. The
    // executable's folder is removed after the program file was opened and before it runs, so the
    // program finds its own folder gone.
    void unenterableFolderEndsWithMainFunctionError()
    {
        QTemporaryDir scratch;
        const QString folder = scratch.filePath(QStringLiteral("install"));
        QVERIFY(QDir().mkpath(folder));
        const QString exe = sornex_test::installCopy(folder);
        QVERIFY(!exe.isEmpty());
        const QString launcher = QStringLiteral("import os, shutil, sys\n"
                                                "fd = os.open(sys.argv[1], os.O_RDONLY)\n"
                                                "shutil.rmtree(os.path.dirname(sys.argv[1]))\n"
                                                "os.execve(fd, [sys.argv[1]], os.environ)\n");
        QProcess p;
        QProcessEnvironment env = baseEnv();
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(scratch.path());
        p.start(sornex_test::systemPython(), {QStringLiteral("-c"), launcher, exe});
        QVERIFY(p.waitForFinished(30000));
        const QStringList lines =
            QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        QCOMPARE(lines.size(), 2);
        QCOMPARE(lines.at(0), QStringLiteral("working folder:") + folder);
        QVERIFY2(lines.at(1).startsWith(QStringLiteral("main function error: ")), qPrintable(lines.at(1)));
        QVERIFY(lines.at(1).size() > QStringLiteral("main function error: ").size());
        QVERIFY(p.exitCode() != 0);
    }
};

QTEST_GUILESS_MAIN(TestStartup)
#include "test_startup.moc"
