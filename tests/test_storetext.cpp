// The window's store's work on a stored text: the outline of the writer's texts of arrays and
// objects (their count, their first elements, the names of their members at the top level only),
// and the edits at their ends, which give what the writer writes for the edited value and leave
// the text as it was when they fail.

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <QtTest>

#include "crawl/storetext.h"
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

} // namespace

class TestStoretext : public QObject
{
    Q_OBJECT
private slots:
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
        QTest::newRow("raw control character") << QByteArray("[\"a\x01\"]") << -1 << QByteArray() << QStringList{};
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
        const crawl::MemberNames memberNames(looked);
        std::vector<bool> marks;
        const std::string input = str(text); // the outline points into it
        const std::optional<crawl::Outline> outline = crawl::outline(input, memberNames, marks);
        QCOMPARE(outline.has_value(), count >= 0);
        QCOMPARE(crawl::outline(input).has_value(), count >= 0);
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
            rapidjson::Document rest = sornex::text::json::loads(input);
            rest.Erase(rest.Begin());
            QCOMPARE(crawl::without_first_element(input, *outline), sornex::text::json::dumps(rest));
            // Any one of the first elements, cut out of the text.
            const std::optional<crawl::Outline> leading = crawl::outline(input, std::size_t(count));
            QVERIFY(leading);
            QCOMPARE(int(leading->leading.size()), count);
            QCOMPARE(bytes(std::string(leading->leading[0])), first);
            for (int k = 0; k < count; ++k) {
                rapidjson::Document without = sornex::text::json::loads(input);
                without.Erase(without.Begin() + k);
                QCOMPARE(crawl::without_element(input, *leading, std::size_t(k)), sornex::text::json::dumps(without));
            }
        }
    }

    // A text cut anywhere has no outline.
    void cutTextsHaveNoOutline()
    {
        for (const std::string whole : {"{\"a\": [1, {\"b\\\"\": \"\\u00e9\"}], \"c\": -1.5e+300, \"d\": null}",
                                        R"(["x", {"url": "u", "depth": 2}, [], true])"}) {
            QVERIFY(crawl::outline(whole));
            const crawl::MemberNames names({"a", "c", "url"});
            std::vector<bool> found;
            for (std::size_t n = 0; n < whole.size(); ++n) {
                const std::string cut = whole.substr(0, n);
                QVERIFY2(!crawl::outline(cut), cut.c_str());
                QVERIFY2(!crawl::outline(cut, names, found), cut.c_str());
                QVERIFY2(!crawl::outline(cut, std::size_t(2)), cut.c_str());
            }
        }
    }

    // The edits at the ends of a compact text, as the workers make them on the queue and the
    // findings, give what the writer writes for the edited value.
    void editsAtTheEndsOfACompactText()
    {
        using namespace crawl;
        using sornex::text::json::loads;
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

    // An edit that fails (a value that cannot be written) leaves the text as it was, so that the
    // store can go on with the value decoded from it.
    void failedAppendsLeaveTheText_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("empty array") << QByteArray("[]");
        QTest::newRow("array") << QByteArray("[1, \"a\"]");
        QTest::newRow("empty object") << QByteArray("{}");
        QTest::newRow("object") << QByteArray("{\"a\": 1}");
    }
    void failedAppendsLeaveTheText()
    {
        QFETCH(QByteArray, text);
        const std::string before = text.toStdString();
        rapidjson::Document bad(rapidjson::kObjectType);
        bad.AddMember("ok", "fine", bad.GetAllocator());
        bad.AddMember("url", rapidjson::Value("\xff", bad.GetAllocator()), bad.GetAllocator());
        const rapidjson::Value infinite(std::numeric_limits<double>::infinity());
        std::string edited = before;
        if (text.startsWith('[')) {
            QVERIFY_EXCEPTION_THROWN(crawl::append_element(edited, bad), sornex::Error);
            QCOMPARE(edited, before);
            QVERIFY_EXCEPTION_THROWN(crawl::append_element(edited, infinite), sornex::Error);
        } else {
            QVERIFY_EXCEPTION_THROWN(crawl::append_member(edited, rapidjson::Value("k"), bad), sornex::Error);
            QCOMPARE(edited, before);
            QVERIFY_EXCEPTION_THROWN(crawl::append_member(edited, rapidjson::Value("\xfe"), infinite), sornex::Error);
        }
        QCOMPARE(edited, before);
    }
};

QTEST_GUILESS_MAIN(TestStoretext)
#include "test_storetext.moc"
