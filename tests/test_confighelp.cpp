// The settings file: its layout byte for byte, members kept in place, and every kind of damaged
// or unwritable file.

#include <cstdio>
#include <string>

#include <sys/stat.h>
#include <unistd.h>

#include <QtTest>

#include "app/confighelp.h"
#include "app/json2file.h"
#include "support/capture.h"
#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace {

using sornex_test::TraceCapture;

const QByteArray kMissing = "(missing)";

std::string str(const QString& s)
{
    return s.toStdString();
}
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}
QByteArray dumps(const rapidjson::Value& v)
{
    return bytes(sornex::text::json::dumps(v));
}
rapidjson::Document loads(const QByteArray& text)
{
    return sornex::text::json::loads(text.toStdString());
}

void writeFile(const QString& path, const QByteArray& content)
{
    if (content == kMissing)
        return;
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
}

QByteArray readFile(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : kMissing;
}

ino_t inode(const QString& path)
{
    struct stat st
    {
    };
    return ::stat(qPrintable(path), &st) == 0 ? st.st_ino : 0;
}

} // namespace

class TestConfighelp : public QObject
{
    Q_OBJECT
private slots:
    void setValue_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");
        QTest::addColumn<bool>("throws");
        QTest::addColumn<bool>("traced");
        const QByteArray only = "{\n    \"theme\": \"dark_teal\"\n}";
        const QByteArray teal = "\"dark_teal\"";
        QTest::newRow("no file") << kMissing << teal << only << false << true;
        QTest::newRow("empty file") << QByteArray("") << teal << only << false << true;
        QTest::newRow("changed member keeps its place, others kept")
            << QByteArray("{\"a\": 1, \"theme\": \"x\", \"z\": [1, {\"b\": null, \"e\": {}}, []]}") << teal
            << QByteArray("{\n    \"a\": 1,\n    \"theme\": \"dark_teal\",\n    \"z\": [\n        1,\n        {\n"
                          "            \"b\": null,\n            \"e\": {}\n        },\n        []\n    ]\n}")
            << false << false;
        QTest::newRow("new member appended")
            << QByteArray("{\r\n\"b\": true\r\n}") << teal
            << QByteArray("{\n    \"b\": true,\n    \"theme\": \"dark_teal\"\n}") << false << false;
        QTest::newRow("longer file cut to the new length")
            << QByteArray(QByteArray("{\"theme\": \"") + QByteArray(4000, 'x') + QByteArray("\"}")) << teal << only
            << false << false;
        QTest::newRow("non-ASCII name escaped") << kMissing << QByteArray("\"тема 😀\"")
                                                << QByteArray("{\n    \"theme\": \"\\u0442\\u0435\\u043c\\u0430 "
                                                              "\\ud83d\\ude00\"\n}")
                                                << false << true;
        QTest::newRow("not JSON replaced") << QByteArray("theme = dark") << teal << only << false << true;
        QTest::newRow("byte-order mark replaced")
            << QByteArray("\xef\xbb\xbf{\"a\": 1}") << teal << only << false << true;
        QTest::newRow("not UTF-8 replaced") << QByteArray("{\"a\": \"caf\xe9\"}") << teal << only << false << true;
        QTest::newRow("JSON array left unchanged")
            << QByteArray("[1, 2]") << teal << QByteArray("[1, 2]") << true << false;
        QTest::newRow("JSON text left unchanged")
            << QByteArray("\"theme\"") << teal << QByteArray("\"theme\"") << true << false;
    }
    void setValue()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        QFETCH(bool, throws);
        QFETCH(bool, traced);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Sornex_config.json"));
        writeFile(path, before);
        const ino_t original = inode(path);

        TraceCapture capture;
        bool threw = false;
        try {
            confighelp::set_value(str(path), "theme", loads(value));
        } catch (const sornex::Error&) {
            threw = true;
        }
        QCOMPARE(capture.traced(), traced);
        QCOMPARE(threw, throws);
        QCOMPARE(readFile(path), after);
        // Rewritten in place, not replaced by another file.
        if (before != kMissing)
            QCOMPARE(inode(path), original);
        if (!throws)
            QCOMPARE(dumps(confighelp::get_value(str(path), "theme", rapidjson::Value("No Skin"))),
                     dumps(loads(value)));
    }

    void getValue_data()
    {
        QTest::addColumn<QByteArray>("content");
        QTest::addColumn<QByteArray>("result");
        QTest::addColumn<bool>("traced");
        const QByteArray def = "\"No Skin\"";
        QTest::newRow("no file") << kMissing << def << true;
        QTest::newRow("member") << QByteArray("{\n    \"a\": 2,\n    \"theme\": \"dark_teal\"\n}")
                                << QByteArray("\"dark_teal\"") << false;
        QTest::newRow("CRLF and escapes") << QByteArray("{\r\n\t\"theme\" : \"\\u0442\\u0435\\u043C\\u0430\"\r\n}")
                                          << QByteArray("\"\\u0442\\u0435\\u043c\\u0430\"") << false;
        QTest::newRow("member of another shape") << QByteArray("{\"theme\": 5}") << QByteArray("5") << false;
        QTest::newRow("member missing") << QByteArray("{\"other\": \"x\"}") << def << true;
        QTest::newRow("empty file") << QByteArray("") << def << true;
        QTest::newRow("not JSON") << QByteArray("theme = dark") << def << true;
        QTest::newRow("JSON array") << QByteArray("[\"theme\"]") << def << true;
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{\"theme\": \"dark_teal\"}") << def << true;
        QTest::newRow("not UTF-8") << QByteArray("{\"theme\": \"caf\xe9\"}") << def << true;
    }
    void getValue()
    {
        QFETCH(QByteArray, content);
        QFETCH(QByteArray, result);
        QFETCH(bool, traced);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("Sornex_config.json"));
        writeFile(path, content);
        TraceCapture capture;
        const rapidjson::Document got = confighelp::get_value(str(path), "theme", rapidjson::Value("No Skin"));
        QCOMPARE(capture.traced(), traced);
        QCOMPARE(dumps(got), result);
        QCOMPARE(readFile(path), content); // reading never creates or changes the file
    }

    void unwritableFolder_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::newRow("missing folder") << QStringLiteral("missing");
        QTest::newRow("folder is a regular file") << QStringLiteral("file");
    }
    void unwritableFolder()
    {
        QFETCH(QString, folder);
        QTemporaryDir dir;
        writeFile(dir.filePath(QStringLiteral("file")), "{}");
        const QString path = dir.filePath(folder + QStringLiteral("/Sornex_config.json"));
        TraceCapture capture;
        QCOMPARE(dumps(confighelp::get_value(str(path), "theme", rapidjson::Value("No Skin"))),
                 QByteArray("\"No Skin\""));
        QVERIFY_EXCEPTION_THROWN(confighelp::set_value(str(path), "theme", rapidjson::Value("dark_teal")),
                                 sornex::Error);
        QVERIFY(capture.traced());
        QCOMPARE(QFileInfo::exists(dir.filePath(QStringLiteral("missing"))), false);
        QCOMPARE(readFile(dir.filePath(QStringLiteral("file"))), QByteArray("{}"));
    }

    void resultIsACopyOfTheDefault()
    {
        QTemporaryDir dir;
        const std::string path = str(dir.filePath(QStringLiteral("none.json")));
        const rapidjson::Document def = loads("{\"list\": [1]}");
        TraceCapture quiet;
        rapidjson::Document got = confighelp::get_value(path, "theme", def);
        QCOMPARE(dumps(got), QByteArray("{\"list\": [1]}"));
        got["list"].PushBack(2, got.GetAllocator());
        QCOMPARE(dumps(def), QByteArray("{\"list\": [1]}"));
    }
};

QTEST_GUILESS_MAIN(TestConfighelp)
#include "test_confighelp.moc"
