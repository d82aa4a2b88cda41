// Wildcard tests of findings (black and white lists) and the full Unicode lower-casing they use.

#include <random>

#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include "crawl/matchfuncs.h"
#include "support/capture.h"
#include "utils/text/utf8text.h"

using namespace sornex_test;

namespace {

std::string s(const QString& q)
{
    return q.toStdString();
}

} // namespace

class TestMatchfuncs : public QObject
{
    Q_OBJECT
private slots:
    void wildcardRules_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<bool>("expected");
        auto row = [](const char* name, const QString& text, const QString& pattern, bool expected) {
            QTest::newRow(name) << text << pattern << expected;
        };
        row("identical", QStringLiteral("abc"), QStringLiteral("abc"), true);
        row("prefix only", QStringLiteral("abc"), QStringLiteral("ab"), false);
        row("empty both", QString(), QString(), true);
        row("star empty", QString(), QStringLiteral("*"), true);
        row("star across slash and dot", QStringLiteral("a/b.c"), QStringLiteral("*"), true);
        row("star across line feed", QStringLiteral("line1\nline2"), QStringLiteral("line1*line2"), true);
        row("question on line feed", QStringLiteral("a\nb"), QStringLiteral("a?b"), true);
        row("question one char", QStringLiteral("a"), QStringLiteral("?"), true);
        row("question two chars", QStringLiteral("ab"), QStringLiteral("?"), false);
        row("question empty", QString(), QStringLiteral("?"), false);
        row("question non-ascii", QStringLiteral("\u00e9"), QStringLiteral("?"), true);
        row("question astral", QString::fromUcs4(U"\U0001F600"), QStringLiteral("?"), true);
        row("set member", QStringLiteral("b"), QStringLiteral("[abc]"), true);
        row("set non-member", QStringLiteral("d"), QStringLiteral("[abc]"), false);
        row("range in", QStringLiteral("m"), QStringLiteral("[a-z]"), true);
        row("range hyphen", QStringLiteral("-"), QStringLiteral("[a-z]"), false);
        row("negated in", QStringLiteral("d"), QStringLiteral("[!abc]"), true);
        row("negated out", QStringLiteral("a"), QStringLiteral("[!abc]"), false);
        row("bracket first is member", QStringLiteral("]"), QStringLiteral("[]]"), true);
        row("bracket after bang is member", QStringLiteral("]"), QStringLiteral("[!]]"), false);
        row("bracket after bang other", QStringLiteral("x"), QStringLiteral("[!]]"), true);
        row("unclosed bracket literal", QStringLiteral("["), QStringLiteral("["), true);
        row("unclosed bracket then chars", QStringLiteral("[ab"), QStringLiteral("[ab"), true);
        row("unclosed bracket is not a set", QStringLiteral("a"), QStringLiteral("[ab"), false);
        row("empty brackets literal", QStringLiteral("[]"), QStringLiteral("[]"), true);
        row("backslash ordinary", QStringLiteral("a\\b"), QStringLiteral("a\\b"), true);
        row("backslash does not escape", QStringLiteral("a*"), QStringLiteral("a\\*"), false);
        row("backslash then star", QStringLiteral("a\\xyz"), QStringLiteral("a\\*"), true);
        row("star in brackets", QStringLiteral("*"), QStringLiteral("[*]"), true);
        row("star in brackets literal only", QStringLiteral("x"), QStringLiteral("[*]"), false);
        row("question in brackets", QStringLiteral("?"), QStringLiteral("[?]"), true);
        row("open bracket in brackets", QStringLiteral("["), QStringLiteral("[[]"), true);
        row("caret is a member", QStringLiteral("^"), QStringLiteral("[^a]"), true);
        row("caret does not negate", QStringLiteral("b"), QStringLiteral("[^a]"), false);
        row("leading dot plain", QStringLiteral(".hidden"), QStringLiteral("*hidden"), true);
        row("slash plain", QStringLiteral("a/b"), QStringLiteral("a?b"), true);
        row("hyphen last", QStringLiteral("-"), QStringLiteral("[a-]"), true);
        row("hyphen first", QStringLiteral("-"), QStringLiteral("[-a]"), true);
        row("hyphen after bang", QStringLiteral("-"), QStringLiteral("[!-a]"), false);
        row("reversed range dropped", QStringLiteral("b"), QStringLiteral("[z-a]"), false);
        row("reversed range ends dropped", QStringLiteral("z"), QStringLiteral("[z-a]"), false);
        row("negated reversed range", QStringLiteral("a"), QStringLiteral("[!z-a]"), true);
        row("hyphen after range", QStringLiteral("-"), QStringLiteral("[a-c-e]"), true);
        row("after range hyphen not range", QStringLiteral("d"), QStringLiteral("[a-c-e]"), false);
        row("after range member", QStringLiteral("e"), QStringLiteral("[a-c-e]"), true);
        row("range from bracket", QStringLiteral("_"), QStringLiteral("[]-a]"), true);
        row("non-ascii range", QStringLiteral("\u00c4"), QStringLiteral("[\u00c0-\u00c5]"), true);
        row("star middle", QStringLiteral("abcbc"), QStringLiteral("a*bc"), true);
        row("star backtrack", QStringLiteral("acb"), QStringLiteral("a*b"), true);
        row("star no end", QStringLiteral("ac"), QStringLiteral("a*b"), false);
        row("stars", QStringLiteral("ab"), QStringLiteral("a**b**"), true);
        row("case differs", QStringLiteral("ABC"), QStringLiteral("abc"), false);
        row("extension", QStringLiteral("logo.png"), QStringLiteral("*.png"), true);
    }
    void wildcardRules()
    {
        QFETCH(QString, text);
        QFETCH(QString, pattern);
        QFETCH(bool, expected);
        QCOMPARE(crawl::wildcard_match(s(text), s(pattern)), expected);
    }

    void wildcardCase()
    {
        QVERIFY(!crawl::wildcard_match("photo.jpg", "*.JPG"));
        QVERIFY(!crawl::wildcard_match("photo.jpg", "*.JPG", false));
        QVERIFY(crawl::wildcard_match("photo.jpg", "*.JPG", true));
        QVERIFY(crawl::wildcard_match("STRASSE", "stra?se", true));
        QVERIFY(crawl::wildcard_match(s(QStringLiteral("\u00c9COLE")), s(QStringLiteral("\u00e9cole")), true));
    }

    void inList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("defs");
        QTest::addColumn<bool>("expected");
        QTest::newRow("extension in capitals") << "LOGO@2X.JPG" << QStringList{QStringLiteral("*.jpg")} << true;
        QTest::newRow("pattern in capitals") << "logo.jpg" << QStringList{QStringLiteral("*.JPG")} << true;
        QTest::newRow("no wildcard identical") << "A@B.COM" << QStringList{QStringLiteral("a@b.com")} << true;
        QTest::newRow("no wildcard other") << "a@b.comx" << QStringList{QStringLiteral("a@b.com")} << false;
        QTest::newRow("question one char") << "x" << QStringList{QStringLiteral("?")} << true;
        QTest::newRow("question two chars") << "xy" << QStringList{QStringLiteral("?")} << false;
        QTest::newRow("empty list") << "anything" << QStringList() << false;
        QTest::newRow("only empty pattern") << "anything" << QStringList{QString()} << false;
        QTest::newRow("empty pattern empty text") << "" << QStringList{QString()} << false;
        QTest::newRow("second pattern") << "x@y.png" << QStringList{QStringLiteral("*.gif"), QStringLiteral("*.png")}
                                        << true;
        QTest::newRow("empty skipped") << "x@y.png" << QStringList{QString(), QStringLiteral("*.png")} << true;
        QTest::newRow("unicode lower") << "\u00c9T\u00c9@EXAMPLE.FR" << QStringList{QStringLiteral("\u00e9t\u00e9@*")}
                                       << true;
        QTest::newRow("final sigma") << "\u039f\u0394\u039f\u03a3"
                                     << QStringList{QStringLiteral("\u03bf\u03b4\u03bf\u03c2")} << true;
        QTest::newRow("dotted capital I") << "\u0130" << QStringList{QStringLiteral("i\u0307")} << true;
    }
    void inList()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, defs);
        QFETCH(bool, expected);
        std::vector<std::string> list;
        for (const QString& d : defs)
            list.push_back(s(d));
        QCOMPARE(crawl::match_string_inlist(s(text), list), expected);
    }

    // Python's fnmatch implements the common shell-style rules; compare on many generated
    // patterns made of the characters with special meaning.
    void wildcardAgreesWithPython()
    {
        if (!havePython())
            QSKIP("python3 is not available");
        const QString alphabet = QStringLiteral("ab-]![*?^\\z\u00e9");
        std::mt19937 gen(12345);
        auto word = [&](int maxLen) {
            QString w;
            const int len = int(gen() % unsigned(maxLen + 1));
            for (int i = 0; i < len; ++i)
                w += alphabet[int(gen() % unsigned(alphabet.size()))];
            return w;
        };
        QJsonArray cases;
        std::vector<std::pair<QString, QString>> pairs;
        for (int i = 0; i < 6000; ++i) {
            const QString pat = word(7);
            // Texts are drawn from the same alphabet, half of them as short as one character so
            // that sets are exercised.
            const QString text = (i % 2) ? word(1) : word(5);
            pairs.emplace_back(text, pat);
            cases.append(QJsonArray{text, pat});
        }
        bool ok = false;
        const QByteArray out =
            runPython(QStringLiteral("import sys, json, fnmatch\n"
                                     "cases = json.load(sys.stdin)\n"
                                     "print(json.dumps([fnmatch.fnmatchcase(t, p) for t, p in cases]))\n"),
                      QJsonDocument(cases).toJson(QJsonDocument::Compact), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonArray answers = QJsonDocument::fromJson(out).array();
        QCOMPARE(answers.size(), int(pairs.size()));
        int agree = 0;
        for (int i = 0; i < answers.size(); ++i) {
            const bool mine = crawl::wildcard_match(s(pairs[size_t(i)].first), s(pairs[size_t(i)].second));
            if (mine != answers[i].toBool()) {
                QFAIL(qPrintable(QStringLiteral("text '%1' pattern '%2': python %3")
                                     .arg(pairs[size_t(i)].first, pairs[size_t(i)].second)
                                     .arg(answers[i].toBool())));
            }
            agree += answers[i].toBool() ? 1 : 0;
        }
        QVERIFY(agree > 100); // the generated cases are not all trivial misses
    }

    void lowerCaseAgreesWithPython()
    {
        if (!havePython())
            QSKIP("python3 is not available");
        const QStringList samples = {
            QStringLiteral("ABC xyz 123"),
            QStringLiteral("\u00c9T\u00c9 \u00c0 PARIS"),
            QStringLiteral("\u0130STANBUL"),
            QStringLiteral("\u039f\u0394\u039f\u03a3 \u03a3\u0391\u03a3. \u03a3"),
            QStringLiteral("A\u03a3B \u03a3\u03a3 a\u03a3' b\u03a3\u0301"),
            QStringLiteral("\u1e9e \u01c5 \u2160\u2161 \u24b6"),
            QStringLiteral("\u0414\u041e\u041c \u0531\u0532 \u10a0"),
            QString::fromUcs4(U"\U00010400\U0001E900 MIXED"),
        };
        QJsonArray arr;
        for (const QString& x : samples)
            arr.append(x);
        bool ok = false;
        const QByteArray out =
            runPython(QStringLiteral("import sys, json\n"
                                     "print(json.dumps([x.lower() for x in json.load(sys.stdin)]))\n"),
                      QJsonDocument(arr).toJson(QJsonDocument::Compact), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonArray lowered = QJsonDocument::fromJson(out).array();
        QCOMPARE(lowered.size(), samples.size());
        for (int i = 0; i < samples.size(); ++i)
            QCOMPARE(QString::fromStdString(sornex::text::to_lower(s(samples[i]))), lowered[i].toString());
    }
};

QTEST_GUILESS_MAIN(TestMatchfuncs)
#include "test_matchfuncs.moc"
