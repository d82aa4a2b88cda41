// The line-list rule and how the keyword box becomes the first queue entries.

#include <QtTest>

#include "crawl/seeding.h"
#include "crawl/windowstore.h"
#include "utils/text/jsonwriter.h"

class TestSeeding : public QObject
{
    Q_OBJECT
private slots:
    void lineList_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QStringList>("lines");
        QTest::newRow("plain") << "a\nb" << QStringList{"a", "b"};
        QTest::newRow("crlf and blanks") << " a \r\n\r\n  b\r" << QStringList{"a", "b"};
        QTest::newRow("quotes and spaces") << " \"new york\" " << QStringList{"new york"};
        QTest::newRow("tab stays") << "word\t" << QStringList{"word\t"};
        QTest::newRow("inner quote stays") << "a\"b" << QStringList{"a\"b"};
        QTest::newRow("only blanks") << " \n\"\"\n\r" << QStringList{};
        QTest::newRow("duplicates kept") << "k\nk" << QStringList{"k", "k"};
        QTest::newRow("empty") << "" << QStringList{};
    }
    void lineList()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, lines);
        QCOMPARE(crawl::line_list(text), lines);
    }

    void percentEncoding_data()
    {
        QTest::addColumn<QString>("keyword");
        QTest::addColumn<QString>("encoded");
        QTest::newRow("space") << "new york"
                               << "new%20york";
        QTest::newRow("plus") << "c++"
                              << "c%2B%2B";
        QTest::newRow("slash kept") << "a/b"
                                    << "a/b";
        QTest::newRow("unreserved kept") << "Az09_.-~"
                                         << "Az09_.-~";
        QTest::newRow("non-ascii") << QString::fromUtf8("Köln") << "K%C3%B6ln";
        QTest::newRow("tab") << "x\t"
                             << "x%09";
        QTest::newRow("reserved") << "a&b=c?d#e"
                                  << "a%26b%3Dc%3Fd%23e";
    }
    void percentEncoding()
    {
        QFETCH(QString, keyword);
        QFETCH(QString, encoded);
        QCOMPARE(crawl::percent_encode_keyword(keyword), encoded);
    }

    void seeds_data()
    {
        QTest::addColumn<QString>("keywords");
        QTest::addColumn<QString>("engines");
        QTest::addColumn<QString>("json");
        const QString two = QStringLiteral("https://a.test/search?q={keyword}\nhttps://b.test/find?k={keyword}&x=1");
        QTest::newRow("keyword with space, two templates")
            << "new york" << two
            << R"([{"url": "https://a.test/search?q=new%20york", "source_kwd": "new york", "depth": 1}, )"
               R"({"url": "https://b.test/find?k=new%20york&x=1", "source_kwd": "new york", "depth": 1}])";
        QTest::newRow("template in capitals is lower-cased, keyword keeps case")
            << "Big Apple"
            << "HTTPS://A.TEST/Search?Q={KEYWORD}"
            << R"([{"url": "https://a.test/search?q=Big%20Apple", "source_kwd": "Big Apple", "depth": 1}])";
        QTest::newRow("address line is its own seed, case kept")
            << "https://Example.test/Path" << two
            << R"([{"url": "https://Example.test/Path", "source_kwd": "", "depth": 1}])";
        QTest::newRow("quoted line, tab kept, twice")
            << " \"k1\" \nk2\t\nk1"
            << "https://a.test/?q={keyword}"
            << R"([{"url": "https://a.test/?q=k1", "source_kwd": "k1", "depth": 1}, )"
               R"({"url": "https://a.test/?q=k2%09", "source_kwd": "k2\t", "depth": 1}, )"
               R"({"url": "https://a.test/?q=k1", "source_kwd": "k1", "depth": 1}])";
        QTest::newRow("template without placeholder")
            << "x\ny"
            << "https://a.test/"
            << R"([{"url": "https://a.test/", "source_kwd": "x", "depth": 1}, )"
               R"({"url": "https://a.test/", "source_kwd": "y", "depth": 1}])";
        QTest::newRow("no templates: only address lines")
            << "kw\nhttp://a.test/"
            << ""
            << R"([{"url": "http://a.test/", "source_kwd": "", "depth": 1}])";
        QTest::newRow("empty box") << " \n\n" << two << "[]";
        QTest::newRow("plus, slash and non-ascii")
            << QString::fromUtf8("a+b/ü") << "https://a.test/?q={keyword}"
            << R"([{"url": "https://a.test/?q=a%2Bb/%C3%BC", "source_kwd": "a+b/\u00fc", "depth": 1}])";
    }
    void seeds()
    {
        QFETCH(QString, keywords);
        QFETCH(QString, engines);
        QFETCH(QString, json);
        // The entries as the window's store writes them.
        rapidjson::Document stored(rapidjson::kArrayType);
        for (const crawl::QueueEntry& e : crawl::make_seeds(keywords, engines))
            stored.PushBack(crawl::queue_record(e.url, e.source_kwd, e.depth, stored.GetAllocator()),
                            stored.GetAllocator());
        QCOMPARE(QString::fromStdString(sornex::text::json::dumps(stored)), json);
    }
};

QTEST_GUILESS_MAIN(TestSeeding)
#include "test_seeding.moc"
