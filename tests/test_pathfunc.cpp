// Folder functions: the user-data folder rules and the join rule for the two file paths.

#include <cstdlib>

#include <QtTest>

#include "app/pathfunc.h"

class TestPathfunc : public QObject
{
    Q_OBJECT
private slots:
    void userdataFollowsHome()
    {
        const QByteArray saved = qgetenv("HOME");
        qputenv("HOME", "/home/someone");
        QCOMPARE(QString::fromStdString(pathfunc::get_userdata_path()), QStringLiteral("/home/someone/.local/share"));
        qunsetenv("HOME");
        QCOMPARE(QString::fromStdString(pathfunc::get_userdata_path()), QString());
        qputenv("HOME", saved);
    }

    void joinPath_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("joined");
        QTest::newRow("folder") << "/a/b"
                                << "Sornex_config.json"
                                << "/a/b/Sornex_config.json";
        QTest::newRow("empty folder gives the bare name") << ""
                                                          << "Sornex_config.json"
                                                          << "Sornex_config.json";
    }
    void joinPath()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QFETCH(QString, joined);
        QCOMPARE(QString::fromStdString(pathfunc::join_path(folder.toStdString(), name.toStdString())), joined);
    }

    void modulePathIsAbsoluteExecutableFolder()
    {
        const QString path = QString::fromStdString(pathfunc::get_modulepath());
        QVERIFY(QDir::isAbsolutePath(path));
        QCOMPARE(path, QCoreApplication::applicationDirPath());
    }
};

QTEST_GUILESS_MAIN(TestPathfunc)
#include "test_pathfunc.moc"
