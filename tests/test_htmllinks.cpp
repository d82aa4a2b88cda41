// The links of a page (sornex::html::find_links and page_links) compared with two independent
// references: tests/support/webmodel.py (Python's html.parser and urllib.parse), on a table of the
// forms that matter and on whole pages, those of tests/fixtures/htmllinks or, when the variable
// SORNEX_HTML_CORPUS names a folder, every *.html below it (a documentation set, a saved site);
// and tests/support/treelinks.py (html5lib's tree builder, Debian's python3-html5lib 1.1), on
// the table, those pages and the hostile pages of tests/fixtures/hostile.

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QtTest>

#include "support/testsupport.h"
#include "support/webmodel.h"
#include "utils/html/htmllinks.h"

namespace {

using namespace std::string_view_literals;

const char* const default_page = "http://Site.example/dir/page.html?x=1#frag";

struct Page
{
    const char* name;
    std::string_view html; // may hold a NUL
    int raw_links;         // how many find_links reports: a check of the model as much as of the scanner
    const char* page = default_page;
};

const Page pages[] = {
    {"relative forms",
     "<a href=\"a/b\">1</a><a href=\"../x\"></a><a href=\"?q=1\"></a><a href=\"#top\"></a><a href=\"./\"></a>"
     "<a href=\"/root\"></a><a href=\"//Other.example/x\"></a><a href=\"\"></a><a href>none</a><a>none</a>",
     9},
    {"base", "<head><base target=_top><base href=\"/base/dir/\"><base href=\"/second/\"></head><a href=\"x\"></a>", 1},
    {"base of another host", "<base href=\"HTTP://Other.EXAMPLE:80/b/\"><a href=\"../up\"><a href=\"//third/\">", 2},
    {"base of another scheme", "<base href=\"ftp://files.example/\"><a href=\"rel\"><a href=\"http://abs.example/\">",
     2},
    {"javascript: base", "<base href=\"javascript:void(0)\"><a href=\"rel\">", 1},
    {"base that does not resolve", "<base href=\"http://bad host/\"><a href=\"rel\">", 1},
    {"entities",
     "<a href=\"?a=1&amp;b=2&ampc=3&amp=4&lt&notit;&notin;&Abreve;\"><a href='&#x80;&#x81;&#0;&#xD800;&#1114112;"
     "&#13;&#10;x&#65&#x;&#;&;&'>",
     2},
    {"quoting and case",
     "<A HREF=unquoted/x.html>1</A><a href='single \"q\"'></a><a title=\">\" href = \"spaced > gt\"></a>"
     "<a href=first href=second HREF=third></a><a/href=slash><AREA SHAPE=rect HREF=area.html>",
     6},
    {"frames", "<frameset><frame src=f1.html><FRAME SRC='f2.html'></frameset><noframes><a href=nf></noframes>", 2},
    {"iframe content is text", "<iframe src=\"i.html\"><a href=\"inside\"></a></iframe><a href=\"after\">", 2},
    {"meta refresh", "<meta http-equiv=\"Refresh\" content=\"5; URL = 'next page.html'\"><a href=a>", 2},
    {"meta refresh forms",
     "<meta http-equiv=refresh content=\"x;url=bad\"><meta http-equiv=REFRESH content=\"0.5,u.html\">"
     "<meta http-equiv=refresh content=\"0;url=ignored\">",
     1},
    {"meta refresh without address",
     "<meta http-equiv=refresh content=\"30\"><meta http-equiv=refresh content=\"0;url=x\">", 0},
    {"schemes dropped",
     "<a href=\"javascript:go()\"><a href=\"mailto:a@b.example\"><a href=\"ftp://f.example/\"><a href=\"data:,x\">"
     "<a href=\"tel:+1\"><a href=\" JavaScript:x\"><a href=\"HTTPS://Secure.example:443/\">",
     7},
    {"hosts, ports and paths",
     "<a href=\"HTTP://WWW.Example.COM/Path/File.HTML\"><a href=\"http://h.example:80/\"><a "
     "href=\"https://h.example:8443\">"
     "<a href=\"http://[::1]:8080/v6\"><a href=\"http://b\xc3\xbc"
     "cher.example/\xc3\xa4 \xc3\xb6\"><a href=\"/a b/{c}|^\\\">",
     6},
    {"repeats dropped", "<a href=\"x\"><a href=\"./x\"><a href=\"x#f\"><a href=\"X\"><a href=\"x\">", 5},
    {"comments",
     "<!-- <a href=c1> --><!--><a href=real1><!---><a href=real2><!-- x --!><a href=real3><!-- -- > <a href=c2> -->"
     "<!-- <!-- <a href=c3> --><a href=real4>",
     4},
    {"scripts",
     "<script>document.write('<a href=\"s1\">')</script><script type=text/template><a href=s2></script >"
     "<script><!-- document.write(\"<script></script><a href=s3>\") --></script><a href=real1>"
     "<script><!--<a href=s4>--></script><a href=real2><script/><a href=s5></script><a href=real3>",
     3},
    {"raw text elements",
     "<style>a{}</style><a href=s1></style><title><a href=t1></title><textarea><a href=t2></textarea>"
     "<xmp><a href=x1></xmp><noembed><a href=n1></noembed><noscript><a href=markup></noscript><a href=end>",
     3},
    {"plaintext", "<a href=before><plaintext><a href=never></plaintext><a href=never2>", 1},
    {"other markup",
     "<!DOCTYPE html><?php echo '<a href=p1>' ?><![CDATA[ x ]]><a href=real1></ a href=b1><a href=real2>"
     "</a title='>'><a href=real3><svg><a href=svg.html></a></svg>",
     4},
    {"tag left open at the end", "<a href=ok><a href=\"never closed", 1},
    {"line breaks and NUL in values", "<a href=\"a\r\nb\rc\"><a href=\"x\0y\"><a\r\nhref=\r\nz>"sv, 3},
    {"template contents are inert",
     "<template><a href=t1><base href=/tb/><meta http-equiv=refresh content=\"0;url=t2\"></template>"
     "<a href=x></a><template><template></template><a href=t3></template>",
     1},
    {"srcdoc, and frames outside a frameset document",
     "<iframe srcdoc='<a href=d>' src=no.html></iframe><iframe src=yes.html></iframe><frameset><frame src=f1>"
     "</frameset><frame src=f2><a href=kept>",
     2},
    {"https page", "<a href=\"//cdn.example/lib\"><a href=\"other\">", 2, "https://Secure.example:443/p/q"},
    {"page with port", "<a href=\"/x\"><a href=\"http://Site.example:8080/y\">", 2, "http://site.example:8080/a/b"},
};

QString text(std::string_view s)
{
    return QString::fromUtf8(s.data(), int(s.size()));
}

QJsonObject foundAsJson(const sornex::html::FoundLinks& found)
{
    QJsonArray links;
    for (const sornex::html::RawLink& link : found.links)
        links.append(
            QJsonArray{QString::fromLatin1(sornex::html::kind_name(link.kind)), QString::fromStdString(link.value)});
    return QJsonObject{{"base", found.base ? QJsonValue(QString::fromStdString(*found.base)) : QJsonValue()},
                       {"links", links}};
}

QJsonArray linksAsJson(const std::vector<std::string>& links)
{
    QJsonArray out;
    for (const std::string& link : links)
        out.append(QString::fromStdString(link));
    return out;
}

// Runs tests/support/treelinks.py with arguments and input; its JSON answer, or failure set.
QJsonDocument askTreeBuilder(const QStringList& arguments, const QByteArray& input, QString* failure)
{
    QProcess python;
    python.setProcessChannelMode(QProcess::SeparateChannels);
    python.start(sornex_test::systemPython(),
                 QStringList{sornex_test::sourceDir() + QStringLiteral("/tests/support/treelinks.py")} + arguments);
    python.write(input);
    python.closeWriteChannel();
    if (!python.waitForFinished(300000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0) {
        *failure = QStringLiteral("treelinks.py did not run (python3-html5lib installed?): ") + python.errorString() +
                   QLatin1Char(' ') + QString::fromUtf8(python.readAllStandardError());
        return {};
    }
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(python.readAllStandardOutput(), &error);
    if (error.error != QJsonParseError::NoError)
        *failure = QStringLiteral("treelinks.py wrote no JSON: ") + error.errorString();
    return doc;
}

sornex::html::FoundLinks foundFromJson(const QJsonObject& o)
{
    sornex::html::FoundLinks found;
    if (o.value("base").isString())
        found.base = o.value("base").toString().toStdString();
    for (const QJsonValue& v : o.value("links").toArray()) {
        const QString kind = v.toArray().at(0).toString();
        sornex::html::LinkKind k = sornex::html::LinkKind::A;
        for (const sornex::html::LinkKind each :
             {sornex::html::LinkKind::A, sornex::html::LinkKind::Area, sornex::html::LinkKind::Frame,
              sornex::html::LinkKind::IFrame, sornex::html::LinkKind::Refresh}) {
            if (kind == QLatin1String(sornex::html::kind_name(each)))
                k = each;
        }
        found.links.push_back({k, v.toArray().at(1).toString().toStdString()});
    }
    return found;
}

// Where the scanner and the tree builder are known to differ, and why: the page (a row of the
// table or a path below a fixture folder) and the reason. Any other difference fails, and so does
// a listed one that is gone.
const std::pair<const char*, const char*> tree_differences[] = {
    {"hostile/cdata-foreign.html", "foreign content: a CDATA section of svg is read as a bogus comment to its first "
                                   "'>', which may leave a tag of its text as markup"},
    {"hostile/ignored-tags.html", "the tree builder ignores <a> inside <select>"},
};

} // namespace

class TestHtmlLinks : public QObject
{
    Q_OBJECT
private:
    QJsonArray m_expected; // per page: find_links, then page_links, as the model gives them

    // Compares every page below folder with the model; the relative path of the first that
    // differs, with what differs, or an empty string.
    static QString compareFolder(const QString& folder, int* count)
    {
        const QString site = QStringLiteral("http://corpus.example");
        QString failure;
        const QJsonObject model = sornex_test::webModelCorpus(folder, site, &failure);
        if (!failure.isEmpty())
            return failure;
        *count = 0;
        QDirIterator it(folder, {QStringLiteral("*.html")}, QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QString path = it.next();
            const QString rel = QDir(folder).relativeFilePath(path);
            QFile file(path);
            if (!file.open(QIODevice::ReadOnly))
                return rel + QStringLiteral(": cannot be read");
            const QByteArray bytes = file.readAll();
            const std::string_view html(bytes.constData(), std::size_t(bytes.size()));
            const QJsonObject want = model.value(rel).toObject();
            const QJsonObject found = foundAsJson(sornex::html::find_links(html));
            if (found.value("base") != want.value("base") || found.value("links") != want.value("links"))
                return rel + QStringLiteral(": links differ: ") + QJsonDocument(found).toJson() +
                       QStringLiteral(" model: ") + QJsonDocument(want).toJson();
            const QJsonArray resolved =
                linksAsJson(sornex::html::page_links(html, (site + QLatin1Char('/') + rel).toStdString()));
            if (resolved != want.value("resolved").toArray())
                return rel + QStringLiteral(": resolved links differ: ") + QJsonDocument(resolved).toJson() +
                       QStringLiteral(" model: ") + QJsonDocument(want.value("resolved").toArray()).toJson();
            ++*count;
        }
        return model.size() == *count ? QString() : QStringLiteral("the model read another number of pages");
    }

private slots:
    void initTestCase()
    {
        QJsonArray requests;
        for (const Page& p : pages) {
            requests.append(QJsonObject{{"op", "find_links"}, {"html", text(p.html)}});
            requests.append(QJsonObject{{"op", "page_links"}, {"html", text(p.html)}, {"page", text(p.page)}});
        }
        QString failure;
        m_expected = sornex_test::askWebModel(requests, &failure);
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(m_expected.size(), requests.size());
    }

    void links_data()
    {
        QTest::addColumn<int>("row");
        for (std::size_t i = 0; i < std::size(pages); ++i)
            QTest::newRow(pages[i].name) << int(i);
    }
    void links()
    {
        QFETCH(int, row);
        const Page& p = pages[row];
        const QJsonObject want = m_expected[2 * row].toObject();
        QCOMPARE(want.value("links").toArray().size(), p.raw_links);
        const sornex::html::FoundLinks found = sornex::html::find_links(p.html);
        QCOMPARE(foundAsJson(found), want);
        QCOMPARE(linksAsJson(sornex::html::page_links(p.html, p.page)), m_expected[2 * row + 1].toArray());
    }

    // Whole pages, link for link and address for address.
    void corpus()
    {
        const QString folder = qEnvironmentVariableIsSet("SORNEX_HTML_CORPUS")
                                   ? qEnvironmentVariable("SORNEX_HTML_CORPUS")
                                   : sornex_test::sourceDir() + QStringLiteral("/tests/fixtures/htmllinks");
        int count = 0;
        const QString differs = compareFolder(folder, &count);
        QVERIFY2(differs.isEmpty(), qPrintable(differs));
        QVERIFY2(count > 0, qPrintable(QStringLiteral("no pages under ") + folder));
        qInfo("%d pages of %s agree with the model", count, qPrintable(folder));
    }

    // Which links a page holds, as html5lib's tree builder builds it, resolved on both sides by
    // resolve_links: every difference is listed; those not known (tree_differences) fail.
    void treeBuilderReference()
    {
        QJsonArray texts;
        for (const Page& p : pages)
            texts.append(text(p.html));
        QString failure;
        const QJsonArray tableTrees =
            askTreeBuilder({QStringLiteral("batch")}, QJsonDocument(texts).toJson(QJsonDocument::Compact), &failure)
                .array();
        QVERIFY2(failure.isEmpty(), qPrintable(failure));
        QCOMPARE(tableTrees.size(), int(std::size(pages)));

        struct Case
        {
            QString name;
            QByteArray html;
            std::string page;
            QJsonObject tree;
        };
        std::vector<Case> cases;
        for (std::size_t i = 0; i < std::size(pages); ++i)
            cases.push_back({QString::fromLatin1(pages[i].name),
                             QByteArray(pages[i].html.data(), int(pages[i].html.size())), pages[i].page,
                             tableTrees[int(i)].toObject()});
        for (const QString& set : {QStringLiteral("hostile"), QStringLiteral("htmllinks")}) {
            const QString folder = sornex_test::sourceDir() + QStringLiteral("/tests/fixtures/") + set;
            const QJsonObject trees = askTreeBuilder({folder}, QByteArray(), &failure).object();
            QVERIFY2(failure.isEmpty(), qPrintable(failure));
            for (auto it = trees.begin(); it != trees.end(); ++it) {
                QFile file(folder + QLatin1Char('/') + it.key());
                QVERIFY(file.open(QIODevice::ReadOnly));
                cases.push_back({set + QLatin1Char('/') + it.key(), file.readAll(),
                                 "http://tree.example/dir/" + it.key().toStdString(), it.value().toObject()});
            }
        }
        QVERIFY(cases.size() > std::size(pages) + 20);

        QStringList unexpected;
        QSet<QString> differing;
        for (const Case& c : cases) {
            const std::string_view html(c.html.constData(), std::size_t(c.html.size()));
            const QJsonArray ours = linksAsJson(sornex::html::page_links(html, c.page));
            const QJsonArray theirs = linksAsJson(sornex::html::resolve_links(foundFromJson(c.tree), c.page));
            if (ours == theirs)
                continue;
            differing.insert(c.name);
            const auto known = std::find_if(std::begin(tree_differences), std::end(tree_differences),
                                            [&](const auto& d) { return c.name == QLatin1String(d.first); });
            const QString line = c.name + QStringLiteral(": ours ") +
                                 QString::fromUtf8(QJsonDocument(ours).toJson(QJsonDocument::Compact)) +
                                 QStringLiteral(", tree builder ") +
                                 QString::fromUtf8(QJsonDocument(theirs).toJson(QJsonDocument::Compact));
            qInfo("%s%s", qPrintable(line),
                  known == std::end(tree_differences) ? ""
                                                      : qPrintable(QStringLiteral(" (known: ") + known->second + ')'));
            if (known == std::end(tree_differences))
                unexpected.append(line);
        }
        for (const auto& d : tree_differences) {
            if (!differing.contains(QLatin1String(d.first)))
                unexpected.append(QLatin1String(d.first) + QStringLiteral(": listed as differing, but agrees"));
        }
        qInfo("%d pages compared with the tree builder, %d differ", int(cases.size()), int(differing.size()));
        QVERIFY2(unexpected.isEmpty(), qPrintable(unexpected.join(QLatin1Char('\n'))));
    }
};

QTEST_GUILESS_MAIN(TestHtmlLinks)
#include "test_htmllinks.moc"
