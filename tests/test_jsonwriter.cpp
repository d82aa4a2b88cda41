// The JSON writer: the data store's compact layout and the settings file's indented one, every
// character kept, the pieces that others write a compact text with, and values that cannot be
// written refused with sornex::Error.

#include <limits>
#include <string>

#include <QtTest>

#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

namespace {

std::string str(const QByteArray& b)
{
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}

// A value nested `levels` arrays deep, built without the reader.
rapidjson::Document nested_arrays(unsigned levels)
{
    rapidjson::Document doc;
    rapidjson::Value inner(rapidjson::kArrayType);
    for (unsigned i = 1; i < levels; ++i) {
        rapidjson::Value outer(rapidjson::kArrayType);
        outer.PushBack(inner, doc.GetAllocator());
        inner = outer;
    }
    static_cast<rapidjson::Value&>(doc) = inner;
    return doc;
}

} // namespace

class TestJsonwriter : public QObject
{
    Q_OBJECT
private slots:
    // Each input is read and written again in both layouts.
    void layouts_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<QByteArray>("compact");
        QTest::addColumn<QByteArray>("indented");

        QTest::newRow("whole number") << QByteArray("5") << QByteArray("5") << QByteArray("5");
        QTest::newRow("negative") << QByteArray("-7") << QByteArray("-7") << QByteArray("-7");
        QTest::newRow("largest uint64") << QByteArray("18446744073709551615") << QByteArray("18446744073709551615")
                                        << QByteArray("18446744073709551615");
        QTest::newRow("smallest int64") << QByteArray("-9223372036854775808") << QByteArray("-9223372036854775808")
                                        << QByteArray("-9223372036854775808");
        QTest::newRow("fraction") << QByteArray("1.5") << QByteArray("1.5") << QByteArray("1.5");
        QTest::newRow("whole fraction stays a fraction") << QByteArray("1.0") << QByteArray("1.0") << QByteArray("1.0");
        QTest::newRow("literals") << QByteArray("[true,false,null]") << QByteArray("[true, false, null]")
                                  << QByteArray("[\n    true,\n    false,\n    null\n]");
        QTest::newRow("empty text") << QByteArray("\"\"") << QByteArray("\"\"") << QByteArray("\"\"");
        QTest::newRow("empty array") << QByteArray("[ ]") << QByteArray("[]") << QByteArray("[]");
        QTest::newRow("empty object") << QByteArray("{ }") << QByteArray("{}") << QByteArray("{}");
        QTest::newRow("queue entry")
            << QByteArray("[{\"url\":\"https://www.example.com/search?q=k%201\",\"source_kwd\":\"k 1\",\"depth\":1}]")
            << QByteArray(
                   "[{\"url\": \"https://www.example.com/search?q=k%201\", \"source_kwd\": \"k 1\", \"depth\": 1}]")
            << QByteArray("[\n    {\n        \"url\": \"https://www.example.com/search?q=k%201\",\n"
                          "        \"source_kwd\": \"k 1\",\n        \"depth\": 1\n    }\n]");
        QTest::newRow("member order kept, nested empties")
            << QByteArray(R"({"zeta":1,"alpha":{"b":[1,2],"a":{}},"mid":[]})")
            << QByteArray(R"({"zeta": 1, "alpha": {"b": [1, 2], "a": {}}, "mid": []})")
            << QByteArray("{\n    \"zeta\": 1,\n    \"alpha\": {\n        \"b\": [\n            1,\n            2\n"
                          "        ],\n        \"a\": {}\n    },\n    \"mid\": []\n}");
        QTest::newRow("short escapes, slash plain")
            << QByteArray("\"q\\\" b\\\\ s/ \\/ \\b\\f\\n\\r\\t\"")
            << QByteArray("\"q\\\" b\\\\ s/ / \\b\\f\\n\\r\\t\"") << QByteArray("\"q\\\" b\\\\ s/ / \\b\\f\\n\\r\\t\"");
        QTest::newRow("other controls and DEL")
            << QByteArray("\"\\u0000\\u0001\\u001F\x7f\"") << QByteArray(R"("\u0000\u0001\u001f\u007f")")
            << QByteArray(R"("\u0000\u0001\u001f\u007f")");
        QTest::newRow("cyrillic") << QByteArray("\"Привет\"") << QByteArray(R"("\u041f\u0440\u0438\u0432\u0435\u0442")")
                                  << QByteArray(R"("\u041f\u0440\u0438\u0432\u0435\u0442")");
        QTest::newRow("chinese key") << QByteArray("{\"中文\":\"é\"}") << QByteArray(R"({"\u4e2d\u6587": "\u00e9"})")
                                     << QByteArray("{\n    \"\\u4e2d\\u6587\": \"\\u00e9\"\n}");
        QTest::newRow("emoji as surrogate pair")
            << QByteArray("\"😀\"") << QByteArray(R"("\ud83d\ude00")") << QByteArray(R"("\ud83d\ude00")");
        QTest::newRow("edges of the planes")
            << QByteArray("\"\\uFFFF\\uDBFF\\uDFFF\\u0080\"") << QByteArray(R"("\uffff\udbff\udfff\u0080")")
            << QByteArray(R"("\uffff\udbff\udfff\u0080")");
        QTest::newRow("any white space, upper-case escapes")
            << QByteArray(" \t\r\n{ \"a\" :\r\n[ 1 ,\t\"\\u00E9\\uD83D\\uDE00\" ] } \n")
            << QByteArray(R"({"a": [1, "\u00e9\ud83d\ude00"]})")
            << QByteArray("{\n    \"a\": [\n        1,\n        \"\\u00e9\\ud83d\\ude00\"\n    ]\n}");
        // Texts one step away from the compact layout, written in it.
        QTest::newRow("negative zero, whole")
            << QByteArray("[-0, 0]") << QByteArray("[0, 0]") << QByteArray("[\n    0,\n    0\n]");
        QTest::newRow("other number forms")
            << QByteArray("[1E2, 1e2, 1.50, 1e+2, 100.0]") << QByteArray("[100.0, 100.0, 1.5, 100.0, 100.0]")
            << QByteArray("[\n    100.0,\n    100.0,\n    1.5,\n    100.0,\n    100.0\n]");
        QTest::newRow("needless escapes")
            << QByteArray("[\"\\u0041\\/\", \"\\u000a\\u0009\"]") << QByteArray("[\"A/\", \"\\n\\t\"]")
            << QByteArray("[\n    \"A/\",\n    \"\\n\\t\"\n]");
        QTest::newRow("one space too many") << QByteArray(R"({"a": [1,  2]})") << QByteArray(R"({"a": [1, 2]})")
                                            << QByteArray("{\n    \"a\": [\n        1,\n        2\n    ]\n}");
        QTest::newRow("space before a colon")
            << QByteArray(R"({"a" : 1})") << QByteArray(R"({"a": 1})") << QByteArray("{\n    \"a\": 1\n}");
        QTest::newRow("line break at the end") << QByteArray("[]\n") << QByteArray("[]") << QByteArray("[]");
    }
    void layouts()
    {
        QFETCH(QByteArray, input);
        QFETCH(QByteArray, compact);
        QFETCH(QByteArray, indented);
        const rapidjson::Document doc = sornex::text::json::loads(str(input));
        QCOMPARE(bytes(sornex::text::json::dumps(doc)), compact);
        QCOMPARE(bytes(sornex::text::json::dumps_indented(doc, "\n")), indented);
        // Written text reads back to the same value and the same text.
        QCOMPARE(bytes(sornex::text::json::dumps(sornex::text::json::loads(str(compact)))), compact);
        QCOMPARE(bytes(sornex::text::json::dumps(sornex::text::json::loads(str(indented)))), compact);
        // The pieces write what dumps() writes.
        std::string piece;
        sornex::text::json::append_compact(piece, doc, 0);
        QCOMPARE(bytes(piece), compact);
    }

    void indentedUsesTheGivenLineEnding()
    {
        const rapidjson::Document doc = sornex::text::json::loads(R"({"theme": "dark_teal", "l": [1]})");
        QCOMPARE(bytes(sornex::text::json::dumps_indented(doc, "\r\n")),
                 QByteArray("{\r\n    \"theme\": \"dark_teal\",\r\n    \"l\": [\r\n        1\r\n    ]\r\n}"));
    }

    void stringsKeepEveryCharacter()
    {
        // Text with a zero byte and every kind of escape survives a round trip unchanged.
        const char raw[] = "a\0b\x01\x7f\"\\/\b\f\n\r\t Привет 中文 😀";
        const std::string text(raw, sizeof raw - 1);
        rapidjson::Document doc;
        doc.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator());
        const std::string written = sornex::text::json::dumps(doc);
        for (const char c : written)
            QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
        const rapidjson::Document back = sornex::text::json::loads(written);
        QVERIFY(back.IsString());
        QCOMPARE(bytes(std::string(back.GetString(), back.GetStringLength())), bytes(text));
        std::string piece;
        sornex::text::json::append_string(piece, text);
        QCOMPARE(piece, written);
    }

    // The pieces continue a written text: a value as deep down as it stands, a fraction as dumps()
    // writes it, and the same refusals.
    void piecesKeepTheWritersRules()
    {
        std::string out = "[";
        sornex::text::json::append_compact(out, nested_arrays(999), 1);
        QCOMPARE(out.size(), size_t{1 + 2 * 999});
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::append_compact(out, nested_arrays(1000), 1), sornex::Error);
        std::string number;
        sornex::text::json::append_fraction(number, 1.0);
        QCOMPARE(number, std::string("1.0"));
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::append_fraction(number, std::numeric_limits<double>::infinity()),
                                 sornex::Error);
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::append_string(number, "a\xff"), sornex::Error);
    }

    void deepestAcceptedNesting()
    {
        const QByteArray text = QByteArray(1000, '[') + QByteArray(1000, ']');
        const rapidjson::Document doc = sornex::text::json::loads(str(text));
        QCOMPARE(bytes(sornex::text::json::dumps(doc)), text);
    }

    void unwritableValues_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("byte 0xff") << QByteArray("a\xff");
        QTest::newRow("overlong") << QByteArray("\xc0\x80");
        QTest::newRow("encoded surrogate") << QByteArray("\xed\xa0\x80");
        QTest::newRow("cut short") << QByteArray("\xe4\xb8");
        QTest::newRow("above U+10FFFF") << QByteArray("\xf4\x90\x80\x80");
    }
    void unwritableValues()
    {
        QFETCH(QByteArray, text);
        rapidjson::Document doc;
        doc.SetObject();
        doc.AddMember(
            "k", rapidjson::Value(text.constData(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator()),
            doc.GetAllocator());
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::dumps(doc), sornex::Error);
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::dumps_indented(doc, "\n"), sornex::Error);
    }

    void nonFiniteAndTooDeepAreNotWritten()
    {
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::dumps(rapidjson::Value(std::numeric_limits<double>::infinity())),
                                 sornex::Error);
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::dumps(rapidjson::Value(std::numeric_limits<double>::quiet_NaN())),
                                 sornex::Error);
        QCOMPARE(sornex::text::json::dumps(nested_arrays(1000)).size(), size_t{2000});
        QVERIFY_EXCEPTION_THROWN(sornex::text::json::dumps(nested_arrays(1001)), sornex::Error);
    }
};

QTEST_GUILESS_MAIN(TestJsonwriter)
#include "test_jsonwriter.moc"
