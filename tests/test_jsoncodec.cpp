// The JSON codec: the two written layouts, reading any valid JSON, and refusing everything else
// with a one-line error (never a crash).

#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <QtTest>

#include "utils/base/trace.h"
#include "utils/text/jsoncodec.h"

namespace {

std::string str(const QByteArray& b)
{
    return std::string(b.constData(), static_cast<size_t>(b.size()));
}
QByteArray bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<int>(s.size()));
}
QByteArray cat(const QByteArray& a, const QByteArray& b)
{
    return QByteArray(a).append(b);
}

// A text in a block of exactly its size, with no zero byte after it: a read past its end leaves the
// block, which AddressSanitizer reports.
class Unterminated
{
public:
    explicit Unterminated(const QByteArray& text)
        : m_size(static_cast<size_t>(text.size())), m_bytes(std::make_unique<char[]>(m_size))
    {
        std::memcpy(m_bytes.get(), text.constData(), m_size);
    }
    std::string_view view() const { return std::string_view(m_bytes.get(), m_size); }

private:
    size_t m_size;
    std::unique_ptr<char[]> m_bytes;
};

// Whether a reader refuses the text with a one-line error.
template <typename Read> bool refusedInOneLine(Read read)
{
    try {
        read();
    } catch (const sornex::Error& e) {
        const std::string what = e.what();
        return !what.empty() && what.find('\n') == std::string::npos;
    }
    return false;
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

class TestJsoncodec : public QObject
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
        // Texts one step away from the compact layout: the data store's reader must not take them
        // for it, since it edits a compact text in place.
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
        const rapidjson::Document doc = sornex::json::loads(str(input));
        QCOMPARE(bytes(sornex::json::dumps(doc)), compact);
        QCOMPARE(bytes(sornex::json::dumps_indented(doc, "\n")), indented);
        // Written text reads back to the same value and the same text.
        QCOMPARE(bytes(sornex::json::dumps(sornex::json::loads(str(compact)))), compact);
        QCOMPARE(bytes(sornex::json::dumps(sornex::json::loads(str(indented)))), compact);
        // The data store's reader reads the same value and knows the compact layout when it sees it.
        for (const QByteArray& text : {input, compact, indented}) {
            bool exact = false;
            const rapidjson::Document stored = sornex::json::loads_stored(str(text), &exact);
            QCOMPARE(bytes(sornex::json::dumps(stored)), compact);
            QCOMPARE(exact, text == compact);
        }
    }

    void indentedUsesTheGivenLineEnding()
    {
        const rapidjson::Document doc = sornex::json::loads(R"({"theme": "dark_teal", "l": [1]})");
        QCOMPARE(bytes(sornex::json::dumps_indented(doc, "\r\n")),
                 QByteArray("{\r\n    \"theme\": \"dark_teal\",\r\n    \"l\": [\r\n        1\r\n    ]\r\n}"));
    }

    void stringsKeepEveryCharacter()
    {
        // Text with a zero byte and every kind of escape survives a round trip unchanged.
        const char raw[] = "a\0b\x01\x7f\"\\/\b\f\n\r\t Привет 中文 😀";
        const std::string text(raw, sizeof raw - 1);
        rapidjson::Document doc;
        doc.SetString(text.data(), static_cast<rapidjson::SizeType>(text.size()), doc.GetAllocator());
        const std::string written = sornex::json::dumps(doc);
        for (const char c : written)
            QVERIFY(static_cast<unsigned char>(c) >= 0x20 && static_cast<unsigned char>(c) <= 0x7e);
        const rapidjson::Document back = sornex::json::loads(written);
        QVERIFY(back.IsString());
        QCOMPARE(bytes(std::string(back.GetString(), back.GetStringLength())), bytes(text));
    }

    void invalidTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty") << QByteArray("");
        QTest::newRow("white space only") << QByteArray(" \n");
        QTest::newRow("unclosed object") << QByteArray("{\"a\": 1");
        QTest::newRow("trailing comma") << QByteArray("[1, 2,]");
        QTest::newRow("unquoted name") << QByteArray("{a: 1}");
        QTest::newRow("single quotes") << QByteArray("'a'");
        QTest::newRow("NaN") << QByteArray("NaN");
        QTest::newRow("Infinity") << QByteArray("[Infinity]");
        QTest::newRow("leading zero") << QByteArray("01");
        QTest::newRow("two values") << QByteArray("1 2");
        QTest::newRow("comment") << QByteArray("// c\n1");
        QTest::newRow("raw tab in string") << QByteArray("\"a\tb\"");
        QTest::newRow("unknown escape") << QByteArray(R"("\x41")");
        QTest::newRow("short \\u escape") << QByteArray(R"("\u12")");
        QTest::newRow("lone high surrogate") << QByteArray(R"("\ud800")");
        QTest::newRow("high surrogate then letter") << QByteArray(R"("\ud800\u0041")");
        QTest::newRow("lone low surrogate") << QByteArray(R"(["\udc00"])");
        QTest::newRow("lone low surrogate in a name") << QByteArray(R"({"\uDFFF": 1})");
        QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbf{}");
        QTest::newRow("zero byte after the value") << QByteArrayLiteral("{}\0");
        QTest::newRow("zero byte in a string") << QByteArrayLiteral("\"a\0b\"");
        QTest::newRow("invalid UTF-8 byte") << QByteArray("\"\xff\"");
        QTest::newRow("invalid UTF-8 continuation alone") << QByteArray("\"\x80\"");
        QTest::newRow("invalid UTF-8 overlong slash") << QByteArray("\"\xc0\xaf\"");
        QTest::newRow("invalid UTF-8 overlong three bytes") << QByteArray("\"\xe0\x80\xaf\"");
        QTest::newRow("invalid UTF-8 encoded surrogate") << QByteArray("\"\xed\xa0\x80\"");
        QTest::newRow("invalid UTF-8 cut short") << QByteArray("\"\xe4\xb8\"");
        QTest::newRow("invalid UTF-8 above U+10FFFF") << QByteArray("\"\xf4\x90\x80\x80\"");
        QTest::newRow("invalid UTF-8 in a name") << QByteArray("{\"\xfe\": 1}");
        QTest::newRow("latin-1 text") << QByteArray("\"caf\xe9\"");
        QTest::newRow("nested 1001 arrays") << cat(QByteArray(1001, '['), QByteArray(1001, ']'));
        QTest::newRow("nested 1001 objects")
            << cat(QByteArray("{\"a\":").repeated(1000), QByteArray("{}") + QByteArray(1000, '}'));
        QTest::newRow("100000 open brackets") << QByteArray(100000, '[');
        QTest::newRow("100000 nested arrays closed") << cat(QByteArray(100000, '['), QByteArray(100000, ']'));
    }
    void invalidTexts()
    {
        QFETCH(QByteArray, text);
        for (const bool stored : {false, true}) {
            try {
                bool exact = false;
                if (stored)
                    sornex::json::loads_stored(str(text), &exact);
                else
                    sornex::json::loads(str(text));
                QFAIL(stored ? "accepted by the store's reader" : "accepted");
            } catch (const sornex::Error& e) {
                const std::string what = e.what();
                QVERIFY(!what.empty());
                QVERIFY2(what.find('\n') == std::string::npos, e.what());
            }
        }
    }

    // Texts cut short, as a store damaged in the middle of a write may hold them: every reader
    // refuses them (the outlines give none), and none reads a byte past their end.
    void truncatedTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        for (const char* text : {"{",
                                 "{\"",
                                 "{\"a",
                                 "{\"a\"",
                                 "{\"a\":",
                                 "{\"a\": ",
                                 "{\"a\": 1",
                                 "{\"a\": 1,",
                                 "{\"a\": 1, ",
                                 "{\"a\": 1, \"",
                                 "{\"a\": {",
                                 "{\"a\": [",
                                 "[",
                                 "[1",
                                 "[1,",
                                 "[1, ",
                                 "[\"",
                                 "[\"a",
                                 "[\"\\",
                                 "[\"\\u00",
                                 "[\"\\ud83d",
                                 "[\"\\ud83d\\",
                                 "[\"\\ud83d\\ude0",
                                 "[t",
                                 "[nul",
                                 "[-",
                                 "[1.",
                                 "[1e",
                                 "[1e+",
                                 "[[",
                                 "[{",
                                 "\"",
                                 "-"})
            QTest::newRow(text) << QByteArray(text);
    }
    void truncatedTexts()
    {
        QFETCH(QByteArray, text);
        const Unterminated input(text);
        const sornex::json::MemberNames names({"a"});
        std::vector<bool> found;
        QVERIFY(!sornex::json::outline(input.view()));
        QVERIFY(!sornex::json::outline(input.view(), names, found));
        QVERIFY(!sornex::json::outline(input.view(), std::size_t(2)));
        QVERIFY(refusedInOneLine([&] { sornex::json::loads(input.view()); }));
        bool exact = true;
        QVERIFY(refusedInOneLine([&] { sornex::json::loads_stored(input.view(), &exact); }));
        QVERIFY(refusedInOneLine([&] { sornex::json::loads_stored(std::string(input.view()), &exact); }));
    }

    // The store's reader given a view into a longer text (an element of a stored queue) reads the
    // view and nothing after it, also where the text is not the writer's and the general reader
    // takes over.
    void storedViewsEndWhereTheyEnd_data()
    {
        QTest::addColumn<QByteArray>("whole");
        QTest::addColumn<int>("length");      // of the view, from the start of `whole`
        QTest::addColumn<QByteArray>("read"); // written compact; empty: refused
        QTest::addColumn<bool>("exact");
        QTest::newRow("writer's layout, more after it") << QByteArray("[1, 2], 3") << 6 << QByteArray("[1, 2]") << true;
        QTest::newRow("another layout, more after it") << QByteArray("[1,2] [3]") << 5 << QByteArray("[1, 2]") << false;
        QTest::newRow("another layout, the whole block") << QByteArray("[1,2]") << 5 << QByteArray("[1, 2]") << false;
        QTest::newRow("array cut, closed after it") << QByteArray("[1,2]") << 4 << QByteArray() << false;
        QTest::newRow("object cut, closed after it") << QByteArray("{\"a\":1}") << 6 << QByteArray() << false;
        QTest::newRow("text cut, its quote after it") << QByteArray("[\"ab\"]") << 4 << QByteArray() << false;
        QTest::newRow("number cut, its exponent after it") << QByteArray("1.5e3") << 4 << QByteArray() << false;
    }
    void storedViewsEndWhereTheyEnd()
    {
        QFETCH(QByteArray, whole);
        QFETCH(int, length);
        QFETCH(QByteArray, read);
        QFETCH(bool, exact);
        const Unterminated block(whole);
        const std::string_view view = block.view().substr(0, static_cast<size_t>(length));
        bool wasExact = !exact;
        try {
            const rapidjson::Document doc = sornex::json::loads_stored(view, &wasExact);
            QCOMPARE(bytes(sornex::json::dumps(doc)), read);
            QCOMPARE(wasExact, exact);
        } catch (const sornex::Error& e) {
            QVERIFY2(read.isEmpty(), e.what());
        }
        QCOMPARE(refusedInOneLine([&] { sornex::json::loads(view); }), read.isEmpty());
    }

    // A control character inside a string must be escaped: raw, it makes the text invalid for every
    // reader, wherever it stands (the vectorised scans of plain runs take 16 bytes at a time, so a
    // run of 40 plain bytes before it puts it in their way).
    void rawControlBytesInStrings_data()
    {
        QTest::addColumn<int>("byte");
        for (int c = 0; c < 0x20; ++c)
            QTest::newRow(qPrintable(QStringLiteral("0x%1").arg(c, 2, 16, QLatin1Char('0')))) << c;
    }
    void rawControlBytesInStrings()
    {
        QFETCH(int, byte);
        const QByteArray c(1, static_cast<char>(byte));
        const QByteArray run(40, 'a');
        const QByteArray texts[] = {
            "[\"" + c + "\"]",          "[\"\\u0077" + c + "\"]",
            "[\"" + run + c + "\"]",    "[\"" + run + "\", \"" + run + c + run + "\"]",
            "{\"" + run + c + "\": 1}", "\"" + run + "\\n" + run + c + "\"",
        };
        for (const QByteArray& text : texts) {
            const std::string input = str(text); // followed by a zero byte, as the terminated reader needs
            bool exact = true;
            QVERIFY2(refusedInOneLine([&] { sornex::json::loads(input); }), text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::json::loads_terminated(input); }),
                     text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::json::loads_stored(input, &exact); }),
                     text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::json::loads_stored(std::string_view(input), &exact); }),
                     text.toPercentEncoding().constData());
            QVERIFY(!sornex::json::outline(input));
        }
    }

    // The edits at the ends of a compact text, as the workers make them on the queue and the
    // findings, give what the writer writes for the edited value.
    void editsAtTheEndsOfACompactText()
    {
        using namespace sornex::json;
        const std::string queue =
            "[{\"url\": \"http://a.test/\", \"depth\": 1}, {\"url\": \"http://b.test/\\u00e9\", \"depth\": 2}]";
        const rapidjson::Document doc = loads(queue);
        std::optional<std::string> rest = without_first_element(queue, doc[0]);
        QVERIFY(rest);
        const std::string second = "[{\"url\": \"http://b.test/\\u00e9\", \"depth\": 2}]";
        QCOMPARE(*rest, second);
        QCOMPARE(without_first_element(*rest, loads(*rest)[0]), std::optional<std::string>("[]"));
        QVERIFY(!without_first_element(queue, doc[1])); // not the first element
        QVERIFY(!without_first_element("[]", doc[0]));

        std::string text = "[]";
        append_element(text, doc[1]);
        append_element(text, rapidjson::Value(7));
        const std::string appended = "[{\"url\": \"http://b.test/\\u00e9\", \"depth\": 2}, 7]";
        QCOMPARE(text, appended);

        rapidjson::Document record;
        record.SetObject();
        record.AddMember("url", "http://p.test/", record.GetAllocator());
        std::string found = "{}";
        append_member(found, rapidjson::Value("a@x.test"), record);
        append_member(found, rapidjson::Value("\xd0\x96\"@x.test"), rapidjson::Value(rapidjson::kArrayType));
        const std::string members = "{\"a@x.test\": {\"url\": \"http://p.test/\"}, \"\\u0416\\\"@x.test\": []}";
        QCOMPARE(found, members);

        QVERIFY_EXCEPTION_THROWN(append_element(found, record), sornex::Error);
        QVERIFY_EXCEPTION_THROWN(append_member(text, rapidjson::Value("k"), record), sornex::Error);
        QVERIFY_EXCEPTION_THROWN(append_element(text, rapidjson::Value(std::numeric_limits<double>::infinity())),
                                 sornex::Error);
    }

    // The outline of a stored text: only the writer's own texts of arrays and objects have one. It
    // counts the elements or members, gives the first element as written, and finds member names at
    // the top level only, never inside a value or inside another name.
    void outlines_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("count"); // -1: no outline
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QStringList>("found"); // of the names below
        QTest::newRow("empty array") << QByteArray("[]") << 0 << QByteArray() << QStringList{};
        QTest::newRow("empty object") << QByteArray("{}") << 0 << QByteArray() << QStringList{};
        QTest::newRow("array") << QByteArray("[{\"url\": \"u\", \"a\": [1, {}]}, 2, \"x\"]") << 3
                               << QByteArray("{\"url\": \"u\", \"a\": [1, {}]}") << QStringList{};
        QTest::newRow("nested arrays") << QByteArray("[[[]], []]") << 2 << QByteArray("[[]]") << QStringList{};
        QTest::newRow("names with escapes")
            << QByteArray("{\"a\": 1, \"b\\\"\": {\"x\": 2}, \"\\u00e9\": [], \"k\\\\\": \"a\\\": \"}") << 4
            << QByteArray() << QStringList{"a", "b\"", "\u00e9", "k\\"};
        QTest::newRow("names only in values")
            << QByteArray("{\"v\": \"\\\"x\\\": 1\", \"w\": {\"url\": \"a\"}}") << 2 << QByteArray() << QStringList{};
        QTest::newRow("a name ending in another")
            << QByteArray("{\"a\\\"x\": 1}") << 1 << QByteArray() << QStringList{};
        QTest::newRow("repeated name") << QByteArray("{\"a\": 1, \"a\": 2}") << 2 << QByteArray() << QStringList{"a"};
        QTest::newRow("other spacing") << QByteArray("{\"a\":1}") << -1 << QByteArray() << QStringList{};
        QTest::newRow("space at the end") << QByteArray("[1] ") << -1 << QByteArray() << QStringList{};
        QTest::newRow("upper-case escape") << QByteArray("{\"\\u00E9\": 1}") << -1 << QByteArray() << QStringList{};
        QTest::newRow("not a container") << QByteArray("\"a\"") << -1 << QByteArray() << QStringList{};
        QTest::newRow("cut short") << QByteArray("{\"a\": 1") << -1 << QByteArray() << QStringList{};
        QTest::newRow("not JSON") << QByteArray("[1, 2") << -1 << QByteArray() << QStringList{};
    }
    void outlines()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, count);
        QFETCH(QByteArray, first);
        QFETCH(QStringList, found);
        const QStringList names{"a", "b\"", "x", "url", "\u00e9", "k\\", "missing"};
        std::vector<std::string> looked;
        for (const QString& n : names)
            looked.push_back(n.toStdString());
        const sornex::json::MemberNames memberNames(looked);
        std::vector<bool> marks;
        const std::string input = str(text); // the outline points into it
        const std::optional<sornex::json::Outline> outline = sornex::json::outline(input, memberNames, marks);
        QCOMPARE(outline.has_value(), count >= 0);
        QCOMPARE(sornex::json::outline(input).has_value(), count >= 0);
        QStringList marked;
        for (size_t k = 0; k < marks.size(); ++k)
            if (marks[k])
                marked << names[int(k)];
        QCOMPARE(marked, found);
        if (!outline)
            return;
        QCOMPARE(int(outline->count), count);
        QCOMPARE(bytes(std::string(outline->first)), first);
        if (!outline->object && count > 0) {
            rapidjson::Document rest = sornex::json::loads(input);
            rest.Erase(rest.Begin());
            QCOMPARE(sornex::json::without_first_element(input, *outline), sornex::json::dumps(rest));
            // Any one of the first elements, cut out of the text.
            const std::optional<sornex::json::Outline> leading = sornex::json::outline(input, std::size_t(count));
            QVERIFY(leading);
            QCOMPARE(int(leading->leading.size()), count);
            QCOMPARE(bytes(std::string(leading->leading[0])), first);
            for (int k = 0; k < count; ++k) {
                rapidjson::Document without = sornex::json::loads(input);
                without.Erase(without.Begin() + k);
                QCOMPARE(sornex::json::without_element(input, *leading, std::size_t(k)), sornex::json::dumps(without));
            }
        }
    }

    void deepestAcceptedNesting()
    {
        const QByteArray text = QByteArray(1000, '[') + QByteArray(1000, ']');
        const rapidjson::Document doc = sornex::json::loads(str(text));
        QCOMPARE(bytes(sornex::json::dumps(doc)), text);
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
        QVERIFY_EXCEPTION_THROWN(sornex::json::dumps(doc), sornex::Error);
        QVERIFY_EXCEPTION_THROWN(sornex::json::dumps_indented(doc, "\n"), sornex::Error);
    }

    void nonFiniteAndTooDeepAreNotWritten()
    {
        QVERIFY_EXCEPTION_THROWN(sornex::json::dumps(rapidjson::Value(std::numeric_limits<double>::infinity())),
                                 sornex::Error);
        QVERIFY_EXCEPTION_THROWN(sornex::json::dumps(rapidjson::Value(std::numeric_limits<double>::quiet_NaN())),
                                 sornex::Error);
        QCOMPARE(sornex::json::dumps(nested_arrays(1000)).size(), size_t{2000});
        QVERIFY_EXCEPTION_THROWN(sornex::json::dumps(nested_arrays(1001)), sornex::Error);
    }
};

QTEST_GUILESS_MAIN(TestJsoncodec)
#include "test_jsoncodec.moc"
