// Reading the help documents feed: which items are taken, how their title and link are read, and
// which documents make the whole reading fail.

#include <QtTest>

#include "app/docfeed.h"
#include "utils/base/trace.h"

// Registers the list type with Qt's meta-type system so QTest::addColumn can hold expected results
// of type QList<DocLink>.
Q_DECLARE_METATYPE(QList<DocLink>)

namespace {

QString item(int n)
{
    return QStringLiteral("<item><title>Doc %1</title><link>https://site.test/doc/%1/</link></item>").arg(n);
}

// The range is inclusive at both ends; from greater than to yields an empty string, e.g. items(5,
// 4) adds nothing.
QString items(int from, int to)
{
    QString out;
    for (int n = from; n <= to; ++n)
        out += item(n);
    return out;
}

// The root has no namespace, and the channels are pasted in unchanged, so several channels can sit
// side by side as root children.
QString rss(const QString& channels)
{
    return QStringLiteral("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\">") + channels +
           QStringLiteral("</rss>");
}

// The channel has its own title and link, yet the expected lists never contain "Help", so only
// item elements yield entries.
QString channel(const QString& content)
{
    return QStringLiteral("<channel><title>Help</title><link>https://site.test/</link>") + content +
           QStringLiteral("</channel>");
}

// Mirrors items(), so docs(1, 7) is exactly what the first seven generated items should produce.
QList<DocLink> docs(int from, int to)
{
    QList<DocLink> out;
    for (int n = from; n <= to; ++n)
        out.append({QStringLiteral("Doc %1").arg(n), QStringLiteral("https://site.test/doc/%1/").arg(n)});
    return out;
}

QList<DocLink> one(const QString& title, const QString& link)
{
    return {DocLink{title, link}};
}

} // namespace

class TestDocfeed : public QObject
{
    Q_OBJECT
private slots:
    void selection_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::addColumn<QList<DocLink>>("expected");

        // Each row pairs a feed with the exact entries expected back, in order.
        QTest::newRow("three items") << rss(channel(items(1, 3))) << docs(1, 3);
        // Reading stops after seven items; items 8 to 10 are dropped.
        QTest::newRow("ten items give the first seven") << rss(channel(items(1, 10))) << docs(1, 7);
        // The limit is counted over the whole document, not per channel: four items from the first
        // channel plus three from the second make seven, so items 5 to 7 are read and item 8 is
        // not.
        QTest::newRow("seven counted across channels")
            << rss(channel(items(1, 4)) + channel(items(5, 8))) << docs(1, 7);
        QTest::newRow("no channel") << rss(QString()) << QList<DocLink>();
        QTest::newRow("channel without items") << rss(channel(QString())) << QList<DocLink>();
        QTest::newRow("root of any name")
            << QStringLiteral("<feed>") + channel(items(1, 2)) + QStringLiteral("</feed>") << docs(1, 2);
        QTest::newRow("channel deeper than the root's child")
            << rss(QStringLiteral("<wrap>") + channel(items(1, 2)) + QStringLiteral("</wrap>")) << QList<DocLink>();
        QTest::newRow("item deeper than the channel's child")
            << rss(channel(QStringLiteral("<group>") + items(1, 2) + QStringLiteral("</group>"))) << QList<DocLink>();
        QTest::newRow("root itself named channel")
            << QStringLiteral("<channel>") + items(1, 2) + QStringLiteral("</channel>") << QList<DocLink>();
        // <Channel> and <Item> do not match, so the only entry comes from item(3) in the correctly
        // named channel.
        QTest::newRow("names are case-sensitive")
            << rss(QStringLiteral("<Channel>") + items(1, 2) + QStringLiteral("</Channel>") +
                   channel(QStringLiteral("<Item><title>x</title><link>y</link></Item>") + item(3)))
            << docs(3, 3);
        // A default namespace on the root also applies to the unprefixed channel below it, so that
        // channel no longer matches and nothing is read.
        QTest::newRow("default namespace on the root") << QStringLiteral("<rss xmlns=\"http://purl.org/rss/1.0/\">") +
                                                              channel(items(1, 3)) + QStringLiteral("</rss>")
                                                       << QList<DocLink>();
        QTest::newRow("prefixed channel")
            << QStringLiteral("<rss xmlns:r=\"urn:r\"><r:channel>") + items(1, 2) + QStringLiteral("</r:channel></rss>")
            << QList<DocLink>();
        // The root's name and namespace are not checked; only its unqualified channel children
        // count.
        QTest::newRow("namespaced root, plain channel")
            << QStringLiteral("<r:rss xmlns:r=\"urn:r\">") + channel(items(1, 2)) + QStringLiteral("</r:rss>")
            << docs(1, 2);
        QTest::newRow("namespaced title is not the title")
            << rss(channel(QStringLiteral("<item xmlns:m=\"urn:m\"><m:title>no</m:title><title>yes</title>"
                                          "<link>l</link></item>")))
            << one(QStringLiteral("yes"), QStringLiteral("l"));
        // Element order inside the item does not matter; the first title and the first link are
        // each taken, here "t1" and "a".
        QTest::newRow("first title and link win")
            << rss(channel(QStringLiteral("<item><link>a</link><title>t1</title><title>t2</title><link>b</link>"
                                          "</item>")))
            << one(QStringLiteral("t1"), QStringLiteral("a"));
        QTest::newRow("entities resolved")
            << rss(channel(QStringLiteral("<item><title>R&amp;D &lt;b&gt; &#233;&#x263A;</title>"
                                          "<link>https://s.test/?a=1&amp;b=2</link></item>")))
            << one(QStringLiteral("R&D <b> \u00e9\u263a"), QStringLiteral("https://s.test/?a=1&b=2"));
        QTest::newRow("nothing trimmed")
            << rss(channel(QStringLiteral("<item><title>  spaced\n title </title><link> https://s.test/ </link>"
                                          "</item>")))
            << one(QStringLiteral("  spaced\n title "), QStringLiteral(" https://s.test/ "));
        // Only the text before the title's first child element is kept, so "inside" and "after"
        // are lost.
        QTest::newRow("text up to the first child element")
            << rss(channel(QStringLiteral("<item><title>before<b>inside</b>after</title><link>l</link></item>")))
            << one(QStringLiteral("before"), QStringLiteral("l"));
        // The comment adds nothing, and CDATA content is kept verbatim, markup and a bare
        // ampersand included.
        QTest::newRow("CDATA and comments")
            << rss(channel(QStringLiteral("<item><title>a<!-- c --><![CDATA[<b>&x</b>]]>z</title><link>l</link>"
                                          "</item>")))
            << one(QStringLiteral("a<b>&x</b>z"), QStringLiteral("l"));
        QTest::newRow("empty title and link")
            << rss(channel(QStringLiteral("<item><title/><link></link></item>"))) << one(QString(), QString());
        QTest::newRow("non-ASCII text") << rss(channel(QStringLiteral("<item><title>Anleitung f\u00fcr \u65e5\u672c"
                                                                      "</title><link>l</link></item>")))
                                        << one(QStringLiteral("Anleitung f\u00fcr \u65e5\u672c"), QStringLiteral("l"));
        // A broken item after the seventh is never examined, so this row succeeds, unlike the
        // "item without link" failure.
        QTest::newRow("eighth item lacking its link is not read")
            << rss(channel(items(1, 7) + QStringLiteral("<item><title>8</title></item>"))) << docs(1, 7);
    }
    // The sizes are compared first, so the loop indexes only within both lists.
    void selection()
    {
        QFETCH(QString, xml);
        QFETCH(QList<DocLink>, expected);
        const QList<DocLink> got = docfeed::select_documents(xml);
        // A size mismatch ends the row here before any entry is compared.
        QCOMPARE(got.size(), expected.size());
        for (int i = 0; i < got.size(); ++i) {
            QCOMPARE(got[i].title, expected[i].title);
            QCOMPARE(got[i].link, expected[i].link);
        }
    }

    void failures_data()
    {
        QTest::addColumn<QString>("xml");
        QTest::newRow("empty text") << QString();
        QTest::newRow("not XML") << QStringLiteral("not a feed");
        QTest::newRow("unclosed element") << QStringLiteral("<rss><channel>") + items(1, 2);
        // The mismatched closing tag comes after the seventh item, yet reading still fails, so the
        // whole document must be well formed even though later items are not read.
        QTest::newRow("malformed after the seventh item")
            << QStringLiteral("<rss>") + channel(items(1, 8)) + QStringLiteral("</wrong>");
        // XML predefines only five named entities, and no DTD declares &nbsp;, so the reference
        // cannot be resolved.
        QTest::newRow("unknown entity") << rss(
            channel(QStringLiteral("<item><title>&nbsp;</title><link>l</link></item>")));
        QTest::newRow("unbound prefix") << rss(channel(QStringLiteral("<x:item/>")));
        // A missing link within the first seven items fails the whole document instead of skipping
        // that item.
        QTest::newRow("item without link")
            << rss(channel(items(1, 3) + QStringLiteral("<item><title>t</title></item>") + items(5, 7)));
        QTest::newRow("item without title") << rss(channel(QStringLiteral("<item><link>l</link></item>")));
        QTest::newRow("link only below a child")
            << rss(channel(QStringLiteral("<item><title>t</title><x><link>l</link></x></item>")));
        QTest::newRow("namespaced link only")
            << rss(channel(QStringLiteral("<item xmlns:a=\"urn:a\"><title>t</title><a:link>l</a:link></item>")));
        QTest::newRow("second channel's item without link")
            << rss(channel(items(1, 2)) + channel(QStringLiteral("<item><title>t</title></item>")));
    }
    void failures()
    {
        QFETCH(QString, xml);
        // Each row must throw sornex::Error specifically; a different exception type or a normal
        // return fails the row.
        QVERIFY_EXCEPTION_THROWN(docfeed::select_documents(xml), sornex::Error);
    }

    // Checks that the error message names the offending item by its 1-based position.
    void failureSaysWhy()
    {
        try {
            docfeed::select_documents(rss(channel(items(1, 2) + QStringLiteral("<item><title>t</title></item>"))));
            QFAIL("no failure");
        } catch (const sornex::Error& e) {
            // The link-less item comes after two good ones, so it is item 3; e.what() is also
            // passed as the failure text to show the actual message.
            QVERIFY2(QByteArray(e.what()).contains("item 3 has no link"), e.what());
        }
    }
};

// Runs without a GUI application, since the tests only parse text.
QTEST_GUILESS_MAIN(TestDocfeed)
#include "test_docfeed.moc"
