// The network-free steps of the page extractor: pattern semantics (checked against python's re
// where available), findings, links and their rules, the linear href scan against the literal
// pattern, the search-result link filter with redirect unwrapping, proxy entries and UTF-8.

#include <random>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QtTest>

#include "crawl/searchlinks.h"
#include "support/capture.h"
#include "utils/base/trace.h"
#include "utils/extract/regexpattern.h"
#include "utils/extract/urlextract.h"
#include "utils/net/proxyentry.h"
#include "utils/text/utf8text.h"

using namespace sornex_test;
using sornex::extract::StringList;

namespace {

std::string s(const QString& q)
{
    return q.toStdString();
}

QStringList q(const StringList& list)
{
    QStringList out;
    for (const std::string& x : list)
        out << QString::fromStdString(x);
    return out;
}

QStringList q(const std::vector<std::string_view>& list)
{
    QStringList out;
    for (std::string_view x : list)
        out << QString::fromUtf8(x.data(), int(x.size()));
    return out;
}

const char* const email_regex = R"([a-z0-9\.\-+_]+@[a-z0-9\.\-+_]+\.[a-z]+)";
const char* const zip_regex = R"((?!\A)\b\d{5}(?:-\d{4})?\b)";
const char* const phone_regex =
    R"((\d{3}[-\.\s]??\d{3}[-\.\s]??\d{4}|\(\d{3}\)\s*\d{3}[-\.\s]??\d{4}|\d{3}[-\.\s]??\d{4}))";

} // namespace

class TestUrlextract : public QObject
{
    Q_OBJECT
private slots:
    // ---- pattern semantics --------------------------------------------------------------------

    void findAll_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        auto row = [](const char* name, const QString& p, const QString& t, const QStringList& e) {
            QTest::newRow(name) << p << t << e;
        };
        const QString none;
        row("empty matches counted", QStringLiteral("a*"), QStringLiteral("baa"), {none, QStringLiteral("aa"), none});
        row("empty pattern", QString(), QStringLiteral("ab"), {none, none, none});
        row("non-empty after empty at same place", QStringLiteral("|a"), QStringLiteral("a"),
            {none, QStringLiteral("a"), none});
        row("unicode digits", QStringLiteral("\\d+"), QStringLiteral("a\u0661\u06623b"),
            {QStringLiteral("\u0661\u06623")});
        row("unicode spaces", QStringLiteral("\\s+"), QStringLiteral("a\u00a0\u2003b"),
            {QStringLiteral("\u00a0\u2003")});
        row("unicode words", QStringLiteral("\\w+"), QStringLiteral("na\u00efve caf\u00e9 \u043c\u0438\u0440_1"),
            {QStringLiteral("na\u00efve"), QStringLiteral("caf\u00e9"), QStringLiteral("\u043c\u0438\u0440_1")});
        row("unicode word boundary", QStringLiteral("\\bb\\w*"), QStringLiteral("\u00e9b ba"), {QStringLiteral("ba")});
        row("dollar before final line feed", QStringLiteral("x$"), QStringLiteral("x\n"), {QStringLiteral("x")});
        row("dollar not before two", QStringLiteral("x$"), QStringLiteral("x\n\n"), {});
        row("caret whole text", QStringLiteral("^a"), QStringLiteral("b\na"), {});
        row("dot not line feed", QStringLiteral("a.c"), QStringLiteral("a\nc"), {});
        row("dot carriage return", QStringLiteral("a.c"), QStringLiteral("a\rc"), {QStringLiteral("a\rc")});
        row("case matters", QStringLiteral("ABC"), QStringLiteral("abc"), {});
        row("one group", QStringLiteral("(\\d)\\d"), QStringLiteral("1234"),
            {QStringLiteral("1"), QStringLiteral("3")});
        row("group not taking part", QStringLiteral("(a)|b"), QStringLiteral("ab"), {QStringLiteral("a"), none});
        row("two groups give whole match", QStringLiteral("(a)(b)?c"), QStringLiteral("abc ac"),
            {QStringLiteral("abc"), QStringLiteral("ac")});
        row("non-capturing is no group", QStringLiteral("(?:a)b"), QStringLiteral("abab"),
            {QStringLiteral("ab"), QStringLiteral("ab")});
        row("lookbehind", QStringLiteral("(?<=x)y"), QStringLiteral("xyxy"),
            {QStringLiteral("y"), QStringLiteral("y")});
        row("lazy", QStringLiteral("<.+?>"), QStringLiteral("<a><b>"), {QStringLiteral("<a>"), QStringLiteral("<b>")});
        row("astral characters", QStringLiteral("."), QString::fromUcs4(U"\U0001F600x"),
            {QString::fromUcs4(U"\U0001F600"), QStringLiteral("x")});
        row("zip not at start", QString::fromLatin1(zip_regex), QStringLiteral("12345 and 23456-7890."),
            {QStringLiteral("23456-7890")});
    }
    void findAll()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        const sornex::extract::RegexPattern p(s(pattern));
        const std::string t = s(text);
        QCOMPARE(q(p.find_all(t)), expected);
    }

    // python's re applies the same rules (non-overlapping, empty matches, group or whole match);
    // compare on a set of patterns and texts for zero and one group.
    void findAllAgreesWithPython()
    {
        if (!havePython())
            QSKIP("python3 is not available");
        const QStringList patterns = {
            QStringLiteral("a*"),
            QStringLiteral("|a"),
            QStringLiteral("a|"),
            QStringLiteral("\\b"),
            QStringLiteral("\\B"),
            QStringLiteral("x*?"),
            QStringLiteral("(a)|b"),
            QStringLiteral("(a)?b"),
            QStringLiteral("\\w+"),
            QStringLiteral("\\d"),
            QStringLiteral("\\s*"),
            QStringLiteral("\\S+"),
            QStringLiteral("$"),
            QStringLiteral("^"),
            QStringLiteral(".$"),
            QStringLiteral("(?<=a)"),
            QStringLiteral("(?=b)"),
            QStringLiteral("a(?=b)|b"),
            QStringLiteral("[a-c]+?"),
            QStringLiteral("\\bab\\b"),
            QString::fromLatin1(email_regex),
            QString::fromLatin1(zip_regex),
            QString::fromLatin1(phone_regex),
            QStringLiteral("(?i)\u00e9+"),
            QStringLiteral("\\W"),
            QStringLiteral("(\\w)\\w*"),
        };
        const QStringList texts = {
            QString(),
            QStringLiteral("a"),
            QStringLiteral("ab ba\nab"),
            QStringLiteral("aab\n"),
            QStringLiteral(" x@y.com, A.B@C.COM z-1@q.org\n"),
            QStringLiteral("Call 555-123-4567 or (555) 765 4321 or 123.4567"),
            QStringLiteral("90210 and 12345-6789\n"),
            QStringLiteral("\u00e9\u00c9\u00e9 \u0661\u0662 na\u00efve\u00a0x"),
            QStringLiteral("abc\r\ncab\n\n"),
            QString::fromUcs4(U"\U0001F600a\U0001F600b"),
        };
        QJsonArray cases;
        for (const QString& p : patterns) {
            for (const QString& t : texts) {
                // python's \B never matches in an empty text, unlike Perl-style engines
                if (p == QLatin1String("\\B") && t.isEmpty())
                    continue;
                cases.append(QJsonArray{p, t});
            }
        }
        bool ok = false;
        const QByteArray out = runPython(QStringLiteral("import sys, json, re\n"
                                                        "cases = json.load(sys.stdin)\n"
                                                        "print(json.dumps([re.findall(p, t) for p, t in cases]))\n"),
                                         QJsonDocument(cases).toJson(QJsonDocument::Compact), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonArray answers = QJsonDocument::fromJson(out).array();
        QCOMPARE(answers.size(), cases.size());
        for (int i = 0; i < cases.size(); ++i) {
            const QString p = cases[i].toArray()[0].toString();
            const QString t = cases[i].toArray()[1].toString();
            QStringList expected;
            for (const QJsonValue& v : answers[i].toArray())
                expected << v.toString();
            const sornex::extract::RegexPattern pattern(s(p));
            const std::string text = s(t);
            const QStringList mine = q(pattern.find_all(text));
            if (mine != expected)
                QFAIL(qPrintable(QStringLiteral("pattern %1 on %2: mine %3, python %4")
                                     .arg(p, t, mine.join(QLatin1Char('|')), expected.join(QLatin1Char('|')))));
        }
    }

    void rejectedPatternThrows()
    {
        for (const char* bad : {"(", "[a-", "a{2,1}", "(?<=a+)b", "\\"}) {
            try {
                sornex::extract::RegexPattern p(bad);
                QFAIL(bad);
            } catch (const sornex::Error& e) {
                QVERIFY(QByteArray(e.what()).startsWith("invalid pattern"));
            }
        }
    }

    void engineLimitFailsThePage()
    {
        const sornex::extract::RegexPattern p("(a+)+$");
        const std::string text = std::string(40, 'a') + "b";
        QVERIFY_EXCEPTION_THROWN(p.find_all(text), sornex::Error);
        try {
            p.find_all(text);
        } catch (const sornex::Error& e) {
            QVERIFY2(QByteArray(e.what()).contains("limit"), e.what());
        }
    }

    // ---- findings ----------------------------------------------------------------------------

    void findings_data()
    {
        QTest::addColumn<QString>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("surrounding blanks trimmed to one finding") << "\\s*x\\s*"
                                                                   << "x  x\n x\r\n"
                                                                   << QStringList{QStringLiteral("x")};
        QTest::newRow("blank-only match dropped") << "[ \\n]+"
                                                  << "a  b\nc" << QStringList();
        QTest::newRow("tabs are kept") << "\\tx"
                                       << "\tx" << QStringList{QStringLiteral("\tx")};
        QTest::newRow("repeats dropped, case kept")
            << "[Aa]b"
            << "ab Ab ab Ab" << QStringList{QStringLiteral("ab"), QStringLiteral("Ab")};
        QTest::newRow("empty pattern") << ""
                                       << "anything" << QStringList();
        QTest::newRow("optional group not taking part") << "(x)?y"
                                                        << "y xy y" << QStringList{QStringLiteral("x")};
        QTest::newRow("first occurrence order")
            << "\\d"
            << "3 1 3 2 1" << QStringList{QStringLiteral("3"), QStringLiteral("1"), QStringLiteral("2")};
        QTest::newRow("email pattern")
            << email_regex << "Mail ann.lee@example.com or B@X.COM; bob+x@mail.example.org, ann.lee@example.com"
            << QStringList{QStringLiteral("ann.lee@example.com"), QStringLiteral("bob+x@mail.example.org")};
        QTest::newRow("phone pattern group")
            << phone_regex << "Call 555-123-4567, (555) 765-4321 or 123 4567."
            << QStringList{QStringLiteral("555-123-4567"), QStringLiteral("(555) 765-4321"),
                           QStringLiteral("123 4567")};
    }
    void findings()
    {
        QFETCH(QString, pattern);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        const sornex::extract::RegexPattern p(s(pattern));
        QCOMPARE(q(sornex::extract::find_findings(s(text), p)), expected);
    }

    // ---- links -------------------------------------------------------------------------------

    void links_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("html");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("absolute kept") << "http://site.example/x"
                                       << "<a href=\"https://other.example/a?b=c\">"
                                       << QStringList{QStringLiteral("https://other.example/a?b=c")};
        QTest::newRow("scheme-relative") << "https://site.example/"
                                         << "<a href=\"//cdn.example/lib/\">"
                                         << QStringList{QStringLiteral("http://cdn.example/lib")};
        QTest::newRow("root") << "https://site.example/deep/page"
                              << "<a href=\"/\">" << QStringList{QStringLiteral("http://site.example/")};
        QTest::newRow("root-relative on https page with port")
            << "https://Site.Example:8443/a/b"
            << "<a href='/word/'>" << QStringList{QStringLiteral("http://site.example/word")};
        QTest::newRow("user information dropped")
            << "http://user:pw@host.example:81/"
            << "<a href=\"/p\">" << QStringList{QStringLiteral("http://host.example/p")};
        QTest::newRow("dropped kinds") << "http://site.example/"
                                       << "<a href=\"page.html\"><a href=\"../up\"><a href=\"#top\">"
                                          "<a href=\"mailto:a@b.c\"><a href=\"javascript:void(0)\"><a href=\"?q=1\">"
                                       << QStringList();
        QTest::newRow("scheme in capitals lower-cased")
            << "http://site.example/"
            << "<a href=\"HTTP://Upper.Example/PATH\">" << QStringList{QStringLiteral("http://upper.example/path")};
        QTest::newRow("attribute in capitals ignored") << "http://site.example/"
                                                       << "<a HREF=\"http://x.example/\">" << QStringList();
        QTest::newRow("attribute ending in href")
            << "http://site.example/"
            << "<link data-href=\"/styles\">" << QStringList{QStringLiteral("http://site.example/styles")};
        QTest::newRow("spaces around equals ignored") << "http://site.example/"
                                                      << "<a href = \"http://x.example/\">" << QStringList();
        QTest::newRow("repeats once, first position")
            << "http://s.example/"
            << "<a href=\"/b\"><a href=\"/a\"><a href='/b'><a href=\"/b/\">"
            << QStringList{QStringLiteral("http://s.example/b"), QStringLiteral("http://s.example/a")};
        QTest::newRow("blanks around value")
            << "http://s.example/"
            << "<a href=\" \t/x \">" << QStringList{QStringLiteral("http://s.example/x")};
        QTest::newRow("entities not decoded")
            << "http://s.example/"
            << "<a href=\"/a?b=1&amp;c=2\">" << QStringList{QStringLiteral("http://s.example/a?b=1&amp;c=2")};
        QTest::newRow("value across a line feed dropped") << "http://s.example/"
                                                          << "<a href=\"/a\nb\">" << QStringList();
        QTest::newRow("non-ascii lower-cased")
            << "http://s.example/"
            << "<a href=\"/\u00c9T\u00c9\">" << QStringList{QStringLiteral("http://s.example/\u00e9t\u00e9")};
        QTest::newRow("scheme is http for every made link")
            << "https://secure.example/"
            << "<a href=\"//a.example/x\"><a href=\"/y\">"
            << QStringList{QStringLiteral("http://a.example/x"), QStringLiteral("http://secure.example/y")};
    }
    void links()
    {
        QFETCH(QString, page);
        QFETCH(QString, html);
        QFETCH(QStringList, expected);
        QCOMPARE(q(sornex::extract::find_links(s(html), sornex::extract::page_host(s(page)))), expected);
    }

    void pageHost_data()
    {
        QTest::addColumn<QString>("url");
        QTest::addColumn<QString>("host");
        QTest::newRow("plain") << "http://example.com/x"
                               << "example.com";
        QTest::newRow("port") << "https://Example.COM:8443/"
                              << "example.com";
        QTest::newRow("user information") << "http://u:p@h.example:1/"
                                          << "h.example";
        QTest::newRow("at sign in user") << "http://a@b@c.example/"
                                         << "c.example";
        QTest::newRow("query right after host") << "http://h.example?x=1"
                                                << "h.example";
        QTest::newRow("ipv6 keeps brackets") << "http://[::1]:8080/"
                                             << "[::1]";
        QTest::newRow("no authority") << "mailto:x@y"
                                      << "";
    }
    void pageHost()
    {
        QFETCH(QString, url);
        QFETCH(QString, host);
        QCOMPARE(QString::fromStdString(sornex::extract::page_host(s(url))), host);
    }

    // The linear scan must give exactly the matches of the literal pattern.
    void hrefScanMatchesPattern_data()
    {
        QTest::addColumn<QString>("html");
        QTest::newRow("simple") << "<a href=\"x\">";
        QTest::newRow("single quotes") << "<a href='x'>";
        QTest::newRow("empty value takes quote and more") << "<a href=\"\" title=\"t\">";
        QTest::newRow("empty value at end") << "<a href=\"\">";
        QTest::newRow("triple quote") << "href=\"\"\"";
        QTest::newRow("value is href") << "href=\"href=\"x\"";
        QTest::newRow("mixed quotes") << "href='a\"b' href=\"c'd\"";
        QTest::newRow("line feed first") << "href=\"\nx\"";
        QTest::newRow("line feed inside") << "href=\"a\nb\" href=\"c\"";
        QTest::newRow("carriage return inside") << "href=\"a\rb\"";
        QTest::newRow("unclosed then closed") << "href=\"abc href=\"def\"";
        QTest::newRow("unclosed single then double") << "href='abc href=\"def\" more";
        QTest::newRow("no quote after equals") << "href=x href=\"y\"";
        QTest::newRow("at end") << "href=\"";
        QTest::newRow("at end one char") << "href=\"a";
        QTest::newRow("nested start inside value") << "href=\"a href='b' c\" href='d'";
        QTest::newRow("prefix letters") << "xhref=\"a\" hhref='b' HREF=\"c\"";
        QTest::newRow("multibyte") << "href=\"\u00e9\u4e2d\" href='\U0001F600'";
        QTest::newRow("adjacent") << "href=\"a\"href=\"b\"";
    }
    void hrefScanMatchesPattern()
    {
        QFETCH(QString, html);
        const std::string text = s(html);
        QCOMPARE(q(sornex::extract::detail::href_values(text)),
                 q(sornex::extract::detail::href_values_by_pattern(text)));
    }

    void hrefScanMatchesPatternOnGeneratedText()
    {
        const char* pieces[] = {"href=", "\"", "'", "\n", "a", "h", "ref", "=", " ", "\xc3\xa9", "href=\"", "href='"};
        std::mt19937 gen(4242);
        for (int round = 0; round < 3000; ++round) {
            std::string text;
            const int n = int(gen() % 24);
            for (int i = 0; i < n; ++i)
                text += pieces[gen() % (sizeof pieces / sizeof pieces[0])];
            const QStringList fast = q(sornex::extract::detail::href_values(text));
            const QStringList slow = q(sornex::extract::detail::href_values_by_pattern(text));
            if (fast != slow)
                QFAIL(qPrintable(
                    QStringLiteral("text %1: scan %2, pattern %3")
                        .arg(QString::fromStdString(text), fast.join(QLatin1Char('|')), slow.join(QLatin1Char('|')))));
        }
    }

    // ---- search-result link filter -----------------------------------------------------------

    void unwrap_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QString>("target"); // empty: fails
        QTest::newRow("plain") << "http://www.google.com/url?url=http://target.example/page&sa=x"
                               << "http://target.example/page";
        QTest::newRow("amp entities") << "http://www.google.com/url?sa=t&amp;url=http://t.example/&amp;ved=1"
                                      << "http://t.example/";
        QTest::newRow("percent-encoded target") << "http://google.com/url?url=http%3A%2F%2Ft.example%2Fa%3Fb%3Dc%26d"
                                                << "http://t.example/a?b=c&d";
        QTest::newRow("plus is space, %2B is plus") << "http://google.com/url?url=a+b%2Bc"
                                                    << "a b+c";
        QTest::newRow("invalid utf-8 replaced") << "http://google.com/url?url=x%FFy%C3"
                                                << "x\ufffdy\ufffd";
        QTest::newRow("first url field wins") << "http://google.com/url?url=first&url=second"
                                              << "first";
        QTest::newRow("empty url skipped") << "http://google.com/url?url=&url=second"
                                           << "second";
        QTest::newRow("encoded field name") << "http://google.com/url?u%72l=named"
                                            << "named";
        QTest::newRow("fragment cut") << "http://google.com/url?a=1#url=frag"
                                      << "";
        QTest::newRow("longer field name only") << "http://google.com/url?myurl=x"
                                                << "";
        QTest::newRow("empty field only") << "http://google.com/url?url="
                                          << "";
        QTest::newRow("no query") << "http://google.com/url"
                                  << "";
        QTest::newRow("field without equals") << "http://google.com/url?url&x=1"
                                              << "";
        QTest::newRow("stray percent kept") << "http://google.com/url?url=100%25%"
                                            << "100%%";
    }
    void unwrap()
    {
        QFETCH(QString, link);
        QFETCH(QString, target);
        if (target.isEmpty()) {
            QVERIFY_EXCEPTION_THROWN(crawl::unwrap_redirect_link(s(link)), sornex::Error);
        } else {
            QCOMPARE(QString::fromStdString(crawl::unwrap_redirect_link(s(link))), target);
        }
    }

    void unwrapAgreesWithPython()
    {
        if (!havePython())
            QSKIP("python3 is not available");
        const QStringList links = {
            QStringLiteral("http://google.com/url?url=%E4%B8%AD%E6%96%87&q=1"),
            QStringLiteral("http://google.com/url?url=%ED%A0%80x"),
            QStringLiteral("http://google.com/url?url=%F0%9F%98%80%F0%9F"),
            QStringLiteral("http://google.com/url?url=%C0%AF%E0%80%AF"),
            QStringLiteral("http://google.com/url?url=%F4%90%80%80end"),
            QStringLiteral("http://google.com/url?url=a%2xb%zz%"),
            QStringLiteral("http://google.com/url?a=b=c&url=x=y"),
            QStringLiteral("http://google.com/url?=v&url=\u00e9%C3%A9"),
        };
        QJsonArray arr;
        for (const QString& l : links)
            arr.append(l);
        bool ok = false;
        const QByteArray out = runPython(QStringLiteral("import sys, json, urllib.parse as up\n"
                                                        "res = []\n"
                                                        "for l in json.load(sys.stdin):\n"
                                                        "    q = up.urlparse(l.replace('&amp;', '&')).query\n"
                                                        "    d = up.parse_qs(q)\n"
                                                        "    res.append(d['url'][0] if 'url' in d else None)\n"
                                                        "print(json.dumps(res))\n"),
                                         QJsonDocument(arr).toJson(QJsonDocument::Compact), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonArray answers = QJsonDocument::fromJson(out).array();
        QCOMPARE(answers.size(), links.size());
        for (int i = 0; i < links.size(); ++i)
            QCOMPARE(QString::fromStdString(crawl::unwrap_redirect_link(s(links[i]))), answers[i].toString());
    }

    void filter_data()
    {
        QTest::addColumn<QString>("page");
        QTest::addColumn<QStringList>("links");
        QTest::addColumn<QStringList>("kept");
        QTest::addColumn<int>("traces");
        const QString gpage = QStringLiteral("https://www.google.com/search?q=kw");
        const QString bpage = QStringLiteral("https://www.bing.com/search?q=kw");
        QTest::newRow("google page drops engine links")
            << gpage
            << QStringList{QStringLiteral("http://support.google.com/x"), QStringLiteral("http://outside.example/"),
                           QStringLiteral("http://mail.googleusercontent.com/")}
            << QStringList{QStringLiteral("http://outside.example/")} << 0;
        QTest::newRow("bing page drops bing and microsoft")
            << bpage
            << QStringList{QStringLiteral("http://www.bing.com/news"), QStringLiteral("http://cabinguide.example/"),
                           QStringLiteral("http://go.microsoft.com/x"), QStringLiteral("http://outside.example/")}
            << QStringList{QStringLiteral("http://outside.example/")} << 0;
        QTest::newRow("bing page for a google keyword uses the google branch")
            << QStringLiteral("https://www.bing.com/search?q=google+maps")
            << QStringList{QStringLiteral("http://www.bing.com/x"), QStringLiteral("http://maps.google.com/")}
            << QStringList{QStringLiteral("http://www.bing.com/x")} << 0;
        QTest::newRow("redirect unwrapped on any page")
            << QStringLiteral("http://blog.example/post")
            << QStringList{QStringLiteral(
                               "http://www.google.com/url?sa=t&amp;url=http%3A%2F%2Ft.example%2F%41&amp;v=1"),
                           QStringLiteral("http://plain.example/")}
            << QStringList{QStringLiteral("http://t.example/A"), QStringLiteral("http://plain.example/")} << 0;
        QTest::newRow("redirect to google dropped silently")
            << gpage << QStringList{QStringLiteral("http://www.google.com/url?url=http://www.google.com/maps")}
            << QStringList() << 0;
        QTest::newRow("longer field name dropped with trace")
            << gpage << QStringList{QStringLiteral("http://www.google.com/url?myurl=http://t.example/")}
            << QStringList() << 1;
        QTest::newRow("empty url dropped with trace")
            << QStringLiteral("http://x.example/")
            << QStringList{QStringLiteral("http://www.google.com/url?url=&q=1"),
                           QStringLiteral("http://after.example/")}
            << QStringList{QStringLiteral("http://after.example/")} << 1;
        QTest::newRow("engine name in capitals is no result page")
            << QStringLiteral("https://www.Google.com/search?q=kw")
            << QStringList{QStringLiteral("http://support.google.com/"),
                           QStringLiteral("http://google.com/url?url=http://t.example/")}
            << QStringList{QStringLiteral("http://support.google.com/"), QStringLiteral("http://t.example/")} << 0;
        QTest::newRow("q field is not unwrapped")
            << gpage << QStringList{QStringLiteral("http://www.google.com/url?q=http://t.example/")} << QStringList()
            << 0;
        QTest::newRow("not de-duplicated again")
            << QStringLiteral("http://x.example/")
            << QStringList{QStringLiteral("http://t.example/"),
                           QStringLiteral("http://google.com/url?url=http://t.example/")}
            << QStringList{QStringLiteral("http://t.example/"), QStringLiteral("http://t.example/")} << 0;
    }
    void filter()
    {
        QFETCH(QString, page);
        QFETCH(QStringList, links);
        QFETCH(QStringList, kept);
        QFETCH(int, traces);
        StringList in;
        for (const QString& l : links)
            in.push_back(s(l));
        FdCapture err(2);
        const StringList out = crawl::filter_search_links(s(page), in);
        const QByteArray written = err.finish();
        QCOMPARE(q(out), kept);
        QCOMPARE(written.count("Traceback"), traces);
    }

    // ---- proxy entries -----------------------------------------------------------------------

    void proxyEntries_data()
    {
        QTest::addColumn<QString>("entry");
        QTest::addColumn<int>("kind");
        QTest::addColumn<QString>("line");
        QTest::addColumn<bool>("usable");
        QTest::newRow("http") << "http://10.0.0.1:3128" << int(sornex::net::ProxyEntry::Http)
                              << "Proxy http: 10.0.0.1:3128" << true;
        QTest::newRow("https capitals") << "HTTPS://Proxy.Example:443" << int(sornex::net::ProxyEntry::Https)
                                        << "Proxy https: proxy.example:443" << true;
        QTest::newRow("socks5") << "socks5://10.0.0.1:1080" << int(sornex::net::ProxyEntry::Socks5)
                                << "Proxy socks5: ['10.0.0.1', '1080']" << true;
        QTest::newRow("socks4 extra pieces") << "SOCKS4://h:1080:x" << int(sornex::net::ProxyEntry::Socks4)
                                             << "Proxy socks4: ['h', '1080', 'x']" << true;
        QTest::newRow("socks without port")
            << "socks5://10.0.0.1" << int(sornex::net::ProxyEntry::Socks5) << "Proxy socks5: ['10.0.0.1']" << false;
        QTest::newRow("socks port not a number")
            << "socks4://h:10x" << int(sornex::net::ProxyEntry::Socks4) << "Proxy socks4: ['h', '10x']" << false;
        QTest::newRow("no scheme") << "10.0.0.1:3128" << int(sornex::net::ProxyEntry::None) << "" << true;
        QTest::newRow("other scheme") << "ftp://10.0.0.1:21" << int(sornex::net::ProxyEntry::None) << "" << true;
    }
    void proxyEntries()
    {
        QFETCH(QString, entry);
        QFETCH(int, kind);
        QFETCH(QString, line);
        QFETCH(bool, usable);
        const sornex::net::ProxyEntry p = sornex::net::read_proxy_entry(s(entry));
        QCOMPARE(int(p.kind), kind);
        QCOMPARE(QString::fromStdString(p.console_line), line);
        QCOMPARE(p.error.empty(), usable);
    }

    // ---- UTF-8 -------------------------------------------------------------------------------

    void utf8AgreesWithPython()
    {
        if (!havePython())
            QSKIP("python3 is not available");
        const unsigned char interesting[] = {0x00, 0x41, 0x7F, 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF,
                                             0xC0, 0xC1, 0xC2, 0xDF, 0xE0, 0xE1, 0xEC, 0xED, 0xEE,
                                             0xEF, 0xF0, 0xF1, 0xF3, 0xF4, 0xF5, 0xFF};
        std::mt19937 gen(99);
        QJsonArray arr;
        std::vector<std::string> samples;
        for (int i = 0; i < 3000; ++i) {
            std::string b;
            const int n = int(gen() % 7);
            for (int k = 0; k < n; ++k)
                b.push_back(char(interesting[gen() % sizeof interesting]));
            samples.push_back(b);
            arr.append(QString::fromLatin1(QByteArray(b.data(), int(b.size())).toHex()));
        }
        bool ok = false;
        const QByteArray out =
            runPython(QStringLiteral("import sys, json\n"
                                     "res = []\n"
                                     "for h in json.load(sys.stdin):\n"
                                     "    b = bytes.fromhex(h)\n"
                                     "    try:\n"
                                     "        b.decode('utf-8'); valid = True\n"
                                     "    except UnicodeDecodeError:\n"
                                     "        valid = False\n"
                                     "    res.append([valid, b.decode('utf-8', 'replace').encode('utf-8').hex()])\n"
                                     "print(json.dumps(res))\n"),
                      QJsonDocument(arr).toJson(QJsonDocument::Compact), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonArray answers = QJsonDocument::fromJson(out).array();
        QCOMPARE(answers.size(), int(samples.size()));
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const QJsonArray a = answers[int(i)].toArray();
            QCOMPARE(sornex::text::is_valid(samples[i]), a[0].toBool());
            // The same verdict when the bytes arrive one at a time.
            sornex::text::Validator v;
            bool fed = true;
            for (char c : samples[i])
                fed = v.feed(&c, 1) && fed;
            QCOMPARE(fed && v.complete(), a[0].toBool());
            const std::string lossy = sornex::text::decode_lossy(samples[i]);
            QCOMPARE(QString::fromLatin1(QByteArray(lossy.data(), int(lossy.size())).toHex()), a[1].toString());
        }
    }
};

QTEST_GUILESS_MAIN(TestUrlextract)
#include "test_urlextract.moc"
