// The JSON readers: any valid JSON text read (the general reader, the terminated one and the data
// store's, which also knows the writer's compact layout when it sees it, as exact_layout does), and
// everything else refused with a one-line error, never a crash or a read past the text.

#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Whether exact_layout takes the text.
bool exactLayout(std::string_view text)
{
    sornex::text::json::TopLevel top;
    return sornex::text::json::exact_layout(text, 2, top, [](std::string_view) {});
}

} // namespace

class TestJsonreader : public QObject
{
    Q_OBJECT
private slots:
    // Every reader reads the same value (written compact to compare), and the data store's reader
    // tells the writer's own texts: exactly those that dumps() writes again byte for byte.
    void storedTexts_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("exact");
        QTest::newRow("whole numbers") << QByteArray("[5, -7, 0, 18446744073709551615, -9223372036854775808]") << true;
        QTest::newRow("fractions") << QByteArray("[1.5, 1.0, -0.25, 1e+300, 5e-324]") << true;
        QTest::newRow("literals") << QByteArray("[true, false, null]") << true;
        QTest::newRow("literals, other spacing") << QByteArray("[true,false,null]") << false;
        QTest::newRow("empty text") << QByteArray("\"\"") << true;
        QTest::newRow("empty containers") << QByteArray("[[], {}]") << true;
        QTest::newRow("empty array, spaced") << QByteArray("[ ]") << false;
        QTest::newRow("queue entry")
            << QByteArray(
                   "[{\"url\": \"https://www.example.com/search?q=k%201\", \"source_kwd\": \"k 1\", \"depth\": 1}]")
            << true;
        QTest::newRow("queue entry, other spacing")
            << QByteArray("[{\"url\":\"https://www.example.com/search?q=k%201\",\"source_kwd\":\"k 1\",\"depth\":1}]")
            << false;
        QTest::newRow("member order, nested")
            << QByteArray("{\"zeta\": 1, \"alpha\": {\"b\": [1, 2], \"a\": {}}}") << true;
        QTest::newRow("short escapes") << QByteArray("\"q\\\" b\\\\ s/ \\b\\f\\n\\r\\t\"") << true;
        QTest::newRow("escaped slash") << QByteArray("\"s\\/\"") << false;
        QTest::newRow("other controls and DEL") << QByteArray("\"\\u0000\\u0001\\u001f\\u007f\"") << true;
        QTest::newRow("upper-case escape") << QByteArray("\"\\u001F\"") << false;
        QTest::newRow("DEL as it is") << QByteArray("\"\x7f\"") << false;
        QTest::newRow("non-ASCII escaped")
            << QByteArray("{\"\\u4e2d\\u6587\": \"\\u041f\\ud83d\\ude00\\uffff\"}") << true;
        QTest::newRow("non-ASCII as it is") << QByteArray("{\"中文\": \"П😀\"}") << false;
        QTest::newRow("any white space") << QByteArray(" \t\r\n{ \"a\" :\r\n[ 1 ,\t\"\\u00E9\" ] } \n") << false;
        QTest::newRow("negative zero, whole") << QByteArray("[-0, 0]") << false;
        QTest::newRow("other number forms") << QByteArray("[1E2, 1e2, 1.50, 1e+2, 100]") << false;
        QTest::newRow("needless escapes") << QByteArray("[\"\\u0041\", \"\\u000a\\u0009\"]") << false;
        QTest::newRow("one space too many") << QByteArray("{\"a\": [1,  2]}") << false;
        QTest::newRow("space before a colon") << QByteArray("{\"a\" : 1}") << false;
        QTest::newRow("line break at the end") << QByteArray("[]\n") << false;
    }
    void storedTexts()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, exact);
        const std::string input = str(text);
        const std::string written = sornex::text::json::dumps(sornex::text::json::loads(input));
        QCOMPARE(written == input, exact);
        QCOMPARE(sornex::text::json::dumps(sornex::text::json::loads_terminated(input)), written);
        const Unterminated alone(text);
        for (const bool whole : {false, true}) {
            bool wasExact = !exact;
            const rapidjson::Document stored = whole ? sornex::text::json::loads_stored(input, &wasExact)
                                                     : sornex::text::json::loads_stored(alone.view(), &wasExact);
            QCOMPARE(sornex::text::json::dumps(stored), written);
            QCOMPARE(wasExact, exact);
        }
        QCOMPARE(exactLayout(alone.view()), exact && (text.startsWith('[') || text.startsWith('{')));
    }

    // The fast pass over the writer's text of an array or an object: the count, where the first
    // elements end, and the names of the top-level members as written, never names from deeper down
    // or from inside a text.
    void exactLayoutOfTheTopLevel_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<int>("elements"); // asked for
        QTest::addColumn<int>("count");
        QTest::addColumn<QList<int>>("ends");
        QTest::addColumn<QStringList>("names");
        QTest::newRow("array") << QByteArray("[{\"a\": [1]}, \"x, y\", [], 7]") << 3 << 4 << QList<int>{11, 19, 23}
                               << QStringList{};
        QTest::newRow("more asked for than there are")
            << QByteArray("[1, 2]") << 5 << 2 << QList<int>{2, 5} << QStringList{};
        QTest::newRow("object") << QByteArray("{\"a\": {\"b\": 1}, \"c\\\"d\": \"\\\"e\\\": 1\", \"\\u00e9\": []}") << 2
                                << 3 << QList<int>{} << QStringList{"a", "c\\\"d", "\\u00e9"};
        QTest::newRow("empty array") << QByteArray("[]") << 1 << 0 << QList<int>{} << QStringList{};
        QTest::newRow("empty object") << QByteArray("{}") << 1 << 0 << QList<int>{} << QStringList{};
    }
    void exactLayoutOfTheTopLevel()
    {
        QFETCH(QByteArray, text);
        QFETCH(int, elements);
        QFETCH(int, count);
        QFETCH(QList<int>, ends);
        QFETCH(QStringList, names);
        const Unterminated alone(text);
        sornex::text::json::TopLevel top;
        QStringList seen;
        QVERIFY(sornex::text::json::exact_layout(alone.view(), std::size_t(elements), top, [&](std::string_view name) {
            seen << QString::fromStdString(std::string(name));
        }));
        QCOMPARE(int(top.count), count);
        QList<int> noted;
        for (const std::size_t end : top.element_ends)
            noted << int(end);
        QCOMPARE(noted, ends);
        QCOMPARE(seen, names);
        QVERIFY(sornex::text::json::exact_layout(alone.view(), std::size_t(elements), top));
        QCOMPARE(int(top.count), count);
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
        QTest::newRow("unknown escape") << QByteArray("\"\\x41\"");
        QTest::newRow("short \\u escape") << QByteArray("\"\\u12\"");
        QTest::newRow("lone high surrogate") << QByteArray("\"\\ud800\"");
        QTest::newRow("high surrogate then letter") << QByteArray("\"\\ud800\\u0041\"");
        QTest::newRow("lone low surrogate") << QByteArray("[\"\\udc00\"]");
        QTest::newRow("lone low surrogate in a name") << QByteArray("{\"\\uDFFF\": 1}");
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
                    sornex::text::json::loads_stored(str(text), &exact);
                else
                    sornex::text::json::loads(str(text));
                QFAIL(stored ? "accepted by the store's reader" : "accepted");
            } catch (const sornex::Error& e) {
                const std::string what = e.what();
                QVERIFY(!what.empty());
                QVERIFY2(what.find('\n') == std::string::npos, e.what());
            }
        }
        QVERIFY(!exactLayout(str(text)));
    }

    // Texts cut short, as a store damaged in the middle of a write may hold them: every reader
    // refuses them, and none reads a byte past their end.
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
        QVERIFY(!exactLayout(input.view()));
        QVERIFY(refusedInOneLine([&] { sornex::text::json::loads(input.view()); }));
        bool exact = true;
        QVERIFY(refusedInOneLine([&] { sornex::text::json::loads_stored(input.view(), &exact); }));
        QVERIFY(refusedInOneLine([&] { sornex::text::json::loads_stored(std::string(input.view()), &exact); }));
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
            const rapidjson::Document doc = sornex::text::json::loads_stored(view, &wasExact);
            QCOMPARE(bytes(sornex::text::json::dumps(doc)), read);
            QCOMPARE(wasExact, exact);
        } catch (const sornex::Error& e) {
            QVERIFY2(read.isEmpty(), e.what());
        }
        QCOMPARE(refusedInOneLine([&] { sornex::text::json::loads(view); }), read.isEmpty());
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
            QVERIFY2(refusedInOneLine([&] { sornex::text::json::loads(input); }), text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::text::json::loads_terminated(input); }),
                     text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::text::json::loads_stored(input, &exact); }),
                     text.toPercentEncoding().constData());
            QVERIFY2(refusedInOneLine([&] { sornex::text::json::loads_stored(std::string_view(input), &exact); }),
                     text.toPercentEncoding().constData());
            QVERIFY(!exactLayout(input));
        }
    }
};

QTEST_GUILESS_MAIN(TestJsonreader)
#include "test_jsonreader.moc"
