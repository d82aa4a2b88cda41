// Encodings of web pages: the label table against an independent copy (python3-webencodings), the
// order in which a page's encoding is chosen (byte-order mark, Content-Type, meta prescan, UTF-8),
// the prescan's rules, and decoding against Python's codecs wherever Python and the Encoding
// Standard agree on the bytes; where they do not, the difference is spelled out with the
// standard's answer.

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include "support/capture.h"
#include "utils/text/charset.h"

using namespace sornex::text;
using namespace sornex_test;

namespace {

std::string s(const QByteArray& b)
{
    return std::string(b.constData(), std::size_t(b.size()));
}

QByteArray q(const std::string& t)
{
    return QByteArray(t.data(), int(t.size()));
}

QString nameOf(const std::optional<Encoding>& e)
{
    return e ? QString::fromLatin1(encoding_name(*e).data(), int(encoding_name(*e).size())) : QString();
}

const char* sourceName(EncodingSource source)
{
    switch (source) {
    case EncodingSource::ByteOrderMark:
        return "bom";
    case EncodingSource::ContentType:
        return "header";
    case EncodingSource::MetaPrescan:
        return "meta";
    case EncodingSource::Default:
        return "default";
    }
    return "";
}

// Python's answers for a list of requests; each request is a JSON object, each answer a string.
QJsonArray askPython(const QString& code, const QJsonArray& requests)
{
    bool ok = false;
    const QByteArray out = runPython(code, QJsonDocument(requests).toJson(QJsonDocument::Compact), &ok);
    if (!ok)
        qWarning("%s", out.constData());
    return QJsonDocument::fromJson(out).array();
}

// Labels the reference copy does not know yet, or maps as the standard did when it was made.
const QMap<QString, QString> newer_labels = {
    {QStringLiteral("unicode11utf8"), QStringLiteral("UTF-8")},
    {QStringLiteral("unicode20utf8"), QStringLiteral("UTF-8")},
    {QStringLiteral("x-unicode20utf8"), QStringLiteral("UTF-8")},
    {QStringLiteral("unicodefffe"), QStringLiteral("UTF-16BE")},
    {QStringLiteral("csunicode"), QStringLiteral("UTF-16LE")},
    {QStringLiteral("iso-10646-ucs-2"), QStringLiteral("UTF-16LE")},
    {QStringLiteral("ucs-2"), QStringLiteral("UTF-16LE")},
    {QStringLiteral("unicode"), QStringLiteral("UTF-16LE")},
    {QStringLiteral("unicodefeff"), QStringLiteral("UTF-16LE")},
    {QStringLiteral("ms932"), QStringLiteral("Shift_JIS")},
    {QStringLiteral("koi8-ru"), QStringLiteral("KOI8-U")},
    {QStringLiteral("iso-2022-cn"), QStringLiteral("replacement")},
    {QStringLiteral("iso-2022-cn-ext"), QStringLiteral("replacement")},
    {QStringLiteral("replacement"), QStringLiteral("replacement")},
    // HZ and ISO-2022-KR had decoders of their own when the copy was made; browsers dropped them.
    {QStringLiteral("hz-gb-2312"), QStringLiteral("replacement")},
    {QStringLiteral("iso-2022-kr"), QStringLiteral("replacement")},
    {QStringLiteral("csiso2022kr"), QStringLiteral("replacement")},
};

} // namespace

class TestCharset : public QObject
{
    Q_OBJECT
private slots:
    void labels_data()
    {
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QString>("expected");
        auto row = [](const char* label, const char* expected) {
            QTest::newRow(label) << QByteArray(label) << QString::fromLatin1(expected);
        };
        row("utf-8", "UTF-8");
        QTest::newRow("white space around") << QByteArray(" \t\nUTF8\f\r ") << QStringLiteral("UTF-8");
        row("iso-8859-1", "windows-1252");
        row("Latin1", "windows-1252");
        row("US-ASCII", "windows-1252");
        row("iso-8859-9", "windows-1254");
        row("tis-620", "windows-874");
        row("gb2312", "GBK");
        row("big5-hkscs", "Big5");
        row("x-sjis", "Shift_JIS");
        row("windows-949", "EUC-KR");
        row("logical", "ISO-8859-8-I");
        row("utf-16", "UTF-16LE");
        row("x-user-defined", "x-user-defined");
        for (auto it = newer_labels.begin(); it != newer_labels.end(); ++it)
            QTest::newRow(qPrintable(it.key())) << it.key().toLatin1() << it.value();
        // Not labels: other white space, inner spaces, near misses, non-ASCII case folding.
        QTest::newRow("vertical tab is not white space") << QByteArray("\v utf-8") << QString();
        row("utf- 8", "");
        row("utf-7", "");
        row("iso-8859-11x", "");
        QTest::newRow("empty") << QByteArray() << QString();
        QTest::newRow("kelvin sign") << QByteArray("\xE2\x84\xAAoi8-r") << QString();
    }

    void labels()
    {
        QFETCH(QByteArray, label);
        QFETCH(QString, expected);
        QCOMPARE(nameOf(encoding_for_label(s(label))), expected);
    }

    // Every label of python3-webencodings (the standard's table as of its making) names the same
    // encoding here, apart from the labels the standard has changed since (newer_labels).
    void labelsAgreeWithReference()
    {
        bool ok = false;
        const QByteArray out = runPython(QStringLiteral("import json, webencodings\n"
                                                        "print(json.dumps(webencodings.LABELS))\n"),
                                         QByteArray(), &ok);
        QVERIFY2(ok, out.constData());
        const QJsonObject reference = QJsonDocument::fromJson(out).object();
        QVERIFY(reference.size() > 200);
        for (auto it = reference.begin(); it != reference.end(); ++it) {
            const QString label = it.key();
            const QString expected = newer_labels.value(label, it.value().toString());
            const QString mine = nameOf(encoding_for_label(label.toStdString()));
            QVERIFY2(mine.compare(expected, Qt::CaseInsensitive) == 0,
                     qPrintable(QStringLiteral("%1: %2, reference %3").arg(label, mine, it.value().toString())));
        }
    }

    void pageEncoding_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QString>("encoding");
        QTest::addColumn<QString>("source");
        const QByteArray meta = "<meta charset=\"shift_jis\">";
        auto row = [](const char* name, const QByteArray& bytes, const char* type, const char* encoding,
                      const char* source) {
            QTest::newRow(name) << bytes << QByteArray(type) << QString::fromLatin1(encoding)
                                << QString::fromLatin1(source);
        };
        row("utf-8 mark beats header and meta", "\xEF\xBB\xBF" + meta, "text/html; charset=windows-1252", "UTF-8",
            "bom");
        row("utf-16le mark", QByteArray("\xFF\xFEh\0i\0", 6), "text/html; charset=utf-8", "UTF-16LE", "bom");
        row("utf-16be mark", QByteArray("\xFE\xFF\0h\0i", 6), "text/plain", "UTF-16BE", "bom");
        row("header beats meta", meta, "text/html; charset=EUC-JP", "EUC-JP", "header");
        row("quoted header charset", "x", "text/plain;charset=\"ISO-8859-1\"", "windows-1252", "header");
        row("first charset parameter", "x", "text/html; charset=koi8-r; charset=utf-8", "KOI8-R", "header");
        row("charset after other parameters", "x", "TEXT/HTML ; q=\"a;b\" ;  Charset=gbk ", "GBK", "header");
        row("unknown header charset: meta", meta, "text/html; charset=x-unknown", "Shift_JIS", "meta");
        row("empty header charset: meta", meta, "text/html; charset=", "Shift_JIS", "meta");
        row("no header charset: meta", meta, "text/html", "Shift_JIS", "meta");
        row("no content type: meta", meta, "", "Shift_JIS", "meta");
        row("meta ignored outside html", meta, "text/plain", "UTF-8", "default");
        row("meta ignored in xhtml", meta, "application/xhtml+xml", "UTF-8", "default");
        row("nothing", "<p>caf\xC3\xA9</p>", "text/html", "UTF-8", "default");
        row("meta after 1024 bytes", QByteArray(1024, ' ') + meta, "text/html", "UTF-8", "default");
        row("meta ending at byte 1024", QByteArray(1024 - meta.size(), ' ') + meta, "text/html", "Shift_JIS", "meta");
        row("meta cut at byte 1024", QByteArray(1025 - meta.size(), ' ') + meta, "text/html", "UTF-8", "default");
    }

    void pageEncoding()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QByteArray, contentType);
        QFETCH(QString, encoding);
        QFETCH(QString, source);
        const PageEncoding e = sniff_page_encoding(s(bytes), s(contentType));
        QCOMPARE(nameOf(e.encoding), encoding);
        QCOMPARE(QString::fromLatin1(sourceName(e.source)), source);
    }

    // The HTML standard's prescan: what it reads and what it skips.
    void prescan_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        auto row = [](const char* name, const QByteArray& bytes, const char* expected) {
            QTest::newRow(name) << bytes << QString::fromLatin1(expected);
        };
        row("charset", "<!DOCTYPE html><html><head><meta charset=windows-1251>", "windows-1251");
        row("upper case, single quotes", "<META CHARSET='KOI8-R'>", "KOI8-R");
        row("slash before the attributes", "<meta/charset=euc-kr />", "EUC-KR");
        row("slash inside an unquoted value", "<meta charset=euc-kr/>", "");
        row("pragma", "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=iso-8859-2\">", "ISO-8859-2");
        row("pragma, content first", "<meta content='text/html;charset = \"big5\"' http-equiv=content-type>", "Big5");
        row("content without pragma", "<meta content=\"text/html; charset=iso-8859-2\">", "");
        row("pragma of another kind", "<meta http-equiv=refresh content=\"0; charset=gbk\">", "");
        row("charset beats content", "<meta content=\"text/html; charset=gbk\" charset=euc-jp http-equiv=content-type>",
            "EUC-JP");
        row("first of a repeated attribute", "<meta charset=gbk charset=big5>", "GBK");
        row("unknown charset, then content", "<meta charset=nope content=\"charset=gbk\" http-equiv=content-type>", "");
        row("first usable meta", "<meta charset=nope><meta name=x><meta charset=iso-8859-5>", "ISO-8859-5");
        row("in a comment", "<!-- <meta charset=gbk> --><meta charset=big5>", "Big5");
        row("shortest comment", "<!--><meta charset=gbk>", "GBK");
        row("unclosed comment", "<!-- <meta charset=gbk>", "");
        row("inside another tag's attribute", "<div title=\"<meta charset=gbk>\"><meta charset=big5>", "Big5");
        row("processing instruction to its first >", "<?pi <meta charset=gbk> ?><meta charset=big5>", "Big5");
        row("utf-16 label means utf-8", "<meta charset=utf-16be>", "UTF-8");
        row("x-user-defined means windows-1252", "<meta charset=x-user-defined>", "windows-1252");
        row("metadata is not meta", "<metadata charset=gbk><meta charset=big5>", "Big5");
        row("unterminated attribute", "<meta charset=\"gbk", "");
        row("xml declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?><html>", "ISO-8859-7");
        row("meta beats xml declaration", "<?xml version=\"1.0\" encoding=\"ISO-8859-7\"?><meta charset=gbk>", "GBK");
        row("utf-16le xml declaration", QByteArray("<\0?\0x\0m\0l\0", 10), "UTF-16LE");
    }

    void prescan()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        QCOMPARE(nameOf(prescan_meta_charset(s(bytes))), expected);
    }

    // Python encodes a text, then decodes text + extra bytes with errors='replace'; the decoder
    // must give the same UTF-8. Only encodings and byte sequences on which Python's codec and the
    // standard agree (knownDifferences has the others).
    void decodeAgreesWithPython_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("extra");
        auto row = [](const char* name, const char* codec, const char* label, const QString& text,
                      const QByteArray& extra = QByteArray()) {
            QTest::newRow(name) << QString::fromLatin1(codec) << QByteArray(label) << text << extra;
        };
        const QString french = QStringLiteral("<p>\u00c7a co\u00fbte d\u00e9j\u00e0 \u00ab cher \u00bb, na\u00efve "
                                              "\u00e6\u00f8\u00e5 \u00ff</p>");
        const QString japanese = QStringLiteral("<p>\u65e5\u672c\u8a9e\u306e\u30c6\u30ad\u30b9\u30c8\u3001"
                                                "\uff76\uff80\uff76\uff85 ABC</p>");
        row("iso-8859-1 declared as such", "latin-1", "iso-8859-1", french);
        row("windows-1252 euro and quotes", "cp1252", "windows-1252",
            QStringLiteral("\u20ac 5 \u201cquoted\u201d \u2018single\u2019 \u2013 \u2014 \u2026 \u0152\u0153 "
                           "\u0160\u017d \u2122"));
        row("shift_jis", "shift_jis", "shift_jis", japanese);
        row("shift_jis invalid trail and cut lead", "shift_jis", "sjis", japanese, "\x81\x20\x82");
        row("euc-jp with jis x 0212", "euc_jp", "euc-jp", japanese + QStringLiteral("\u4e02"), "\xA4\x20\xA4");
        row("iso-2022-jp", "iso2022_jp", "iso-2022-jp", japanese.left(12) + QStringLiteral(" text"));
        row("euc-kr", "euc_kr", "euc-kr", QStringLiteral("\ud55c\uad6d\uc5b4 \ud14d\uc2a4\ud2b8"), "\xB0\x20\xC8");
        row("euc-kr unified hangul", "cp949", "ks_c_5601-1987", QStringLiteral("\uac02\ud6ee \ubdc1"));
        row("gbk", "gbk", "gb2312", QStringLiteral("\u7b80\u4f53\u4e2d\u6587\u7684\u7f51\u9875"), "\x81\x20");
        row("gb18030 four bytes", "gb18030", "gb18030",
            QStringLiteral("\u00e9 \u0080 \u20ac \uffff ") + QString::fromUcs4(U"\U0001F600 \U0010FFFF"));
        row("big5", "big5", "big5", QStringLiteral("\u7e41\u9ad4\u4e2d\u6587 \u7db2\u9801"), "\xA4\x20\xFF");
        row("big5 hkscs pairs", "big5hkscs", "big5-hkscs", QStringLiteral("\u00ca\u0304\u00ea\u030c\u4e2a"));
        row("koi8-r", "koi8_r", "koi8-r", QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442, \u043c\u0438\u0440"));
        row("windows-1251", "cp1251", "windows-1251", QStringLiteral("\u041f\u0440\u0438\u0432\u0435\u0442 \u20ac"));
        row("iso-8859-7", "iso8859_7", "greek",
            QStringLiteral("\u0395\u03bb\u03bb\u03b7\u03bd\u03b9\u03ba\u03ac \u20ac"));
        row("iso-8859-2", "iso8859_2", "latin2", QStringLiteral("\u017b\u00f3\u0142w \u0148"));
        row("ibm866", "cp866", "866", QStringLiteral("\u0414\u041e\u0421 \u2592"));
        row("macintosh", "mac_roman", "mac", QStringLiteral("\u00c4\u20ac\uf8ff"));
        row("utf-16le with lone surrogates", "utf-16-le", "utf-16le", QStringLiteral("h\u00e9"),
            QByteArray("\x00\xD8"
                       "b\x00"
                       "\x00\xDC"
                       "=\xD8\x00\xDE"
                       "A",
                       11));
        row("utf-16be", "utf-16-be", "utf-16be", QString::fromUcs4(U"h\u00e9\U0001F600"), QByteArray("\xD8", 1));
        row("utf-8 invalid sequences", "utf-8", "utf8", QStringLiteral("ok "),
            "\xC3\x28 \xE2\x82 \xF0\x9F\x98 \xED\xA0\x80 \xFF \xC0\xAF \xF4\x90\x80\x80 \xE2\x82");
    }

    void decodeAgreesWithPython()
    {
        QFETCH(QString, codec);
        QFETCH(QByteArray, label);
        QFETCH(QString, text);
        QFETCH(QByteArray, extra);
        const QJsonArray answer = askPython(QStringLiteral("import sys, json\n"
                                                           "codec, text, extra = json.load(sys.stdin)\n"
                                                           "b = text.encode(codec) + bytes.fromhex(extra)\n"
                                                           "print(json.dumps([b.hex(), b.decode(codec, "
                                                           "'replace').encode('utf-8').hex()]))\n"),
                                            QJsonArray{codec, text, QString::fromLatin1(extra.toHex())});
        QCOMPARE(answer.size(), 2);
        const QByteArray bytes = QByteArray::fromHex(answer[0].toString().toLatin1());
        const QByteArray expected = QByteArray::fromHex(answer[1].toString().toLatin1());
        const std::optional<Encoding> e = encoding_for_label(s(label));
        QVERIFY(e);
        QCOMPARE(q(decode_to_utf8(s(bytes), *e)), expected);
    }

    // Where Python's codec and the standard part ways, the standard's answer (from its indexes and
    // decoder steps), and proof that Python's differs.
    void knownDifferences_data()
    {
        QTest::addColumn<QString>("codec");
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        auto row = [](const char* name, const char* codec, const char* label, const QByteArray& bytes,
                      const QString& expected) {
            QTest::newRow(name) << QString::fromLatin1(codec) << QByteArray(label) << bytes << expected;
        };
        // Bytes that Windows leaves undefined are C1 controls in the standard, not errors.
        row("windows-1252 undefined bytes", "cp1252", "windows-1252", "\x81\x8D\x8F\x90\x9D",
            QStringLiteral("\u0081\u008d\u008f\u0090\u009d"));
        row("windows-1251 0x98", "cp1251", "windows-1251", "\x98", QStringLiteral("\u0098"));
        row("windows-874 0x81", "cp874", "windows-874", "\x81", QStringLiteral("\u0081"));
        // Hebrew point at 0xCA, missing from Python's table.
        row("windows-1255 0xCA", "cp1255", "windows-1255", "\xCA", QStringLiteral("\u05ba"));
        // The standard's KOI8-U is KOI8-RU (Belarusian short U instead of box drawings).
        row("koi8-u 0xAE 0xBE", "koi8_u", "koi8-u", "\xAE\xBE", QStringLiteral("\u045e\u040e"));
        // GBK labels decode as gb18030, where 0x80 is the euro sign.
        row("gbk 0x80", "gbk", "gbk", "\x80", QStringLiteral("\u20ac"));
        // A lead byte followed by a byte that is neither a trail nor ASCII: one error for both.
        row("shift_jis lead and 0xFF", "shift_jis", "shift_jis", "\x82\xFF", QStringLiteral("\ufffd"));
        row("euc-kr lead and 0xFF", "euc_kr", "euc-kr", "\xB0\xFF", QStringLiteral("\ufffd"));
        // Microsoft's extensions, which browsers decode as Windows does.
        row("shift_jis NEC row 13", "shift_jis", "shift_jis", "\x87\x40", QStringLiteral("\u2460"));
        row("shift_jis user-defined area", "shift_jis", "shift_jis", "\xF0\x40", QStringLiteral("\ue000"));
    }

    void knownDifferences()
    {
        QFETCH(QString, codec);
        QFETCH(QByteArray, label);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        const std::optional<Encoding> e = encoding_for_label(s(label));
        QVERIFY(e);
        const QByteArray mine = q(decode_to_utf8(s(bytes), *e));
        QCOMPARE(QString::fromUtf8(mine), expected);
        const QJsonArray python = askPython(QStringLiteral("import sys, json\n"
                                                           "codec, hexed = json.load(sys.stdin)\n"
                                                           "print(json.dumps([bytes.fromhex(hexed).decode(codec, "
                                                           "'replace')]))\n"),
                                            QJsonArray{codec, QString::fromLatin1(bytes.toHex())});
        QCOMPARE(python.size(), 1);
        QVERIFY(python[0].toString() != expected);
    }

    // Encodings without a Python codec, and the byte-order mark, typed from the standard.
    void otherDecoders_data()
    {
        QTest::addColumn<QByteArray>("label");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("expected");
        QTest::newRow("x-user-defined") << QByteArray("x-user-defined") << QByteArray("a\x80\xFF")
                                        << QStringLiteral("a\uf780\uf7ff");
        QTest::newRow("replacement") << QByteArray("iso-2022-kr") << QByteArray("\x1B$)Cabc")
                                     << QStringLiteral("\ufffd");
        QTest::newRow("replacement of nothing") << QByteArray("hz-gb-2312") << QByteArray() << QString();
        QTest::newRow("utf-8 mark dropped")
            << QByteArray("utf-8") << QByteArray("\xEF\xBB\xBFok") << QStringLiteral("ok");
        QTest::newRow("utf-16le mark dropped")
            << QByteArray("utf-16le") << QByteArray("\xFF\xFEo\0k\0", 6) << QStringLiteral("ok");
        QTest::newRow("another encoding's mark kept")
            << QByteArray("windows-1252") << QByteArray("\xEF\xBB\xBFok") << QStringLiteral("\u00ef\u00bb\u00bfok");
        QTest::newRow("iso-2022-jp escapes in a row")
            << QByteArray("iso-2022-jp") << QByteArray("\x1B(J\x1B(Ba\x1B$B\x1B(B") << QStringLiteral("\ufffda\ufffd");
        QTest::newRow("iso-2022-jp roman and katakana")
            << QByteArray("iso-2022-jp") << QByteArray("\x1B(J\\~\x1B(I!_\x1B(B")
            << QStringLiteral("\u00a5\u203e\uff61\uff9f");
    }

    void otherDecoders()
    {
        QFETCH(QByteArray, label);
        QFETCH(QByteArray, bytes);
        QFETCH(QString, expected);
        const std::optional<Encoding> e = encoding_for_label(s(label));
        QVERIFY(e);
        QCOMPARE(QString::fromUtf8(q(decode_to_utf8(s(bytes), *e))), expected);
    }

    void decodePage()
    {
        const DecodedPage page = decode_page("<meta charset=iso-8859-15>\xA4", "text/html");
        QCOMPARE(nameOf(page.encoding.encoding), QStringLiteral("ISO-8859-15"));
        QCOMPARE(QString::fromUtf8(q(page.text)), QStringLiteral("<meta charset=iso-8859-15>\u20ac"));
        const DecodedPage marked = decode_page("\xEF\xBB\xBF\xE2\x82\xAC", "text/html; charset=iso-8859-1");
        QCOMPARE(QString::fromUtf8(q(marked.text)), QStringLiteral("\u20ac"));
    }
};

QTEST_GUILESS_MAIN(TestCharset)
#include "test_charset.moc"
