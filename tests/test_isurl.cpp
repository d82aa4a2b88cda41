// The typed-address test that tells web addresses apart from keywords.

#include <QtTest>

#include "crawl/isurl.h"

class TestIsurl : public QObject
{
    Q_OBJECT
private slots:
    void isUrl_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("expected");
        QTest::newRow("http domain") << "http://example.com" << true;
        QTest::newRow("https domain slash") << "https://www.example.com/" << true;
        QTest::newRow("path and query") << "https://example.com/a/b?c=d&e=f" << true;
        QTest::newRow("query without path") << "http://example.com?x=1" << true;
        QTest::newRow("ftp") << "ftp://files.example.org/pub" << true;
        QTest::newRow("ftps") << "ftps://files.example.org" << true;
        QTest::newRow("capitals everywhere") << "HTTPS://WWW.EXAMPLE.COM/PATH" << true;
        QTest::newRow("bare domain is a keyword") << "example.com" << false;
        QTest::newRow("keyword") << "data harvesting" << false;
        QTest::newRow("other scheme") << "gopher://example.com" << false;
        QTest::newRow("mail link") << "mailto:someone@example.com" << false;
        QTest::newRow("numbers above 255") << "http://999.888.777.666/" << true;
        QTest::newRow("four numbers") << "http://127.0.0.1:8080/x" << true;
        QTest::newRow("three numbers") << "http://1.2.3/" << false; // last label too short
        QTest::newRow("single word host") << "http://intranet/" << false;
        QTest::newRow("localhost") << "http://localhost/" << true;
        QTest::newRow("localhost capitals") << "http://LocalHost:3000" << true;
        QTest::newRow("port and path") << "http://example.com:8080/path/to" << true;
        QTest::newRow("space in path") << "http://example.com/a b" << false;
        QTest::newRow("hash after host") << "http://example.com#top" << false;
        QTest::newRow("hash after slash") << "http://example.com/#top" << true;
        QTest::newRow("final line feed") << "http://example.com/\n" << true;
        QTest::newRow("two line feeds") << "http://example.com/\n\n" << false;
        QTest::newRow("final space") << "http://example.com/ " << false;
        QTest::newRow("label with hyphen inside") << "http://my-site.example.com" << true;
        QTest::newRow("label starting with hyphen") << "http://-bad.example.com" << false;
        QTest::newRow("long tld letters") << "http://example.museum" << true;
        QTest::newRow("tld of digits and hyphens") << "http://example.x-1" << true;
        QTest::newRow("trailing dot") << "http://example.com./" << true;
        QTest::newRow("label of 64") << QStringLiteral("http://%1.com").arg(QString(64, QLatin1Char('a'))) << false;
        QTest::newRow("label of 63") << QStringLiteral("http://%1.com").arg(QString(63, QLatin1Char('a'))) << true;
        QTest::newRow("empty") << "" << false;
        QTest::newRow("leading space") << " http://example.com" << false;
        QTest::newRow("unicode digits in address") << "http://\u0661.\u0662.\u0663.\u0664/" << true;
    }
    void isUrl()
    {
        QFETCH(QString, text);
        QFETCH(bool, expected);
        QCOMPARE(crawl::is_url(text.toStdString()), expected);
    }
};

QTEST_GUILESS_MAIN(TestIsurl)
#include "test_isurl.moc"
