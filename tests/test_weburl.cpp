// Web addresses of the web task (sornex::net::resolve, normalise, host_of, same_site), each row
// compared with the independent reference tests/support/webmodel.py (urllib.parse's urljoin and
// urlsplit with the same normal form written again in Python), asked once for every row, except
// where browsers read an address otherwise than RFC 3986 (the rows of standardReadings); and the
// web-platform-tests URL data, the browsers' own reference.

#include <cstring>
#include <optional>
#include <string>

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "support/testsupport.h"
#include "support/webmodel.h"
#include "utils/net/weburl.h"

namespace {

// Checks sornex::net's resolve, normalise, host_of and same_site against answers gathered once in
// initTestCase. Every request goes to the web model in a single batch, and the answers are split
// back by position into member arrays. Rows named in standardReadings ignore those answers and
// compare against fixed strings instead. queryEncoding resolves with a page encoding through both
// the free function and Base, and wptUrlData filters the web-platform-tests fixture down to
// http(s) cases. Every result that is present must also come back unchanged from normalise. Most
// rows resolve against page, the base used by the RFC 3986 examples.
const char* const page = "http://a/b/c/d;p?q";

// One resolution row. Its name is both the QTest row name and the key that standard_reading
// matches with strcmp, so a StandardReading only applies when the two names agree byte for byte.
struct Resolution
{
    const char* name;
    const char* base;
    // Resolved against base, and also passed alone to normalise and host_of, so an absolute
    // reference tests all three at once.
    const char* reference;
};

// RFC 3986 section 5.4's examples (normal and abnormal) and what browsers and the normal form
// add: clean-up of the reference, case, ports, percent-encoding, schemes that give nothing,
// malformed hosts and ports, IPv6, host names outside ASCII.
const Resolution resolutions[] = {
    {"5.4.1 g", page, "g"},
    {"5.4.1 ./g", page, "./g"},
    {"5.4.1 g/", page, "g/"},
    {"5.4.1 /g", page, "/g"},
    {"5.4.1 //g", page, "//g"},
    {"5.4.1 ?y", page, "?y"},
    {"5.4.1 g?y", page, "g?y"},
    {"5.4.1 #s", page, "#s"},
    {"5.4.1 g;x?y#s", page, "g;x?y#s"},
    {"5.4.1 empty", page, ""},
    {"5.4.1 .", page, "."},
    {"5.4.1 ./", page, "./"},
    {"5.4.1 ..", page, ".."},
    {"5.4.1 ../g", page, "../g"},
    {"5.4.1 ../..", page, "../.."},
    {"5.4.1 ../../g", page, "../../g"},
    {"5.4.2 above the root", page, "../../../../g"},
    {"5.4.2 /./g", page, "/./g"},
    {"5.4.2 /../g", page, "/../g"},
    {"5.4.2 g. and .g", page, "g./.g"},
    {"5.4.2 g.. and ..g", page, "g../..g"},
    {"5.4.2 ./../g", page, "./../g"},
    {"5.4.2 g;x=1/../y", page, "g;x=1/../y"},
    {"5.4.2 dots in the query", page, "g?y/../x"},
    {"5.4.2 dots in the fragment", page, "g#s/../x"},
    {"5.4.2 http:g (non-strict)", page, "http:g"},
    {"https:g has no host", page, "https:g"},
    {"empty query kept", page, "?"},
    {"empty segments kept", "http://a/b//c/d", "../e//f"},
    {"final semicolon kept", page, "g;"},
    {"base without path", "https://a", "x?y"},
    {"spaces, tab and line feed", page, " \t http://EX.com/A B\n/c\r\n "},
    {"controls around", page, "\x01http://x/y\x1f"},
    {"case of scheme and host, not of path", page, "HTTP://WWW.Example.COM/Path/File.HTML?Q=A"},
    {"http :80 dropped", page, "http://h:80/x"},
    {"https :443 dropped", page, "https://h:443/x"},
    {"https :80 kept", page, "https://h:80/x"},
    {"other port kept", page, "//h:8080"},
    {"port with zeros", page, "http://h:0080/"},
    {"empty port", page, "http://h:/x"},
    {"port too large", page, "http://h:65536/"},
    {"port not a number", page, "http://h:8o/"},
    {"bytes percent-encoded", page, "/a b/\"q\"/<t>/`{x}|^\\?y z&<"},
    {"existing escapes kept", page, "/%7e/%7E/%zz/100%?%41"},
    {"non-ASCII path and query", page, "/\xc3\xa4/\xe6\x9d\xb1?q=\xc3\xb6"},
    {"javascript:", page, "javascript:alert(1)"},
    {"mailto:", page, "mailto:someone@example.com"},
    {"ftp:", page, "ftp://files.example/x"},
    {"data:", page, "data:text/html,<a>"},
    {"not a scheme", page, "a_b:c"},
    {"empty host", page, "http:///x"},
    {"host with a space", page, "http://a b/"},
    {"host with %", page, "http://ex%41mple.com/"},
    {"empty label", page, "http://a..b/"},
    {"final dot kept", page, "http://example.com./"},
    {"underscore", page, "http://my_host.example/"},
    {"label of 64", page, "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/"},
    {"IPv4", page, "http://192.168.0.1:8080/"},
    {"IPv4 above 255", page, "http://1.2.3.256/"},
    {"IPv4 short form", page, "http://127.1/"},
    {"IPv4 hex", page, "http://0x7f.0.0.1/"},
    {"IPv4 leading zero", page, "http://010.0.0.1/"},
    {"IPv6", page, "http://[::1]:8080/x"},
    {"IPv6 shortest form", page, "http://[2001:DB8:0:0:0:0:0:1]/"},
    {"IPv6 mapped IPv4", page, "https://[::ffff:1.2.3.4]:443/"},
    {"IPv6 zone", page, "http://[fe80::1%25eth0]/"},
    {"IPv6 unclosed", page, "http://[::1/"},
    {"user and password", page, "http://user:pass@h/"},
    {"empty password", page, "http://user:@h/"},
    {"empty user information", page, "http://:@h/"},
    {"@ in the user information", page, "http://a@b@h/"},
    {"IDN", page,
     "http://B\xc3\x9c"
     "CHER.example/\xc3\xbc"},
    {"IDN Cyrillic", page, "http://\xd0\xbf\xd1\x80\xd0\xb8\xd0\xbc\xd0\xb5\xd1\x80.\xd1\x80\xd1\x84/"},
    {"IDN already ASCII", page, "http://XN--BCHER-KVA.example/"},
    {"invalid base, relative", "not a base", "x"},
    {"invalid base, absolute", "mailto:x@y", "http://h/x"},
};

// Where the URL Standard, which browsers follow and the module implements, reads a row otherwise
// than urllib.parse: what resolve, normalise and host_of give (nullptr: nothing, or no host).
struct StandardReading
{
    // Must equal a Resolution name exactly; a misspelt name silently sends that row back to the
    // model.
    const char* name;
    const char* resolved;
    // nullptr expects normalise to give nothing. In "bytes percent-encoded" the reference alone is
    // a bare path, so normalise gives nothing and host_of gives an empty string.
    const char* normal;
    // host_of returns a plain string, so nullptr here is compared as the empty string.
    const char* host;
};
// A matching row here replaces the model for all three of that resolution's comparisons, not only
// the one that differs.
const StandardReading standardReadings[] = {
    {"5.4.2 http:g (non-strict)", "http://a/b/c/g", "http://g/", "g"},
    {"https:g has no host", "https://g/", "https://g/", "g"},
    {"bytes percent-encoded", "http://a/a%20b/%22q%22/%3Ct%3E/%60%7Bx%7D|%5E/?y%20z&%3C", nullptr, nullptr},
    {"empty host", "http://x/", "http://x/", "x"},
    {"host with %", "http://example.com/", "http://example.com/", "example.com"},
    {"empty label", "http://a..b/", "http://a..b/", "a..b"},
    {"label of 64", "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
     "http://aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com/",
     "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa.com"},
    {"IPv4 short form", "http://127.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"IPv4 hex", "http://127.0.0.1/", "http://127.0.0.1/", "127.0.0.1"},
    {"IPv4 leading zero", "http://8.0.0.1/", "http://8.0.0.1/", "8.0.0.1"},
};

// Linear search by name that returns the first match, or null so that resolve() uses the model's
// answers.
const StandardReading* standard_reading(const char* name)
{
    for (const StandardReading& r : standardReadings) {
        if (std::strcmp(r.name, name) == 0)
            return &r;
    }
    return nullptr;
}

// A null pointer becomes a JSON null, so a missing expected result compares equal to a result of
// nothing converted by the optional overload.
QJsonValue json(const char* s)
{
    return s ? QJsonValue(QString::fromUtf8(s)) : QJsonValue();
}

// A pair checked with same_site(host, site); the expected truth value comes only from the model.
struct SiteTest
{
    const char* host;
    const char* site;
};
const SiteTest sites[] = {
    {"example.com", "example.com"},
    {"a.example.com", "example.com"},
    {"a.b.example.com", "example.com"},
    {"badexample.com", "example.com"},
    {"example.com", "a.example.com"},
    {"Example.COM.", "example.com"},
    {"1.2.3.4", "2.3.4"},
    {"1.2.3.4", "1.2.3.4"},
    {"[::1]", "[::1]"},
    {"example.com", ""},
};

// Decodes the row's bytes as UTF-8, so non-ASCII references reach the model as characters rather
// than raw bytes.
QString text(const char* s)
{
    return QString::fromUtf8(s);
}

// An empty optional becomes JSON null, which is the form the model and standardReadings use for
// nothing.
QJsonValue json(const std::optional<std::string>& s)
{
    return s ? QJsonValue(QString::fromStdString(*s)) : QJsonValue();
}

} // namespace

class TestWebUrl : public QObject
{
    Q_OBJECT
private:
    // The entries interleave, so row r reads 2r for resolve and 2r + 1 for normalise. All three
    // arrays are filled only in initTestCase, which runs before any test.
    QJsonArray m_resolved; // per resolution: resolve, then normalise of the reference
    QJsonArray m_sites;    // per SiteTest
    QJsonArray m_hosts;    // host_of per resolution's reference

private slots:
    // Requests are appended in a fixed order: three per resolution (resolve, normalise, host_of),
    // then one per site. The answer loop below must read them back in the same order. With N
    // resolutions, resolution i's answers sit at 3i to 3i + 2, and site j's answer sits at 3N + j.
    void initTestCase()
    {
        QJsonArray requests;
        for (const Resolution& r : resolutions) {
            requests.append(QJsonObject{{"op", "resolve"}, {"base", text(r.base)}, {"ref", text(r.reference)}});
            requests.append(QJsonObject{{"op", "normalise"}, {"url", text(r.reference)}});
            requests.append(QJsonObject{{"op", "host_of"}, {"url", text(r.reference)}});
        }
        for (const SiteTest& s : sites)
            requests.append(QJsonObject{{"op", "same_site"}, {"host", text(s.host)}, {"site", text(s.site)}});
        QString failure;
        // One call for the whole batch. On error, failure is filled in and QVERIFY2 aborts every
        // test with that message.
        const QJsonArray answers = sornex_test::askWebModel(requests, &failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        // This size check keeps the positional reads below inside the answer array.
        QCOMPARE(answers.size(), requests.size());
        // k walks the answers in request order. The two loops mirror the two request loops, so
        // reordering one without the other shifts every expectation.
        int k = 0;
        for (std::size_t i = 0; i < std::size(resolutions); ++i) {
            m_resolved.append(answers[k++]);
            m_resolved.append(answers[k++]);
            m_hosts.append(answers[k++]);
        }
        for (std::size_t i = 0; i < std::size(sites); ++i)
            m_sites.append(answers[k++]);
    }

    void resolve_data()
    {
        QTest::addColumn<int>("row");
        // The data column is the array index, and the row name is the resolution's name.
        for (std::size_t i = 0; i < std::size(resolutions); ++i)
            QTest::newRow(resolutions[i].name) << int(i);
    }
    // resolve against the base, normalise and host_of of the reference alone, as the model
    // gives them; and the normal form is a fixed point of normalise.
    void resolve()
    {
        QFETCH(int, row);
        const Resolution& r = resolutions[row];
        const std::optional<std::string> resolved = sornex::net::resolve(r.base, r.reference);
        const std::optional<std::string> normal = sornex::net::normalise(r.reference);
        const QString host = QString::fromStdString(sornex::net::host_of(r.reference));
        // A standard reading replaces the model entirely, even though the model's answers for this
        // row were still requested.
        if (const StandardReading* standard = standard_reading(r.name)) {
            QCOMPARE(json(resolved), json(standard->resolved));
            QCOMPARE(json(normal), json(standard->normal));
            QCOMPARE(host, QString::fromUtf8(standard->host ? standard->host : ""));
        } else {
            // 2 * row because m_resolved holds two answers per resolution.
            QCOMPARE(json(resolved), m_resolved[2 * row]);
            QCOMPARE(json(normal), m_resolved[2 * row + 1]);
            QCOMPARE(host, m_hosts[row].toString());
        }
        for (const std::optional<std::string>& url : {resolved, normal}) {
            if (url)
                QCOMPARE(json(sornex::net::normalise(*url)), json(url));
        }
    }

    void sameSite_data()
    {
        QTest::addColumn<int>("row");
        // Row names read as host and site, e.g. "a.example.com in example.com". The last row's
        // name ends after "in " because its site is empty.
        for (std::size_t i = 0; i < std::size(sites); ++i)
            QTest::addRow("%s in %s", sites[i].host, sites[i].site) << int(i);
    }
    void sameSite()
    {
        QFETCH(int, row);
        // toBool reads a null or non-boolean answer as false.
        QCOMPARE(sornex::net::same_site(sites[row].host, sites[row].site), m_sites[row].toBool());
    }

    // The query of a reference written in the page's encoding (the bytes are those of Python's
    // codecs), characters it cannot hold as "&#N;"; the path stays UTF-8.
    void queryEncoding_data()
    {
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("reference");
        QTest::addColumn<QString>("expected");
        const QString base = "http://h/dir/page";
        QTest::newRow("windows-1252") << "windows-1252" << QString::fromUtf8("x?q=\xc3\xa9&r=\xe2\x82\xac")
                                      << base.left(13) + "x?q=%E9&r=%80";
        QTest::newRow("latin1 label") << "ISO-8859-1" << QString::fromUtf8("?q=\xc3\xa9") << base + "?q=%E9";
        // The expected form shows the substitute "&#N;" with its &, # and ; percent-encoded as
        // %26, %23 and %3B.
        QTest::newRow("not in windows-1252")
            << "windows-1252" << QString::fromUtf8("?q=\xe4\xb8\xad") << base + "?q=%26%2320013%3B";
        QTest::newRow("path stays UTF-8")
            << "windows-1252" << QString::fromUtf8("\xc3\xa9?\xc3\xa9") << base.left(13) + "%C3%A9?%E9";
        QTest::newRow("iso-8859-2") << "iso-8859-2" << QString::fromUtf8("?\xc5\x82") << base + "?%B3";
        QTest::newRow("koi8-r") << "koi8-r" << QString::fromUtf8("?\xd0\xb6") << base + "?%D6";
        QTest::newRow("shift_jis") << "Shift_JIS" << QString::fromUtf8("?\xe4\xb8\xad") << base + "?%92%86";
        QTest::newRow("euc-jp") << "EUC-JP" << QString::fromUtf8("?\xe4\xb8\xad") << base + "?%C3%E6";
        QTest::newRow("euc-kr") << "EUC-KR" << QString::fromUtf8("?\xed\x95\x9c") << base + "?%C7%D1";
        QTest::newRow("big5") << "Big5" << QString::fromUtf8("?\xe4\xb8\xad") << base + "?%A4%A4";
        QTest::newRow("gb18030") << "gb18030" << QString::fromUtf8("?\xe2\x82\xac\xc3\xa9\xc2\x80")
                                 << base + "?%A2%E3%A8%A6%810%810";
        QTest::newRow("UTF-16 writes UTF-8") << "UTF-16LE" << QString::fromUtf8("?\xc3\xa9") << base + "?%C3%A9";
        // Quotes in the query are percent-encoded, while the existing escape %41 is left as it is.
        QTest::newRow("ASCII unchanged") << "windows-1252"
                                         << "?a='b'&c=%41" << base + "?a=%27b%27&c=%41";
    }
    void queryEncoding()
    {
        QFETCH(QString, encoding);
        QFETCH(QString, reference);
        QFETCH(QString, expected);
        const std::string base = "http://h/dir/page";
        const std::optional<std::string> resolved =
            sornex::net::resolve(base, reference.toStdString(), encoding.toStdString());
        QCOMPARE(json(resolved), QJsonValue(expected));
        // Base, built once with the encoding, must agree with the free resolve for the same
        // inputs.
        QCOMPARE(json(sornex::net::Base(base, encoding.toStdString()).resolve(reference.toStdString())),
                 QJsonValue(expected));
    }

    // The web-platform-tests URL data (tests/fixtures/wpt-url): every case whose base is an
    // http(s) address or none and whose result is one, or that fails with an http(s) input or a
    // relative one, through resolve (normalise without a base); the expected address without its
    // fragment, or nothing.
    void wptUrlData_data()
    {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("base");
        QTest::addColumn<QJsonValue>("expected");
        // The fixture is located from the source directory, so the test does not depend on the
        // working directory.
        QFile file(sornex_test::sourceDir() + QStringLiteral("/tests/fixtures/wpt-url/urltestdata.json"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QJsonArray cases = QJsonDocument::fromJson(file.readAll()).array();
        // fromJson yields an empty array for unreadable JSON, so this threshold catches a broken
        // or truncated fixture instead of running no rows.
        QVERIFY(cases.size() > 500);
        // A literal, case-sensitive prefix test. It is applied to the fixture's base and href,
        // never to the input.
        const auto web = [](const QString& s) {
            return s.startsWith(QLatin1String("http://")) || s.startsWith(QLatin1String("https://"));
        };
        int rows = 0;
        // Non-object entries turn into empty objects and are skipped. A case with no base key
        // reads as undefined rather than null, fails web(), and is also skipped, so only an
        // explicit null base means no base.
        for (const QJsonValue& c : cases) {
            const QJsonObject o = c.toObject();
            // No base: the input alone, as normalise reads it.
            if (o.isEmpty() || (!o.value("base").isNull() && !web(o.value("base").toString())))
                continue;
            const QString input = o.value("input").toString();
            QJsonValue expected;
            // Failing cases stay in when their scheme is http, https or empty (a relative input).
            // Their expected value stays JSON null, meaning the call must give nothing.
            if (o.value("failure").toBool()) {
                const QString scheme = QString::fromStdString(sornex::net::scheme_of(input.toStdString()));
                if (!scheme.isEmpty() && scheme != "http" && scheme != "https")
                    continue;
            } else {
                const QString href = o.value("href").toString();
                if (!web(href))
                    continue;
                expected = href.left(href.indexOf('#') < 0 ? href.size() : href.indexOf('#'));
            }
            // Rows are numbered because inputs repeat and are cut to 60 characters, which would
            // otherwise give duplicate row names.
            QTest::addRow("%d %s", ++rows, qPrintable(input.left(60)))
                << input << o.value("base").toString(QStringLiteral("-")) << expected;
        }
    }
    void wptUrlData()
    {
        QFETCH(QString, input);
        QFETCH(QString, base);
        QFETCH(QJsonValue, expected);
        // libidn2 checks a name against IDNA 2008, which disallows symbols UTS 46 accepts.
        if (input == QLatin1String("https://%e2%98%83"))
            QEXPECT_FAIL("", "U+2603 is refused by libidn2's IDNA 2008 rules", Continue);
        // A "-" base chooses normalise of the input alone, since resolve needs a base.
        const std::optional<std::string> resolved = base == "-"
                                                        ? sornex::net::normalise(input.toStdString())
                                                        : sornex::net::resolve(base.toStdString(), input.toStdString());
        QCOMPARE(json(resolved), expected);
        // Same fixed-point rule as in resolve(): a produced address must survive another normalise
        // unchanged.
        if (resolved)
            QCOMPARE(json(sornex::net::normalise(*resolved)), json(resolved));
    }
};

// Runs the tests with a core application and no GUI, since nothing here needs widgets.
QTEST_GUILESS_MAIN(TestWebUrl)
#include "test_weburl.moc"
