// The harvester's politeness: robots.txt read as RFC 9309 says (a table of texts and paths, checked
// against Python's urllib.robotparser where the two read a file alike), robots.txt fetched from a
// real nginx once per origin and ignored when it cannot be read, the per-host limit and the delay
// among real threads, the end of a wait on a stop request, and the --same-site link test.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "crawl/politeness.h"
#include "crawl/tasksettings.h"
#include "support/capture.h"
#include "support/servers.h"
#include "support/testsupport.h"
#include "utils/net/webfetch.h"

using namespace sornex_test;
using crawl::Politeness;
using crawl::RobotsRules;
using Clock = std::chrono::steady_clock;

namespace {

// RFC 9309 section 5.1, as printed (its last line included).
const char* const rfc_simple = "User-Agent: *\n"
                               "Disallow: *.gif$\n"
                               "Disallow: /example/\n"
                               "Allow: /publications/\n"
                               "\n"
                               "User-Agent: foobot\n"
                               "Disallow:/\n"
                               "Allow:/example/page.html\n"
                               "Allow:/example/allowed.gif\n"
                               "\n"
                               "User-Agent: barbot\n"
                               "User-Agent: bazbot\n"
                               "Disallow: /example/page.html\n"
                               "\n"
                               "User-Agent: quxbot\n"
                               "\n"
                               "EOF\n";
// RFC 9309 section 5.2.
const char* const rfc_longest = "User-Agent: foobot\n"
                                "Allow: /example/page/\n"
                                "Disallow: /example/page/disallowed.gif\n";

// Path-pattern fixtures: a plain prefix, a trailing '*', a directory, '*' in the middle, a '$' end
// anchor, and percent-encoded '*' and '$'. The rows for the encoded pair expect them to match the
// literal characters and never to act as wildcard or anchor: "/path/file-with-a-*.html" is
// disallowed while "...-x.html" is not.
const char* const fish = "User-agent: *\nDisallow: /fish\n";
const char* const fish_star = "User-agent: *\nDisallow: /fish*\n";
const char* const fish_dir = "User-agent: *\nDisallow: /fish/\n";
const char* const php = "User-agent: *\nDisallow: /*.php\n";
const char* const php_end = "User-agent: *\nDisallow: /*.php$\n";
const char* const fish_php = "User-agent: *\nDisallow: /fish*.php\n";
const char* const inside = "User-agent: *\nDisallow: /this/*/exactly\n";
const char* const exactly = "User-agent: *\nDisallow: /this/path/exactly$\n";
const char* const star_encoded = "User-agent: *\nDisallow: /path/file-with-a-%2A.html\n";
const char* const dollar_encoded = "User-agent: *\nDisallow: /path/foo-%24\n";

const char* const allow_first = "User-agent: *\nAllow: /p\nDisallow: /\n";
const char* const allow_later = "User-agent: *\nDisallow: /\nAllow: /p\n";
const char* const tie = "User-agent: *\nDisallow: /folder\nAllow: /folder\n";
const char* const longer_wildcard = "User-agent: *\nAllow: /page\nDisallow: /*.htm\n";
const char* const root_only = "User-agent: *\nAllow: /$\nDisallow: /\n";

// Group-selection fixtures. The product is compared without regard to case. A User-agent value is
// cut at '/' ("sornexbot/1.0" matches SornexBot), but a shorter value is no prefix match ("Sornex"
// does not). Groups naming the same agent are merged. Unknown lines such as Crawl-delay between
// two User-agent lines do not split them into separate groups. A blank line does not end a group.
// Rules before any User-agent line belong to no group.
const char* const groups = "User-agent: SornexBot\nDisallow: /a\n\nUser-agent: *\nDisallow: /b\n";
const char* const prefix_agent = "User-agent: Sornex\nDisallow: /a\n";
const char* const versioned_agent = "User-agent: sornexbot/1.0\nDisallow: /a\n";
const char* const merged = "User-agent: sornexbot\nDisallow: /a\n\n"
                           "User-agent: *\nDisallow: /c\n\n"
                           "User-agent: SornexBot\nDisallow: /b\n";
const char* const shared_group = "User-agent: *\nUser-agent: sornexbot\nDisallow: /a\n";
const char* const unknown_inside = "User-agent: otherbot\nCrawl-delay: 5\nSitemap: http://example.com/s.xml\n"
                                   "User-agent: sornexbot\nDisallow: /a\n";
const char* const blank_inside = "User-agent: sornexbot\n\nDisallow: /a\n";
const char* const before_groups = "Disallow: /a\nUser-agent: *\nDisallow: /b\n";
// An empty Disallow value forbids nothing, and a file with no groups at all allows every path.
const char* const empty_disallow = "User-agent: *\nDisallow:\n";
const char* const comments_only = "# nothing but a comment\n";
// A '#' starts a comment anywhere on a line. "/d#e" is therefore the rule "/d", which disallows
// "/dx", and the commented "/c" line adds nothing.
const char* const comments = "User-agent: * # everyone\nDisallow: /a # not /b\n# Disallow: /c\nDisallow: /d#e\n";
// The byte-order-mark rows further down also expect the group to be read when only the first one
// or two bytes of the mark are present.
const char* const bom = "\xEF\xBB\xBFUser-agent: *\nDisallow: /a\n";
// CR, LF and CRLF each end a line. In crlf and cr the blank line comes before the sornexbot group,
// so sornexbot gets only "/b" and everyone else gets "/a". In mixed_ends all three rules stay in
// the '*' group, and the last one is kept without a line end.
const char* const crlf = "User-agent: *\r\nDisallow: /a\r\n\r\nUser-agent: sornexbot\r\nDisallow: /b\r\n";
const char* const cr = "User-agent: *\rDisallow: /a\r\rUser-agent: sornexbot\rDisallow: /b\r";
const char* const mixed_ends = "User-agent: *\rDisallow: /a\nDisallow: /b\r\nDisallow: /c";
// Keys are matched without regard to case or surrounding whitespace, including a space before the
// colon. Values are trimmed, so "/a  " is "/a", and the longer "allow:/a/b" reopens "/a/b".
const char* const spelling = "USER-AGENT : *\n  DisAllow :  /a  \n\tallow:/a/b\n";
// A line with an unknown key, or one with no colon ("Disallow /x"), is skipped without ending the
// group.
const char* const unknown_lines = "User-agent: *\nfoo: bar\nDisallow /x\nDisallow: /a\n";
// A value without a leading '/' is read as if it had one: "private/" disallows "/private/x".
const char* const no_slash = "User-agent: *\nDisallow: private/\n";
// The "everything" rows expect "/robots.txt" itself to stay allowed even under "Disallow: /".
const char* const everything = "User-agent: *\nDisallow: /\n";

// Path-encoding fixtures. The query is part of the matched path. Raw UTF-8 bytes in a rule match
// their percent-encoded form in the path, whatever the case of the hex digits. Escaped unreserved
// characters match their plain spelling in both directions. An encoded slash matches only another
// encoded slash, never a real '/'.
const char* const query = "User-agent: *\nDisallow: /foo/bar?baz=quz\n";
const char* const raw_utf8 = "User-agent: *\nDisallow: /foo/bar/\xE3\x83\x84\n";
const char* const encoded_utf8 = "User-agent: *\nDisallow: /foo/bar/%E3%83%84\n";
const char* const encoded_unreserved = "User-agent: *\nDisallow: /foo/bar/%62%61%7A\n";
const char* const plain_unreserved = "User-agent: *\nDisallow: /foo/bar/baz\n";
const char* const encoded_slash = "User-agent: *\nDisallow: /a%2Fb\n";

// One table row. name labels the generated test row and groups rows by fixture, text is the whole
// robots.txt, product is the agent string passed to the parser, path is the path asked about, and
// allowed is the RFC 9309 answer.
struct RobotsCase
{
    const char* name;
    const char* text;
    const char* product;
    const char* path;
    bool allowed;
    // Python's urllib.robotparser reads this row as RFC 9309 does. It takes the first matching
    // rule rather than the longest, the first matching group rather than all of them, a
    // user-agent that is a substring of the product, ends a group at a blank line, and knows
    // neither "*" and "$" in paths nor a byte-order mark: rows that depend on any of these
    // have no reference but the RFC.
    bool python;
};

// Rows are addressed by index both here and in pythonAnswers' output. robotsRules compares
// m_python[row] with a row's verdict only when that row's python flag is set.
const RobotsCase robots_cases[] = {
    {"5.1", rfc_simple, "foobot", "/example/page.html", true, false},
    {"5.1", rfc_simple, "foobot", "/example/allowed.gif", true, false},
    {"5.1", rfc_simple, "foobot", "/example/other.html", false, true},
    {"5.1", rfc_simple, "foobot", "/", false, true},
    {"5.1", rfc_simple, "FooBot/2.0", "/example/page.html", true, false},
    {"5.1", rfc_simple, "barbot", "/example/page.html", false, true},
    {"5.1", rfc_simple, "barbot", "/example/other.html", true, true},
    {"5.1", rfc_simple, "barbot", "/picture.gif", true, true},
    {"5.1", rfc_simple, "bazbot", "/example/page.html", false, true},
    {"5.1", rfc_simple, "quxbot", "/example/page.html", true, false},
    {"5.1", rfc_simple, "quxbot", "/picture.gif", true, false},
    {"5.1", rfc_simple, "otherbot", "/picture.gif", false, false},
    {"5.1", rfc_simple, "otherbot", "/a/b.gif", false, false},
    {"5.1", rfc_simple, "otherbot", "/picture.gif?x=1", true, false},
    {"5.1", rfc_simple, "otherbot", "/example/", false, true},
    {"5.1", rfc_simple, "otherbot", "/example/page.html", false, true},
    {"5.1", rfc_simple, "otherbot", "/publications/", true, true},
    {"5.1", rfc_simple, "otherbot", "/publications/figure.gif", true, false},
    {"5.1", rfc_simple, "otherbot", "/anything", true, true},
    {"5.2", rfc_longest, "foobot", "/example/page/", true, true},
    {"5.2", rfc_longest, "foobot", "/example/page/disallowed.gif", false, false},

    {"/fish", fish, "sornexbot", "/fish", false, true},
    {"/fish", fish, "sornexbot", "/fish.html", false, true},
    {"/fish", fish, "sornexbot", "/fish/salmon.html", false, true},
    {"/fish", fish, "sornexbot", "/fishheads/yummy.html", false, true},
    {"/fish", fish, "sornexbot", "/fish.php?id=anything", false, true},
    {"/fish", fish, "sornexbot", "/Fish.asp", true, true},
    {"/fish", fish, "sornexbot", "/catfish", true, true},
    {"/fish", fish, "sornexbot", "/?id=fish", true, true},
    {"/fish", fish, "sornexbot", "/desert/fish", true, true},
    {"/fish*", fish_star, "sornexbot", "/fish", false, false},
    {"/fish*", fish_star, "sornexbot", "/fish.html", false, false},
    {"/fish*", fish_star, "sornexbot", "/fishheads/yummy.html", false, false},
    {"/fish*", fish_star, "sornexbot", "/Fish.asp", true, false},
    {"/fish*", fish_star, "sornexbot", "/catfish", true, false},
    {"/fish/", fish_dir, "sornexbot", "/fish/", false, true},
    {"/fish/", fish_dir, "sornexbot", "/fish/?id=anything", false, true},
    {"/fish/", fish_dir, "sornexbot", "/fish/salmon.htm", false, true},
    {"/fish/", fish_dir, "sornexbot", "/fish", true, true},
    {"/fish/", fish_dir, "sornexbot", "/fish.html", true, true},
    {"/fish/", fish_dir, "sornexbot", "/animals/fish/", true, true},
    {"/fish/", fish_dir, "sornexbot", "/Fish/Salmon.asp", true, true},
    {"/*.php", php, "sornexbot", "/index.php", false, false},
    {"/*.php", php, "sornexbot", "/folder/filename.php?parameters", false, false},
    {"/*.php", php, "sornexbot", "/folder/any.php.file.html", false, false},
    {"/*.php", php, "sornexbot", "/filename.php/", false, false},
    {"/*.php", php, "sornexbot", "/", true, false},
    {"/*.php", php, "sornexbot", "/windows.PHP", true, false},
    {"/*.php$", php_end, "sornexbot", "/filename.php", false, false},
    {"/*.php$", php_end, "sornexbot", "/folder/filename.php", false, false},
    {"/*.php$", php_end, "sornexbot", "/filename.php?parameters", true, false},
    {"/*.php$", php_end, "sornexbot", "/filename.php/", true, false},
    {"/*.php$", php_end, "sornexbot", "/filename.php5", true, false},
    {"/*.php$", php_end, "sornexbot", "/windows.PHP", true, false},
    {"/fish*.php", fish_php, "sornexbot", "/fish.php", false, false},
    {"/fish*.php", fish_php, "sornexbot", "/fishheads/catfish.php?parameters", false, false},
    {"/fish*.php", fish_php, "sornexbot", "/Fish.PHP", true, false},
    {"/fish*.php", fish_php, "sornexbot", "/fishheads/catfish.html", true, false},
    {"/this/*/exactly", inside, "sornexbot", "/this/path/exactly", false, false},
    {"/this/*/exactly", inside, "sornexbot", "/this/a/b/exactly/too", false, false},
    {"/this/*/exactly", inside, "sornexbot", "/this/exactly", true, false},
    {"exactly$", exactly, "sornexbot", "/this/path/exactly", false, false},
    {"exactly$", exactly, "sornexbot", "/this/path/exactly/", true, false},
    {"%2A", star_encoded, "sornexbot", "/path/file-with-a-*.html", false, false},
    {"%2A", star_encoded, "sornexbot", "/path/file-with-a-x.html", true, false},
    {"%24", dollar_encoded, "sornexbot", "/path/foo-$", false, false},
    {"%24", dollar_encoded, "sornexbot", "/path/foo-", true, false},

    {"allow first", allow_first, "sornexbot", "/page", true, true},
    {"allow later", allow_later, "sornexbot", "/page", true, false},
    {"allow later", allow_later, "sornexbot", "/other", false, true},
    {"tie", tie, "sornexbot", "/folder/page", true, false},
    {"longer wildcard", longer_wildcard, "sornexbot", "/page.htm", false, false},
    {"longer wildcard", longer_wildcard, "sornexbot", "/page.html", false, false},
    {"longer wildcard", longer_wildcard, "sornexbot", "/pages", true, false},
    {"root only", root_only, "sornexbot", "/", true, false},
    {"root only", root_only, "sornexbot", "/page.htm", false, false},

    {"groups", groups, "sornexbot", "/a", false, true},
    {"groups", groups, "sornexbot", "/b", true, true},
    {"groups", groups, "SORNEXBOT", "/a", false, true},
    {"groups", groups, "SornexBot/2.1 (+http://example.com/bot)", "/a", false, true},
    {"groups", groups, "otherbot", "/a", true, true},
    {"groups", groups, "otherbot", "/b", false, true},
    {"prefix agent", prefix_agent, "SornexBot", "/a", true, false},
    {"versioned agent", versioned_agent, "SornexBot", "/a", false, false},
    {"merged", merged, "sornexbot", "/a", false, true},
    {"merged", merged, "sornexbot", "/b", false, false},
    {"merged", merged, "sornexbot", "/c", true, true},
    {"shared group", shared_group, "sornexbot", "/a", false, true},
    {"shared group", shared_group, "otherbot", "/a", false, true},
    {"unknown inside", unknown_inside, "sornexbot", "/a", false, true},
    {"unknown inside", unknown_inside, "otherbot", "/a", false, false},
    {"blank inside", blank_inside, "sornexbot", "/a", false, false},
    {"before groups", before_groups, "sornexbot", "/a", true, true},
    {"before groups", before_groups, "sornexbot", "/b", false, true},
    {"empty disallow", empty_disallow, "sornexbot", "/a", true, true},
    {"empty file", "", "sornexbot", "/a", true, true},
    {"comments only", comments_only, "sornexbot", "/a", true, true},

    {"comments", comments, "sornexbot", "/a", false, true},
    {"comments", comments, "sornexbot", "/b", true, true},
    {"comments", comments, "sornexbot", "/c", true, true},
    {"comments", comments, "sornexbot", "/dx", false, true},
    {"bom", bom, "sornexbot", "/a", false, false},
    {"crlf", crlf, "sornexbot", "/a", true, true},
    {"crlf", crlf, "sornexbot", "/b", false, true},
    {"crlf", crlf, "otherbot", "/a", false, true},
    {"cr", cr, "sornexbot", "/a", true, true},
    {"cr", cr, "sornexbot", "/b", false, true},
    {"cr", cr, "otherbot", "/a", false, true},
    {"mixed ends", mixed_ends, "sornexbot", "/a", false, true},
    {"mixed ends", mixed_ends, "sornexbot", "/b", false, true},
    {"mixed ends", mixed_ends, "sornexbot", "/c", false, true},
    {"spelling", spelling, "sornexbot", "/a", false, true},
    {"spelling", spelling, "sornexbot", "/a/b", true, false},
    {"unknown lines", unknown_lines, "sornexbot", "/x", true, true},
    {"unknown lines", unknown_lines, "sornexbot", "/a", false, true},
    {"no slash", no_slash, "sornexbot", "/private/x", false, false},
    {"everything", everything, "sornexbot", "/robots.txt", true, false},
    {"byte-order mark", "\xEF\xBB\xBFUser-Agent: *\nDisallow: /x\n", "sornexbot", "/x", false, false},
    {"byte-order mark cut to two bytes", "\xEF\xBBUser-Agent: *\nDisallow: /x\n", "sornexbot", "/x", false, false},
    {"byte-order mark cut to one byte", "\xEFUser-Agent: *\nDisallow: /x\n", "sornexbot", "/x", false, false},
    {"everything", everything, "sornexbot", "/other", false, true},

    {"query", query, "sornexbot", "/foo/bar?baz=quz", false, true},
    {"query", query, "sornexbot", "/foo/bar?baz=other", true, true},
    {"raw utf-8", raw_utf8, "sornexbot", "/foo/bar/%E3%83%84", false, true},
    {"raw utf-8", raw_utf8, "sornexbot", "/foo/bar/%e3%83%84", false, true},
    {"encoded utf-8", encoded_utf8, "sornexbot", "/foo/bar/%E3%83%84", false, true},
    {"encoded unreserved", encoded_unreserved, "sornexbot", "/foo/bar/baz", false, true},
    {"plain unreserved", plain_unreserved, "sornexbot", "/foo/bar/%62%61%7A", false, true},
    {"encoded slash", encoded_slash, "sornexbot", "/a%2fb", false, true},
    {"encoded slash", encoded_slash, "sornexbot", "/a/b", true, false},
};

// What Python's urllib.robotparser answers for every row (1 allowed, 0 not), in one run.
QList<QByteArray> pythonAnswers(bool* ok)
{
    // All rows go to one Python process as a JSON array of {text, product, path}, so the
    // interpreter starts once rather than once per row.
    QJsonArray cases;
    for (const RobotsCase& c : robots_cases) {
        QJsonObject q;
        q[QStringLiteral("text")] = QString::fromUtf8(c.text);
        q[QStringLiteral("product")] = QString::fromUtf8(c.product);
        q[QStringLiteral("path")] = QString::fromUtf8(c.path);
        cases.append(q);
    }
    // can_fetch wants a full address, so each path is put behind a fixed origin. The script prints
    // one "1" or "0" per row, in row order.
    const QByteArray out = runPython(QStringLiteral("import json, sys, urllib.robotparser\n"
                                                    "for q in json.loads(sys.stdin.buffer.read()):\n"
                                                    "    p = urllib.robotparser.RobotFileParser()\n"
                                                    "    p.parse(q['text'].splitlines())\n"
                                                    "    print(int(p.can_fetch(q['product'], "
                                                    "'http://example.com' + q['path'])))\n"),
                                     QJsonDocument(cases).toJson(QJsonDocument::Compact), ok);
    // trimmed() drops the final newline, so split yields exactly one entry per row. initTestCase
    // checks that count and, when ok is false, shows these lines as the failure message.
    return out.trimmed().split('\n');
}

// head, then comment lines up to offset `at`, then tail.
std::string padded(const std::string& head, std::size_t at, const std::string& tail)
{
    // Builds filler comment lines so that tail starts exactly at byte offset `at`. It requires at
    // >= head.size() + 2, because the last filler line needs room for its '#' and '\n'.
    std::string text = head;
    // The number of filler bytes still to write. For example, need = 250 becomes two 100-byte
    // lines and one 50-byte line.
    std::size_t need = at - head.size();
    // Each loop line is '#' plus 98 'x' plus '\n', which is 100 bytes. Stopping at 102 rather than
    // 100 leaves at least 2 bytes for the final line.
    while (need >= 102) {
        text += '#' + std::string(98, 'x') + '\n';
        need -= 100;
    }
    // The final line takes exactly the remaining `need` bytes, so head plus filler is `at` bytes
    // long.
    text += '#' + std::string(need - 2, 'x') + '\n';
    return text + tail;
}

// Worker settings with nothing but a timeout, generous enough for a slow local server. Each test
// turns on what it checks, and robotsAnswers lowers the timeout for its "timeout" row.
crawl::WorkerSettings settings()
{
    crawl::WorkerSettings s;
    s.timeout = 10;
    return s;
}

std::string str(const QString& s)
{
    return s.toStdString();
}

// A stop predicate that never asks to stop, so enter() waits until the slot is free.
const auto never = [] { return false; };

// Only Allowed counts as allowed. Disallowed, Unreachable and Stopped all read as "not allowed"
// here.
bool allowed(Politeness& p, const std::string& url)
{
    return p.robots(url).verdict == crawl::RobotsAnswer::Allowed;
}
// Asked only when the slot is not free at once: "do not wait".
const auto at_once = [] { return true; };

// The rules served by the shared server. Every agent but SornexTest is shut out of everything, and
// SornexTest loses only "/private/", except "/private/open.html".
const char* const robots_txt = "User-agent: *\n"
                               "Disallow: /\n"
                               "\n"
                               "User-agent: SornexTest\n"
                               "Disallow: /private/\n"
                               "Allow: /private/open.html\n";
// Its product token "SornexTest" selects the second group. The whole string is also searched for
// in the access log to confirm the User-Agent header was sent.
const char* const agent = "SornexTest/2.0 (+http://127.0.0.1/bot)";

} // namespace

class TestPoliteness : public QObject
{
    Q_OBJECT
private:
    // Started once in initTestCase and shared by the tests that use the default server. Its access
    // log builds up across tests, so counts are always compared with a value read at the start of
    // a test.
    NginxServer m_web;
    // Python's answer per row of robots_cases, by index: "1" allowed, "0" not.
    QList<QByteArray> m_python;

    // The same server reached under another host name, such as "localhost", is a different origin
    // and a different host for the limits.
    QString url(const char* path, const char* host = "127.0.0.1") const
    {
        return m_web.url(QString::fromLatin1(path), QString::fromLatin1(host));
    }
    // Counts robots.txt requests of any status in the shared server's log.
    int robotsRequests() const { return m_web.countAccessLines(QStringLiteral("\"GET /robots.txt ")); }

private slots:
    // Starts the shared server and takes Python's answers once, so that every robotsRules row can
    // reuse them.
    void initTestCase()
    {
        QVERIFY(m_web.writeDocument(QStringLiteral("robots.txt"), robots_txt));
        QVERIFY(m_web.writeDocument(QStringLiteral("page.html"), "<p>page</p>"));
        QVERIFY2(m_web.start(), qPrintable(m_web.error()));
        bool ok = false;
        m_python = pythonAnswers(&ok);
        QVERIFY2(ok, m_python.join('\n').constData());
        // A count mismatch would shift every answer against its row, so the test stops here.
        QCOMPARE(m_python.size(), int(std::size(robots_cases)));
    }

    // The row index is the only column, and the test name is built from the fixture name, product
    // and path.
    void robotsRules_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < std::size(robots_cases); ++i)
            QTest::addRow("%s: %s %s", robots_cases[i].name, robots_cases[i].product, robots_cases[i].path) << int(i);
    }
    void robotsRules()
    {
        QFETCH(int, row);
        const RobotsCase& c = robots_cases[row];
        // Every row is checked against the parser. Python is consulted only for rows where it
        // reads the file as RFC 9309 does.
        QCOMPARE(RobotsRules::parse(c.text, c.product).allowed(c.path), c.allowed);
        if (c.python)
            QCOMPARE(m_python[row] == "1", c.allowed);
    }

    // The linear matcher against the plain definition (a table of which prefixes of the pattern
    // match which prefixes of the path), on every pattern and path of a small alphabet.
    void patternMatcherAgreesWithReference()
    {
        // ok[i][j] holds when the first i pattern characters match the first j path characters. A
        // '*' either matches nothing (ok[i-1][j]) or swallows one more path character
        // (ok[i][j-1]). For example, "a*b" against "aab" reaches ok[3][3] through '*' taking the
        // second 'a'.
        const auto reference = [](const std::string& pattern, bool anchored, const std::string& path) {
            const std::size_t m = pattern.size(), n = path.size();
            std::vector<std::vector<char>> ok(m + 1, std::vector<char>(n + 1, 0));
            ok[0][0] = 1;
            for (std::size_t i = 1; i <= m; ++i) {
                for (std::size_t j = 0; j <= n; ++j) {
                    if (pattern[i - 1] == '*')
                        ok[i][j] = ok[i - 1][j] || (j > 0 && ok[i][j - 1]);
                    else
                        ok[i][j] = j > 0 && ok[i - 1][j - 1] && pattern[i - 1] == path[j - 1];
                }
            }
            // With '$', the whole path must be used up. Without it, matching any prefix of the
            // path is enough, which is any true cell in the last row.
            if (anchored)
                return ok[m][n] != 0;
            return std::any_of(ok[m].begin(), ok[m].end(), [](char c) { return c != 0; });
        };
        // Every word of up to `length` letters from `letters`.
        const auto words = [](const std::string& letters, std::size_t length) {
            // The list grows while it is walked, so an index is used rather than an iterator,
            // which push_back could invalidate. The list ends up in order of length, starting with
            // the empty word.
            std::vector<std::string> out{""};
            for (std::size_t k = 0; k < out.size(); ++k) {
                if (out[k].size() < length)
                    for (const char c : letters)
                        out.push_back(out[k] + c);
            }
            return out;
        };
        // That is 1093 patterns over "ab*" times 127 paths over "ab" times two anchorings, or
        // 277,622 comparisons.
        int compared = 0;
        for (const std::string& pattern : words("ab*", 6)) {
            for (const std::string& path : words("ab", 6)) {
                for (const bool anchored : {false, true}) {
                    const bool expected = reference(pattern, anchored, path);
                    if (crawl::robots_pattern_matches(pattern, anchored, path) != expected)
                        QFAIL(qPrintable(QStringLiteral("pattern '%1'%2 against '%3': expected %4")
                                             .arg(QString::fromStdString(pattern), anchored ? "$" : "",
                                                  QString::fromStdString(path), expected ? "a match" : "none")));
                    ++compared;
                }
            }
        }
        // Guards against the enumeration quietly producing too few cases.
        QVERIFY(compared > 100000);
    }

    // The first 500 KiB are read; a line cut there is dropped, a line ending there is kept.
    void robotsSizeLimit()
    {
        // The first padded text places the limit 13 bytes into "Disallow: /cut-here", right after
        // "/cu".
        const std::size_t limit = RobotsRules::size_limit;
        const std::string head = "User-agent: *\nDisallow: /early\n";
        const std::string cut = padded(head, limit - 13, "Disallow: /cut-here\nDisallow: /late\n");
        QCOMPARE(cut.substr(limit - 13, 13), std::string("Disallow: /cu"));
        const RobotsRules cut_rules = RobotsRules::parse(cut, "sornexbot");
        QVERIFY(!cut_rules.allowed("/early"));
        // "/cuba" being allowed shows that the cut line was dropped rather than kept as a shorter
        // "/cu" rule. "/late" lies wholly past the limit.
        QVERIFY(cut_rules.allowed("/cuba"));
        QVERIFY(cut_rules.allowed("/cut-here"));
        QVERIFY(cut_rules.allowed("/late"));

        // Here the 15-byte line "Disallow: /edge" fills the last bytes before the limit, and its
        // '\n' is the first byte past it. The line still counts as complete and is kept.
        const std::string whole = padded(head, limit - 15, "Disallow: /edge\nDisallow: /late\n");
        QCOMPARE(whole.substr(limit - 15, 16), std::string("Disallow: /edge\n"));
        QVERIFY(!RobotsRules::parse(whole, "sornexbot").allowed("/edge"));
        QVERIFY(RobotsRules::parse(whole, "sornexbot").allowed("/late"));
    }

    // The group of our product token, the User-Agent header sent, and nothing asked without robots.
    void robotsFromServer()
    {
        // Baselines for the shared server's cumulative log.
        const int before = robotsRequests();
        const int sent_agent = m_web.countAccessLines(QString::fromLatin1(agent));
        crawl::WorkerSettings s = settings();
        s.robots = true;
        s.user_agent = QString::fromLatin1(agent);
        Politeness p(s);
        QVERIFY(p.active());
        // The SornexTest group has no rule for "/page.html", so it is allowed. The '*' group's
        // "Disallow: /" does not apply to this agent.
        QVERIFY(allowed(p, str(url("/page.html"))));
        QVERIFY(!allowed(p, str(url("/private/secret.html"))));
        QVERIFY(!allowed(p, str(url("/private/x?y=1"))));
        // The longer Allow "/private/open.html" beats the Disallow "/private/".
        QVERIFY(allowed(p, str(url("/private/open.html"))));
        QVERIFY(allowed(p, str(url("/robots.txt"))));
        // Dot segments in any spelling are gone before the rules see the path.
        QVERIFY(!allowed(p, str(url("/pub/%2e%2e/private/b.html"))));
        QVERIFY(!allowed(p, str(url("/pub/.%2E/private/b.html"))));
        QVERIFY(!allowed(p, str(url("/pub/%2E./private/b.html"))));
        // "/private/./../open.html" resolves to "/open.html", outside "/private/", so it is
        // allowed.
        QVERIFY(allowed(p, str(url("/private/%2e/../open.html"))));
        QVERIFY(m_web.waitForAccessLog(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 200")));
        // The agent string shows up on exactly one more log line: the single robots.txt request,
        // since Politeness fetches no pages itself.
        QVERIFY(waitUntil([&] { return m_web.countAccessLines(QString::fromLatin1(agent)) == sent_agent + 1; }, 5000));
        // Another host name of the same server is another origin.
        QVERIFY(!allowed(p, str(url("/private/secret.html", "localhost"))));
        QVERIFY(waitUntil([&] { return robotsRequests() == before + 2; }, 5000));

        // A new Politeness keeps no rules from the first one and fetches again. OtherBot falls
        // into the '*' group, which disallows everything.
        s.user_agent = QStringLiteral("OtherBot/1.0");
        Politeness other(s);
        QVERIFY(!allowed(other, str(url("/page.html"))));
        QVERIFY(waitUntil([&] { return robotsRequests() == before + 3; }, 5000));

        // With robots off and no delay or per-host limit, this instance is inactive. It allows
        // everything and grants slots at once without asking the server.
        s.robots = false;
        Politeness off(s);
        QVERIFY(!off.active());
        QVERIFY(allowed(off, str(url("/private/secret.html"))));
        QVERIFY(off.enter(str(url("/page.html")), at_once));
        QTest::qWait(200); // a request made by mistake would show in the log by now
        QCOMPARE(robotsRequests(), before + 3);
    }

    // Many workers asking at once: one request per origin, the others wait for its answer.
    void robotsOncePerOrigin()
    {
        // A separate server, so that its log holds only this test's requests.
        NginxServer slow;
        // About a second for the whole file, so that every thread asks while it is on its way.
        QVERIFY(slow.writeDocument(QStringLiteral("robots.txt"),
                                   QByteArray(robots_txt) + QByteArray("#").repeated(4000) + '\n'));
        // nginx's limit_rate slows the transfer so that all eight threads ask while the first
        // request is still running.
        slow.addLocation(QStringLiteral("location = /robots.txt { limit_rate 2k; }"));
        QVERIFY2(slow.start(), qPrintable(slow.error()));

        crawl::WorkerSettings s = settings();
        s.robots = true;
        s.user_agent = QString::fromLatin1(agent);
        Politeness p(s);
        std::vector<std::thread> threads;
        // -1 marks a thread that never wrote its answer. Each thread writes only its own element,
        // so no lock is needed.
        std::vector<int> answers(8, -1);
        for (int i = 0; i < 8; ++i) {
            // Even threads ask for an allowed page and odd threads for a disallowed one, so a
            // shared answer cannot pass by luck.
            const std::string u = str(slow.url(QString::fromLatin1(i % 2 ? "/private/x" : "/page.html")));
            threads.emplace_back([&p, &answers, i, u] { answers[std::size_t(i)] = allowed(p, u) ? 1 : 0; });
        }
        for (std::thread& t : threads)
            t.join();
        for (int i = 0; i < 8; ++i)
            QCOMPARE(answers[std::size_t(i)], i % 2 ? 0 : 1);
        QVERIFY(slow.waitForAccessLog(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 200")));
        // A later question after all threads are done uses the kept rules, and the count stays at
        // one request.
        QVERIFY(!allowed(p, str(slow.url(QStringLiteral("/private/y")))));
        QTest::qWait(200);
        QCOMPARE(slow.countAccessLines(QStringLiteral("\"GET /robots.txt ")), 1);
    }

    // What comes back for the robots.txt decides, as RFC 9309 says: 4xx allows everything; 2xx
    // gives its rules whatever its type; 5xx, a timeout or a refused connection keep the whole
    // origin out for now ("unreachable"), asked again after a pause; an unknown host allows (its
    // pages fail by themselves without a request).
    void robotsAnswers_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("verdict");
        QTest::addColumn<QString>("logged"); // the access log's line of the robots.txt request
        QTest::newRow("missing") << QStringLiteral("missing") << int(crawl::RobotsAnswer::Allowed)
                                 << QStringLiteral("\"GET /robots.txt HTTP/1.1\" 404");
        QTest::newRow("forbidden") << QStringLiteral("403") << int(crawl::RobotsAnswer::Allowed)
                                   << QStringLiteral("\"GET /robots.txt HTTP/1.1\" 403");
        QTest::newRow("server error") << QStringLiteral("500") << int(crawl::RobotsAnswer::Unreachable)
                                      << QStringLiteral("\"GET /robots.txt HTTP/1.1\" 500");
        QTest::newRow("unavailable") << QStringLiteral("503") << int(crawl::RobotsAnswer::Unreachable)
                                     << QStringLiteral("\"GET /robots.txt HTTP/1.1\" 503");
        QTest::newRow("not text") << QStringLiteral("image") << int(crawl::RobotsAnswer::Disallowed)
                                  << QStringLiteral("\"GET /robots.txt HTTP/1.1\" 200");
        QTest::newRow("redirected") << QStringLiteral("redirect") << int(crawl::RobotsAnswer::Disallowed)
                                    << QStringLiteral("\"GET /real-robots.txt HTTP/1.1\" 200");
        QTest::newRow("refused") << QStringLiteral("refused") << int(crawl::RobotsAnswer::Unreachable) << QString();
        QTest::newRow("timeout") << QStringLiteral("timeout") << int(crawl::RobotsAnswer::Unreachable) << QString();
        QTest::newRow("unknown host") << QStringLiteral("unknown") << int(crawl::RobotsAnswer::Allowed) << QString();
    }
    void robotsAnswers()
    {
        QFETCH(QString, kind);
        QFETCH(int, verdict);
        QFETCH(QString, logged);
        crawl::WorkerSettings s = settings();
        s.robots = true;
        s.timeout = 1;
        NginxServer web;
        // The canned answer ends in the middle of a line. The "timeout" row expects Unreachable,
        // so a half-read body must never be taken as rules.
        SilentServer silent("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n\r\nUser-agent: *\nDisallow: /\nDis");
        QString base;
        if (kind == QLatin1String("refused")) {
            // A port with nothing listening gives a refused connection.
            base = QStringLiteral("http://127.0.0.1:%1").arg(freePort());
        } else if (kind == QLatin1String("timeout")) {
            QVERIFY(silent.start());
            base = QStringLiteral("http://127.0.0.1:%1").arg(silent.port());
        } else if (kind == QLatin1String("unknown")) {
            // The .invalid top-level domain is reserved and never resolves.
            base = QStringLiteral("http://no-such-host.invalid");
        } else {
            // Were the answer read, it would disallow everything.
            if (kind != QLatin1String("missing"))
                QVERIFY(web.writeDocument(QStringLiteral("robots.txt"), everything));
            // The end of the redirect chain disallows everything, so the "redirected" row
            // returning Disallowed shows that both the 301 and the 302 were followed.
            QVERIFY(web.writeDocument(QStringLiteral("real-robots.txt"), everything));
            // Status 403 leads to Allowed, while 500 and 503 lead to Unreachable, as the data rows
            // set out.
            if (kind == QLatin1String("403") || kind == QLatin1String("500") || kind == QLatin1String("503"))
                web.addLocation(QStringLiteral("location = /robots.txt { return %1; }").arg(kind));
            if (kind == QLatin1String("image"))
                web.addLocation(QStringLiteral("location = /robots.txt { types {} default_type image/png; }"));
            if (kind == QLatin1String("redirect"))
                web.addLocation(QStringLiteral("location = /robots.txt { return 301 /hop1; }\n"
                                               "location = /hop1 { return 302 /real-robots.txt; }"));
            QVERIFY2(web.start(), qPrintable(web.error()));
            base = web.url(QString());
        }
        Politeness p(s);
        // The second question uses another path on the same origin and must get the same verdict
        // without a new request.
        const crawl::RobotsAnswer first = p.robots(str(base + QStringLiteral("/private/x")));
        QCOMPARE(int(first.verdict), verdict);
        QCOMPARE(p.robots(str(base + QStringLiteral("/"))).verdict, first.verdict);
        // Only the answer that made the failing request carries first, a failure count of 1, a
        // reason, and the origin without a path. Its retry_at must still lie ahead.
        if (verdict == crawl::RobotsAnswer::Unreachable) {
            QVERIFY(first.first);
            QCOMPARE(first.failures, 1);
            QVERIFY(!first.reason.empty());
            QCOMPARE(first.origin, str(base));
            QVERIFY(first.retry_at > std::chrono::steady_clock::now());
        }
        // The timeout row must show that the request really reached the silent server before it
        // was given up.
        if (kind == QLatin1String("timeout"))
            QVERIFY(silent.waitForReceived("GET /robots.txt HTTP/1.1\r\n"));
        // Rows without an nginx server (refused, timeout, unknown) have no log to check.
        if (!logged.isEmpty()) {
            QVERIFY(web.waitForAccessLog(logged));
            // Asked once: the second answer came from what the first read kept.
            QCOMPARE(web.countAccessLines(QStringLiteral("\"GET /robots.txt ")), 1);
        }
    }

    // An unreachable robots.txt is asked again once its pause is over, and its rules hold from then.
    void unreachableRobotsAskedAgain()
    {
        NginxServer web;
        QVERIFY(web.writeDocument(QStringLiteral("robots.txt"), robots_txt));
        // The 503 lasts until a "ready" file exists in the document root, so the test can switch
        // the answer without restarting the server.
        web.addLocation(QStringLiteral("location = /robots.txt { if (!-f $document_root/ready) { return 503; } }"));
        QVERIFY2(web.start(), qPrintable(web.error()));
        crawl::WorkerSettings s = settings();
        s.robots = true;
        s.user_agent = QString::fromLatin1(agent);
        Politeness p(s);
        const std::string page = str(web.url(QStringLiteral("/private/x")));
        const crawl::RobotsAnswer first = p.robots(page);
        QCOMPARE(int(first.verdict), int(crawl::RobotsAnswer::Unreachable));
        QCOMPARE(first.reason, std::string("HTTP status 503"));
        // Within the pause: not asked again.
        QCOMPARE(int(p.robots(page).verdict), int(crawl::RobotsAnswer::Unreachable));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 503")));
        QVERIFY(web.writeDocument(QStringLiteral("ready"), "1"));
        // Sleeping until retry_at ends the pause, so the next question fetches again and gets the
        // 200.
        std::this_thread::sleep_until(first.retry_at);
        // The rules from the second request now apply: the SornexTest group disallows "/private/x"
        // and allows "/private/open.html".
        QCOMPARE(int(p.robots(page).verdict), int(crawl::RobotsAnswer::Disallowed));
        QCOMPARE(int(p.robots(str(web.url(QStringLiteral("/private/open.html")))).verdict),
                 int(crawl::RobotsAnswer::Allowed));
        QVERIFY(web.waitForAccessLog(QStringLiteral("\"GET /robots.txt HTTP/1.1\" 200")));
        QTest::qWait(200); // a further request made by mistake would show by now
        // Exactly two requests are logged: the 503 and the 200. The question asked during the
        // pause made none.
        QCOMPARE(web.countAccessLines(QStringLiteral("\"GET /robots.txt ")), 2);
    }

    // A worker that waits for another's robots.txt request, or whose own request is under way, gets
    // no answer when it is stopped: never "allowed".
    void stoppedWaitGivesNoAnswer()
    {
        NginxServer slow;
        // At nginx's 4k rate, about 60 KB takes roughly 15 seconds, far beyond the 5000 ms bound
        // below. Only the stop can end both calls in time.
        QVERIFY(slow.writeDocument(QStringLiteral("robots.txt"),
                                   QByteArray(robots_txt) + QByteArray("#").repeated(60000) + '\n'));
        slow.addLocation(QStringLiteral("location = /robots.txt { limit_rate 4k; }"));
        QVERIFY2(slow.start(), qPrintable(slow.error()));
        crawl::WorkerSettings s = settings();
        s.robots = true;
        Politeness p(s);
        std::atomic<bool> stop{false};
        const auto stopped = [&stop] { return stop.load(); };
        crawl::RobotsAnswer fetching, waiting;
        // Thread a is given a 300 ms head start so that it is the one making the request.
        std::thread a([&] { fetching = p.robots(str(slow.url(QStringLiteral("/private/a"))), stopped); });
        QTest::qWait(300);
        // Thread b asks about the same origin while a's request is under way, so it waits for a.
        std::thread b([&] { waiting = p.robots(str(slow.url(QStringLiteral("/private/b"))), stopped); });
        QTest::qWait(300);
        // The clock runs from the stop request to the return of both threads.
        QElapsedTimer clock;
        clock.start();
        stop = true;
        a.join();
        b.join();
        QVERIFY2(clock.elapsed() < 5000, qPrintable(QString::number(clock.elapsed())));
        // Neither the fetching thread nor the waiting thread may report Allowed or Unreachable
        // after a stop, only Stopped.
        QCOMPARE(int(fetching.verdict), int(crawl::RobotsAnswer::Stopped));
        QCOMPARE(int(waiting.verdict), int(crawl::RobotsAnswer::Stopped));
    }

    // The robots.txt request goes through the proxy list like a page.
    void robotsThroughProxy()
    {
        TinyproxyServer proxy;
        QVERIFY2(proxy.start(), qPrintable(proxy.error()));
        crawl::WorkerSettings s = settings();
        s.robots = true;
        s.user_agent = QString::fromLatin1(agent);
        s.proxies = QStringList{QStringLiteral("http://127.0.0.1:%1").arg(proxy.port())};
        Politeness p(s);
        // The SornexTest group disallows "/private/", so the rules arrived through the proxy.
        QVERIFY(!allowed(p, str(url("/private/proxied.html"))));
        // The proxy logs the absolute-form request for the shared server's robots.txt on its HTTP
        // port.
        QVERIFY(proxy.waitForLog(QStringLiteral("GET http://127.0.0.1:%1/robots.txt").arg(m_web.httpPort())));
    }

    // The robots.txt request starts the delay of its host like any other.
    void robotsCountsForLimits()
    {
        crawl::WorkerSettings s = settings();
        s.robots = true;
        // An hour's delay means a second slot on the same host cannot be granted during the test.
        s.delay = 3600;
        s.user_agent = QString::fromLatin1(agent);
        Politeness p(s);
        QVERIFY(allowed(p, str(url("/page.html"))));
        QVERIFY(!p.enter(str(url("/page.html")), at_once));
        // "localhost" is another host with its own delay, so its slot is free at once.
        QVERIFY(p.enter(str(url("/page.html", "localhost")), at_once));
    }

    // Four workers fetching from one host: never more than per_host requests in flight, judged by
    // the order of the events each records inside its slot.
    void perHostLimit_data()
    {
        QTest::addColumn<int>("perHost");
        QTest::newRow("one at a time") << 1;
        QTest::newRow("two at a time") << 2;
    }
    void perHostLimit()
    {
        QFETCH(int, perHost);
        crawl::WorkerSettings s = settings();
        s.per_host = perHost;
        Politeness p(s);
        QVERIFY(p.active());
        std::mutex mutex;
        // Appended under the mutex, and only while the slot is held. The lock at the end of the
        // body is destroyed before the slot, so -1 is recorded before the slot is given back.
        std::vector<int> events; // +1 a request begins, -1 it ends
        std::atomic<int> fetched{0};
        const std::string page = str(url("/page.html"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 4; ++i) {
            threads.emplace_back([&] {
                // Each thread has its own fetcher, and only the Politeness object is shared.
                sornex::net::WebFetcher fetcher;
                for (int round = 0; round < 5; ++round) {
                    const Politeness::Slot slot = p.enter(page, never);
                    {
                        const std::lock_guard<std::mutex> lock(mutex);
                        events.push_back(+1);
                    }
                    try {
                        // A thrown fetch error is swallowed here but still shows up as fetched
                        // falling short of 20.
                        if (fetcher.fetch(page, sornex::net::ProxyEntry()).body == "<p>page</p>")
                            ++fetched;
                    } catch (const std::exception&) {
                    }
                    const std::lock_guard<std::mutex> lock(mutex);
                    events.push_back(-1);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        // Four threads times five rounds gives 20 fetches and 40 events.
        QCOMPARE(fetched.load(), 20);
        QCOMPARE(int(events.size()), 40);
        // The running sum of events is the number of requests in flight. Its maximum must not
        // exceed perHost.
        int in_flight = 0, most = 0;
        for (int e : events) {
            in_flight += e;
            most = std::max(most, in_flight);
        }
        QVERIFY2(most <= perHost, qPrintable(QStringLiteral("%1 requests at once").arg(most)));
    }

    // The starts of consecutive requests to one host lie at least the delay apart. The slots'
    // own start times are compared, and each worker's clock reading inside its slot must not
    // come before the previous start plus the delay (scheduling can only make it later).
    void delaySpacing()
    {
        crawl::WorkerSettings s = settings();
        // A quarter-second delay, with three threads making two requests each, spans at least five
        // delays in all.
        s.delay = 0.25;
        Politeness p(s);
        std::mutex mutex;
        std::vector<std::pair<Clock::time_point, Clock::time_point>> starts; // the slot's, the worker's
        const std::string page = str(url("/page.html"));
        std::vector<std::thread> threads;
        for (int i = 0; i < 3; ++i) {
            threads.emplace_back([&] {
                for (int round = 0; round < 2; ++round) {
                    // The slot is held only until the end of the iteration. Only the delay, not a
                    // per-host limit, spaces the requests.
                    const Politeness::Slot slot = p.enter(page, never);
                    const Clock::time_point now = Clock::now();
                    const std::lock_guard<std::mutex> lock(mutex);
                    starts.emplace_back(slot.started(), now);
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        QCOMPARE(int(starts.size()), 6);
        // Pairs sort by the slot's start time first, putting the starts in the order the slots
        // were granted.
        std::sort(starts.begin(), starts.end());
        const auto delay = std::chrono::duration<double>(0.25);
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // The worker reads the clock after entering, so its reading cannot come before its
            // slot's start.
            QVERIFY(starts[i].second >= starts[i].first);
            if (i > 0) {
                QVERIFY(starts[i].first - starts[i - 1].first >= delay);
                QVERIFY(starts[i].second - starts[i - 1].first >= delay);
            }
        }
    }

    // A second request to a host waits, one to another host does not, and a stop request ends
    // the wait with an empty slot.
    void waitsAndStops_data()
    {
        QTest::addColumn<double>("delay");
        QTest::addColumn<int>("perHost");
        // With a delay and no per-host limit, and with a per-host limit of one and no delay, a
        // second request to the same host is held back by a different rule in each row.
        QTest::newRow("delay") << 3600.0 << 0;
        QTest::newRow("per host") << 0.0 << 1;
    }
    void waitsAndStops()
    {
        QFETCH(double, delay);
        QFETCH(int, perHost);
        crawl::WorkerSettings s = settings();
        s.delay = delay;
        s.per_host = perHost;
        Politeness p(s);
        const std::string a = str(url("/page.html"));
        const std::string b = str(url("/page.html", "localhost"));
        // This slot is kept until release() below, so later requests to host a are blocked.
        Politeness::Slot first = p.enter(a, never);
        QVERIFY(first);
        // With at_once, a blocked enter() returns an empty slot right away.
        QVERIFY(!p.enter(a, at_once));
        QVERIFY(p.enter(b, at_once));
        // Text that is not an address belongs to no host and is never held back.
        QVERIFY(p.enter("not an address", at_once));

        std::atomic<bool> stop{false};
        std::atomic<int> asked{0};
        // The deadline only ends a test that failed.
        const Clock::time_point deadline = Clock::now() + std::chrono::seconds(60);
        // The waiter's predicate counts its calls and stops either on request or at the deadline.
        std::future<bool> waiting = std::async(std::launch::async, [&] {
            return bool(p.enter(a, [&] {
                ++asked;
                return stop.load() || Clock::now() > deadline;
            }));
        });
        // Once the predicate has been asked, the waiter is really blocked, and the check below
        // shows it keeps waiting.
        QVERIFY(waitUntil([&] { return asked.load() > 0; }, 10000));
        QVERIFY(waiting.wait_for(std::chrono::milliseconds(100)) == std::future_status::timeout);
        stop = true;
        QVERIFY(waiting.wait_for(std::chrono::seconds(10)) == std::future_status::ready);
        // A stop ends the wait with an empty slot.
        QVERIFY(!waiting.get());

        // Giving the slot back frees it for the per-host limit, not for the delay.
        first.release();
        // In the "per host" row, the released slot lets the next request in. In the "delay" row,
        // the hour-long delay started by the first slot still holds it back.
        QCOMPARE(bool(p.enter(a, at_once)), perHost > 0);
    }

    void sameSiteLink_data()
    {
        QTest::addColumn<QString>("link");
        QTest::addColumn<QStringList>("sites");
        QTest::addColumn<bool>("followed");
        const QStringList example{QStringLiteral("example.com")};
        QTest::newRow("same host") << QStringLiteral("http://example.com/a") << example << true;
        QTest::newRow("subdomain") << QStringLiteral("https://www.shop.example.com/a") << example << true;
        // A site given as a full address contributes only its host. The scheme, path and query are
        // ignored.
        QTest::newRow("site as an address") << QStringLiteral("http://www.example.com/")
                                            << QStringList{QStringLiteral("https://example.com/start?x=1")} << true;
        // A site matches only at a label boundary: the host must equal the site or end in "." plus
        // the site.
        QTest::newRow("label boundary") << QStringLiteral("http://badexample.com/") << example << false;
        QTest::newRow("suffix elsewhere") << QStringLiteral("http://example.com.evil.net/") << example << false;
        // A parent of the site does not match the site.
        QTest::newRow("parent domain") << QStringLiteral("http://com/") << example << false;
        QTest::newRow("ports ignored") << QStringLiteral("http://example.com:8080/x")
                                       << QStringList{QStringLiteral("https://example.com:8443/")} << true;
        QTest::newRow("case") << QStringLiteral("HTTP://WWW.Example.COM/") << QStringList{QStringLiteral("Example.com")}
                              << true;
        // The IDN and ASCII-compatible spellings of a host are compared alike, in either
        // direction, as these two rows expect.
        QTest::newRow("idn link") << QStringLiteral("http://www.b\u00FCcher.example/x")
                                  << QStringList{QStringLiteral("xn--bcher-kva.example")} << true;
        QTest::newRow("idn site") << QStringLiteral("http://shop.xn--bcher-kva.example/")
                                  << QStringList{QStringLiteral("https://b\u00FCcher.example/")} << true;
        QTest::newRow("one of several") << QStringLiteral("http://example.org/")
                                        << QStringList{QStringLiteral("example.com"), QStringLiteral("example.org")}
                                        << true;
        QTest::newRow("ip address") << QStringLiteral("http://127.0.0.1:8080/")
                                    << QStringList{QStringLiteral("127.0.0.1")} << true;
        QTest::newRow("ip suffix") << QStringLiteral("http://10.0.0.1/") << QStringList{QStringLiteral("0.0.1")}
                                   << false;
        // An empty site list follows every link.
        QTest::newRow("no site") << QStringLiteral("http://anywhere.net/") << QStringList() << true;
        // A link that is not an http or https address is never followed.
        QTest::newRow("not a link") << QStringLiteral("mailto:a@example.com") << example << false;
    }
    void sameSiteLink()
    {
        QFETCH(QString, link);
        QFETCH(QStringList, sites);
        QFETCH(bool, followed);
        std::vector<std::string> list;
        for (const QString& site : sites)
            list.push_back(site.toStdString());
        // Sites are passed as std::string, the form same_site_link takes.
        QCOMPARE(crawl::same_site_link(link.toStdString(), list), followed);
    }
};

QTEST_GUILESS_MAIN(TestPoliteness)
#include "test_politeness.moc"
