// Every input kept under fuzz/seeds/<target>/ and fuzz/regressions/<target>/ (inputs that once made
// a fuzz target fail, kept after the fault was mended) run through the same target functions that
// scripts/fuzz builds for libFuzzer. A check that fails, or an exception that escapes, fails the test.

#include <QDir>
#include <QDirIterator>
#include <QtTest>

#include "fuzztarget.h"
#include "utils/base/trace.h"
#include "utils/text/jsonreader.h"
#include "utils/text/jsonwriter.h"

// The fuzz targets are tested in three ways: their registry is checked against a fixed list of
// names, the numbers the JSON reader once read wrongly are checked, and every stored input is
// replayed through the target it belongs to.
class TestFuzzRegressions : public QObject
{
    Q_OBJECT
private slots:
    void everyTargetIsRegistered()
    {
        QStringList names;
        for (const auto& [name, target] : sornex_fuzz::targets())
            names << QString::fromStdString(name);
        // The lists are compared in order, so targets() must yield its names in this alphabetical
        // order, and a target that is added or renamed must be changed here too.
        QCOMPARE(names, (QStringList{QStringLiteral("htmllinks"), QStringLiteral("isurl"), QStringLiteral("json"),
                                     QStringLiteral("links"), QStringLiteral("redirect"), QStringLiteral("robots"),
                                     QStringLiteral("weburl"), QStringLiteral("wildcard"), QStringLiteral("xls")}));
    }

    // Numbers that the JSON reader once read wrongly (found by the json target): each reads as the
    // nearest double, and is written back as the shortest text that reads as it again.
    void numbersReadExactly_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("written"); // empty: the text is refused
        QTest::newRow("zero, large exponent") << QByteArray("0e300") << QByteArray("0.0");
        QTest::newRow("negative zero, large exponent") << QByteArray("-0e300") << QByteArray("-0.0");
        QTest::newRow("zero, small exponent") << QByteArray("0.000e-300") << QByteArray("0.0");
        QTest::newRow("many zero digits") << QByteArray("0.000000000000000000000000e100") << QByteArray("0.0");
        QTest::newRow("1e300") << QByteArray("1e300") << QByteArray("1e+300");
        QTest::newRow("smallest normal") << QByteArray("2.2250738585072014e-308")
                                         << QByteArray("2.2250738585072014e-308");
        // 4.9406564584124654e-324 reads as the smallest subnormal double, and the shortest text
        // that reads back as it is 5e-324.
        QTest::newRow("smallest subnormal") << QByteArray("4.9406564584124654e-324") << QByteArray("5e-324");
        // 1e-400 is below half of the smallest subnormal, so it rounds to zero; the next row shows
        // that the sign survives as -0.0.
        QTest::newRow("below the smallest subnormal") << QByteArray("1e-400") << QByteArray("0.0");
        QTest::newRow("negative, below") << QByteArray("-1e-400") << QByteArray("-0.0");
        // A one followed by 400 zeros, times 1e-50, is 1e350, which is beyond the largest double,
        // so it is refused just as 1e400 is.
        QTest::newRow("large digits, negative exponent")
            << QByteArray("1" + QByteArray(400, '0') + "e-50") << QByteArray();
        QTest::newRow("too big") << QByteArray("1e400") << QByteArray();
        QTest::newRow("largest double") << QByteArray("1.7976931348623157e308")
                                        << QByteArray("1.7976931348623157e+308");
        QTest::newRow("whole, 64 bits") << QByteArray("-9223372036854775808") << QByteArray("-9223372036854775808");
        QTest::newRow("whole, unsigned 64 bits")
            << QByteArray("18446744073709551615") << QByteArray("18446744073709551615");
        // 2^64 does not fit in 64 bits, so it is read as a double, and the trailing ".0" in the
        // written text marks that.
        QTest::newRow("whole, beyond 64 bits")
            << QByteArray("18446744073709551616") << QByteArray("18446744073709551616.0");
        // -2^63 - 1 has no exact double, so it is read as the nearest one, -2^63, and is written
        // as a double.
        QTest::newRow("whole, below 64 bits")
            << QByteArray("-9223372036854775809") << QByteArray("-9223372036854775808.0");
        // An integer minus zero reads as the integer 0, so its sign is lost; with an exponent
        // (-0e300) it reads as the double -0.0 instead.
        QTest::newRow("negative zero") << QByteArray("-0") << QByteArray("0");
        QTest::newRow("fraction") << QByteArray("0.1") << QByteArray("0.1");
    }
    void numbersReadExactly()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, written);
        try {
            // The number is wrapped in an array, so the written text carries the same brackets in
            // the comparison.
            const rapidjson::Document d = sornex::text::json::loads(("[" + text + "]").toStdString());
            QCOMPARE(QByteArray::fromStdString(sornex::text::json::dumps(d)), "[" + written + "]");
            // A text that was read must have an expected output; an empty expected output means
            // the text should have been refused.
            QVERIFY(!written.isEmpty());
        } catch (const sornex::Error& e) {
            // Only sornex::Error counts as a refusal; any other exception leaves this function and
            // fails the row.
            QVERIFY2(written.isEmpty(), e.what());
        }
    }

    void replay_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("file");
        int rows = 0;
        for (const auto& [name, target] : sornex_fuzz::targets()) {
            const QString t = QString::fromStdString(name);
            for (const QString& kind : {QStringLiteral("seeds"), QStringLiteral("regressions")}) {
                // A kind or target without a folder gives no rows; QDir::Files leaves out
                // subfolders and, without QDir::Hidden, hidden files.
                QDirIterator it(QStringLiteral(SORNEX_FUZZ_DIR "/") + kind + QLatin1Char('/') + t, QDir::Files);
                while (it.hasNext()) {
                    const QString file = it.next();
                    // The row name, target/kind/file name, keeps rows from different folders
                    // apart.
                    QTest::newRow(qPrintable(t + QLatin1Char('/') + kind + QLatin1Char('/') + it.fileName()))
                        << t << file;
                    ++rows;
                }
            }
        }
        // Without this row, replay would run zero times and pass; the empty target makes it fail
        // instead.
        if (rows == 0)
            QTest::newRow("nothing stored") << QString() << QString();
    }
    void replay()
    {
        QFETCH(QString, target);
        QFETCH(QString, file);
        if (target.isEmpty())
            QFAIL("no stored fuzz inputs found");
        QFile f(file);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray input = f.readAll();
        const auto run = sornex_fuzz::targets().at(target.toStdString());
        try {
            // The stored bytes are passed as the unsigned bytes and length that the libFuzzer
            // entry point takes; an empty file gives a length of 0.
            run(reinterpret_cast<const std::uint8_t*>(input.constData()), std::size_t(input.size()));
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }
};

// QTEST_GUILESS_MAIN runs the tests under QCoreApplication, and the .moc include is needed because
// the Q_OBJECT class is defined in this .cpp file.
QTEST_GUILESS_MAIN(TestFuzzRegressions)
#include "test_fuzzregressions.moc"
