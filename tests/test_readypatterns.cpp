// The ready patterns (crawl/readypatterns) on texts of the kind real pages hold: the findings that
// the program's own extraction (sornex::extract::find_findings) takes with each pattern, against grep -P
// run on the same text as the reference; the cases that the reference cannot decide (what a
// finding should be) typed by hand; the table that the window's buttons and the harvester read; and
// the rule that a stored pattern is never rewritten.

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "crawl/defaults.h"
#include "crawl/matchfuncs.h"
#include "crawl/readypatterns.h"
#include "crawl/seeding.h"
#include "crawl/tasksettings.h"
#include "crawl/windowsettings.h"
#include "utils/base/trace.h"
#include "utils/extract/regexpattern.h"
#include "utils/extract/urlextract.h"

using crawl::ReadyPattern;

namespace {

const ReadyPattern::Id kPatterns[] = {ReadyPattern::Email, ReadyPattern::Phone, ReadyPattern::Zip};

QStringList programFindings(ReadyPattern::Id id, const QString& text)
{
    const sornex::extract::RegexPattern pattern(crawl::ready_pattern(id).pattern.toStdString());
    const QByteArray bytes = text.toUtf8();
    QStringList out;
    for (const std::string& f :
         sornex::extract::find_findings(std::string_view(bytes.constData(), bytes.size()), pattern))
        out << QString::fromStdString(f);
    return out;
}

// grep -o with the pattern as a PCRE in a UTF-8 locale: every match, one a line, in text order;
// repeats dropped as the program drops them. ok is false when grep fails (status 2).
QStringList grepFindings(const QStringList& options, const QString& pattern, const QString& text, bool* ok)
{
    QProcess grep;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    grep.setProcessEnvironment(env);
    grep.start(QStringLiteral("grep"), options + QStringList{QStringLiteral("--"), pattern});
    *ok = grep.waitForStarted(10000);
    grep.write(text.toUtf8());
    grep.closeWriteChannel();
    *ok = *ok && grep.waitForFinished(10000) && grep.exitStatus() == QProcess::NormalExit && grep.exitCode() < 2;
    QStringList out;
    for (const QString& line : QString::fromUtf8(grep.readAllStandardOutput()).split(QLatin1Char('\n'))) {
        if (!line.isEmpty() && !out.contains(line))
            out << line;
    }
    return out;
}

} // namespace

class TestReadyPatterns : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase()
    {
        // Reads of a store without the key trace; they are expected here.
        sornex::set_trace_sink([](std::string_view) {});
    }

    // The table that the window's buttons, the harvester's --pattern names and its help read.
    void table()
    {
        const auto& table = crawl::ready_patterns();
        QCOMPARE(table[ReadyPattern::Email].name, QStringLiteral("email"));
        QCOMPARE(table[ReadyPattern::Email].label, QStringLiteral("Email"));
        QCOMPARE(table[ReadyPattern::Phone].name, QStringLiteral("phone"));
        QCOMPARE(table[ReadyPattern::Phone].label, QStringLiteral("Phone"));
        QCOMPARE(table[ReadyPattern::Zip].name, QStringLiteral("zip"));
        QCOMPARE(table[ReadyPattern::Zip].label, QStringLiteral("Zip Code"));
        QCOMPARE(table[ReadyPattern::Custom].name, QStringLiteral("custom"));
        QCOMPARE(table[ReadyPattern::Custom].label, QStringLiteral("Custom"));
        QVERIFY(table[ReadyPattern::Custom].pattern.isEmpty());
        for (ReadyPattern::Id id : kPatterns) {
            const ReadyPattern& p = table[id];
            QVERIFY2(!p.pattern.isEmpty() && !p.finds.isEmpty(), qPrintable(p.name));
            const sornex::extract::RegexPattern compiled(p.pattern.toStdString());
            // One finding is the whole match: no capturing group picks a part of it.
            QCOMPARE(compiled.capture_count(), 0u);
            QCOMPARE(crawl::named_ready_pattern(p.name), &p);
        }
        // Custom has no text to give: as a --pattern it is a regular expression like any other.
        QVERIFY(!crawl::named_ready_pattern(QStringLiteral("custom")));
        QVERIFY(!crawl::named_ready_pattern(QStringLiteral("Email")));
        // The old names and the default of the stored pattern are the table's texts.
        QCOMPARE(crawl::default_email_regex, table[ReadyPattern::Email].pattern);
        QCOMPARE(crawl::default_phone_regex, table[ReadyPattern::Phone].pattern);
        QCOMPARE(crawl::default_zipcode_regex, table[ReadyPattern::Zip].pattern);
        QCOMPARE(crawl::default_custom_regex, QString());
    }

    // A pattern that a user stored (an earlier ready text included) is read back unchanged; only a
    // store without one gets the new e-mail pattern.
    void storedPatternKept()
    {
        QTemporaryDir dir;
        const std::string store = dir.filePath(QStringLiteral("mydata")).toStdString();
        QCOMPARE(crawl::WindowSettings(store).regularexpression(), crawl::ready_pattern(ReadyPattern::Email).pattern);
        const QString earlier = QStringLiteral("[a-z0-9\\.\\-+_]+@[a-z0-9\\.\\-+_]+\\.[a-z]+");
        crawl::WindowSettings(store).set_regularexpression(earlier);
        QCOMPARE(crawl::WindowSettings(store).regularexpression(), earlier);
    }

    // Every pattern on every text: the program's findings are grep's matches (the program trims
    // spaces and line ends from a finding and drops repeats; no ready pattern can match either at
    // its ends, nor across a line feed, so only the repeats matter). The e-mail pattern ignores
    // letter case by itself: grep -i finds nothing more.
    void agreesWithGrep_data()
    {
        QTest::addColumn<QString>("text");
        auto row = [](const char* name, const char* text) { QTest::newRow(name) << QString::fromUtf8(text); };
        row("contact sentence", "Questions? Write to Mary@acme.org or John.Smith@Example.com. Sales: "
                                "INFO@COMPANY.COM, or call (617) 555-0142 (ask for Mary).\n");
        row("html footer", "<footer><p>&copy; 2024 Acme Corp, 100 Summer St, Boston, MA 02110-1234</p>\n"
                           "<a href=\"mailto:help@acme.org?subject=Hi\">help@acme.org</a> | Tel. 617.555.0199 | "
                           "Fax 617-555-0100 | Toll free 1-800-555-0199</footer>\n");
        row("images and scripts", "<img src=\"/img/logo@2x.png\" srcset=\"/img/logo@3x.png 3x\" alt=\"\">\n"
                                  "<script>var to = 'user@host.example'; // a.b-c+d@sub.domain.co.uk</script>\n"
                                  "<!--webmaster@acme.org--> <p>Write to...sales@shop.example.com.</p>\n");
        row("table of numbers", "<table><tr><td>2021</td><td>12345</td><td>1234567</td><td>98765.43</td></tr>\n"
                                "<tr><td>6175550142</td><td>617 555 0142</td><td>555-0142</td><td>02134</td></tr>\n"
                                "<tr><td>1 234 5678</td><td>12 345 6789</td><td>3.14159</td></tr></table>\n");
        row("international numbers", "London +44 20 7946 0958, Manchester +44 161 496 0000, Berlin +49 30 901820, "
                                     "Munich +49 89 123 4567,\nParis +33 1 23 45 67 89, Tokyo +81 3-1234-5678, "
                                     "New York +1 212-555-0175, Boston +1 (617) 555-0142\n");
        row("order numbers", "Order 20231231123456 shipped 2023-12-31 10:42; invoice INV-000123456;\n"
                             "tracking 1Z999AA10123456784, ref 555-01423, part 617-555-0142-99, time 1700000000\n");
        row("zip codes", "Boston, MA 02118-1234. Cambridge, MA 02139; New York, NY 10001\n"
                         "Not ZIP codes: 02118-12345, 12345.67, A12345, 12345th, 1.12345, $12345 02118,02119\n");
        row("json", "{\"email\":\"Jane.Doe@Example.org\",\"phone\":\"(212) 555-0123\",\"zip\":\"10001\","
                    "\"alt\":[\"jd@example.org\",\"Jane.Doe@Example.org\"]}");
        row("other scripts", "Caf\u00e9 Cr\u00e8me: j\u00fcrgen@example.de, jos\u00e9.garcia@example.es, "
                             "\u6771\u4eac tokyo@example.jp, Stra\u00dfe 12345, \u00e912345, "
                             "\u0661\u0662\u0663 555-0142 \u0664\u0665\u0666\u0667\u0668\n");
        row("at the very start", "02118 is Boston's; mary@acme.org wrote it");
        row("line ends", "mary@acme.org\r\n(617) 555-0142\r\n02118\r\n555-0199\n");
    }
    void agreesWithGrep()
    {
        QFETCH(QString, text);
        for (ReadyPattern::Id id : kPatterns) {
            const ReadyPattern& p = crawl::ready_pattern(id);
            bool ok = false;
            const QStringList reference = grepFindings({QStringLiteral("-oP")}, p.pattern, text, &ok);
            QVERIFY2(ok, qPrintable(p.name));
            QCOMPARE(programFindings(id, text), reference);
            if (id == ReadyPattern::Email) {
                QCOMPARE(grepFindings({QStringLiteral("-oiP")}, p.pattern, text, &ok), reference);
                QVERIFY(ok);
            }
        }
    }

    // What each pattern should take, where only the purpose decides.
    void byHand_data()
    {
        QTest::addColumn<int>("pattern");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("expected");
        const int email = ReadyPattern::Email;
        const int phone = ReadyPattern::Phone;
        const int zip = ReadyPattern::Zip;
        auto row = [](const char* name, int pattern, const char* text, const QStringList& expected) {
            QTest::newRow(name) << pattern << QString::fromUtf8(text) << expected;
        };
        // E-mail: whole addresses in any letter case, never a part of one.
        row("email capital first", email, "Mary@acme.org", {"Mary@acme.org"});
        row("email any case", email, "John.Smith@Example.com, INFO@COMPANY.COM",
            {"John.Smith@Example.com", "INFO@COMPANY.COM"});
        row("email before a full stop", email, "Write to mary@acme.org.", {"mary@acme.org"});
        row("email in a mailto link", email, "<a href=\"mailto:Sales@Shop.Example.COM?subject=Offer\">",
            {"Sales@Shop.Example.COM"});
        row("email in parentheses", email, "(john.smith@example.com)", {"john.smith@example.com"});
        row("email in a comment", email, "<!--mary@acme.org-->", {"mary@acme.org"});
        row("email after an ellipsis", email, "Write to...mary@acme.org", {"mary@acme.org"});
        row("email after a word of another script", email, "j\u00fcrgen@example.de jos\u00e9.garcia@example.es", {});
        row("email name goes on", email, "mary@acme.com1 mary@acme.org-x mary@acme.org_old", {});
        row("email one-letter ending", email, "a@b.c", {});
        row("email file name", email, "logo@2x.png", {"logo@2x.png"});
        // Phone: US numbers as people write them, never digits out of a longer number.
        row("phone US forms", phone, "(617) 555-0142, 617.555.0199, 617-555-0142, 617 555 0142, 555-0142",
            {"(617) 555-0142", "617.555.0199", "617-555-0142", "617 555 0142", "555-0142"});
        row("phone no space after the area code", phone, "(617)555-0142", {"(617)555-0142"});
        row("phone with the country code", phone, "+1 617-555-0142 or 1-800-555-0199",
            {"+1 617-555-0142", "1-800-555-0199"});
        row("phone London", phone, "+44 20 7946 0958", {});
        row("phone Manchester", phone, "+44 161 496 0000", {});
        row("phone order number", phone, "20231231123456", {});
        row("phone ZIP+4", phone, "02118-1234", {});
        row("phone bare runs", phone, "6175550142 5550142", {});
        row("phone longer numbers", phone, "555-01423 617-555-0142-99", {});
        row("phone then a number", phone, "Call 555-0142 24 hours a day.", {"555-0142"});
        row("phone two with a space between", phone, "555-0100 555-0199", {"555-0100"});
        // ZIP codes, also at the very start of the text.
        row("zip at the start", zip, "02118 is Boston's", {"02118"});
        row("zip plus four", zip, "Boston, MA 02118-1234.", {"02118-1234"});
        row("zip list", zip, "02118,02119", {"02118", "02119"});
        row("zip order number", zip, "20231231123456", {});
        row("zip inside numbers and words", zip, "12345.67 A12345 12345th 02118-12345 1.12345", {});
        row("zip London", zip, "+44 20 7946 0958", {});
    }
    void byHand()
    {
        QFETCH(int, pattern);
        QFETCH(QString, text);
        QFETCH(QStringList, expected);
        QCOMPARE(programFindings(ReadyPattern::Id(pattern), text), expected);
    }

    // File names in the form of an address are left to the default black list, as before.
    void fileNamesDroppedByBlackList()
    {
        std::vector<std::string> blacklist;
        for (const QString& entry : crawl::line_list(crawl::default_blacklist))
            blacklist.push_back(entry.toStdString());
        const QStringList found =
            programFindings(ReadyPattern::Email, QStringLiteral("<img src=\"logo@2x.png\"> <a>Logo@2X.JPG</a> "
                                                                "mary@acme.org"));
        QCOMPARE(found, QStringList({"logo@2x.png", "Logo@2X.JPG", "mary@acme.org"}));
        QVERIFY(crawl::match_string_inlist("logo@2x.png", blacklist));
        QVERIFY(crawl::match_string_inlist("Logo@2X.JPG", blacklist));
        QVERIFY(!crawl::match_string_inlist("mary@acme.org", blacklist));
    }
};

QTEST_GUILESS_MAIN(TestReadyPatterns)
#include "test_readypatterns.moc"
