// The workbook writer: what an independent reader (python3-xlrd plus structural checks) reads
// back from its files, the limits it enforces, and how it replaces files on disk.

#include <csignal>
#include <functional>
#include <map>
#include <string>

#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QtTest>

#include "support/xlsreadback.h"
#include "utils/base/trace.h"
#include "utils/export/xlswriter.h"

namespace {

struct CellWrite
{
    int sheet;
    quint32 row;
    quint32 column;
    QString text;
};
using CellWrites = QVector<CellWrite>;

std::u16string_view units(const QString& text)
{
    return {reinterpret_cast<const char16_t*>(text.utf16()), static_cast<std::size_t>(text.size())};
}

void writeAll(sornex::exports::XlsWorkbook& book, const QStringList& sheets, const CellWrites& writes, bool utf8)
{
    for (const QString& name : sheets)
        book.add_sheet(name.toStdString());
    for (const CellWrite& w : writes) {
        if (utf8)
            book.write_text(static_cast<std::size_t>(w.sheet), w.row, w.column, w.text.toStdString());
        else
            book.write_text(static_cast<std::size_t>(w.sheet), w.row, w.column, units(w.text));
    }
}

// What a reader must see: every sheet's rows up to its last written cell, the last write to a
// cell winning, cells never written empty (null).
QJsonArray expectedSheets(const QStringList& sheets, const CellWrites& writes)
{
    QJsonArray out;
    for (int s = 0; s < sheets.size(); ++s) {
        std::map<std::pair<quint32, quint32>, QString> cells;
        quint32 rows = 0;
        quint32 columns = 0;
        for (const CellWrite& w : writes) {
            if (w.sheet != s)
                continue;
            cells[{w.row, w.column}] = w.text;
            rows = std::max(rows, w.row + 1);
            columns = std::max(columns, w.column + 1);
        }
        QJsonArray grid;
        for (quint32 r = 0; r < rows; ++r) {
            QJsonArray row;
            for (quint32 c = 0; c < columns; ++c) {
                const auto it = cells.find({r, c});
                row.append(it == cells.end() ? QJsonValue() : QJsonValue(it->second));
            }
            grid.append(row);
        }
        out.append(QJsonObject{{QStringLiteral("name"), sheets[s]}, {QStringLiteral("rows"), grid}});
    }
    return out;
}

QString repeatedTo(const QString& piece, int length)
{
    QString out;
    out.reserve(length);
    while (out.size() < length)
        out += piece;
    out.truncate(length);
    return out;
}

const QString cjk = QStringLiteral("数据导出测试");
const QString emoji = QString::fromUtf8("\xF0\x9F\x98\x80\xF0\x9F\x93\xA7"); // two characters outside the BMP

QString saveAndDescribeFailure(const sornex::exports::XlsWorkbook& book, const QString& path)
{
    try {
        book.save(path.toStdString());
    } catch (const sornex::Error& e) {
        return QString::fromStdString(e.what());
    }
    return QString();
}

QByteArray fileBytes(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

} // namespace

Q_DECLARE_METATYPE(CellWrites)

class TestXlsWriter : public QObject
{
    Q_OBJECT

    QTemporaryDir scratch;

    QString path(const QString& name) const { return scratch.filePath(name); }

private slots:
    void initTestCase() { QVERIFY(scratch.isValid()); }

    void readsBack_data()
    {
        QTest::addColumn<QStringList>("sheets");
        QTest::addColumn<CellWrites>("writes");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QString>("layout"); // how the container must hold the stream

        const QStringList one{QStringLiteral("sheet")};
        QTest::newRow("one cell") << one << CellWrites{{0, 0, 0, QStringLiteral("x")}} << false << "mini";
        QTest::newRow("no cells") << one << CellWrites{} << false << "mini";
        QTest::newRow("sparse cells and an empty text")
            << one << CellWrites{{0, 0, 3, QStringLiteral("a")}, {0, 2, 0, QStringLiteral("b")}, {0, 2, 1, QString()}}
            << false << "mini";
        QTest::newRow("texts that look like numbers, dates, formulas")
            << one << CellWrites{{0, 0, 0, QStringLiteral("00501")},      {0, 0, 1, QStringLiteral("1e5")},
                                 {0, 0, 2, QStringLiteral("=1+1")},       {0, 1, 0, QStringLiteral("TRUE")},
                                 {0, 1, 1, QStringLiteral("2024-01-31")}, {0, 1, 2, QStringLiteral(" 7 ")}}
            << false << "mini";
        const CellWrites unicode{{0, 0, 0, cjk},
                                 {0, 0, 1, emoji},
                                 {0, 0, 2, QStringLiteral("caf\u00e9 \u00ff \u00a0")},
                                 {0, 1, 0, QStringLiteral("\u0645\u0631\u062d\u0628\u0627 mixed \u4e2d")},
                                 {0, 1, 1, QStringLiteral("line\nbreak\ttab")},
                                 {0, 1, 2, QStringLiteral("e\u0301 combining")}};
        QTest::newRow("unicode, UTF-16 input") << one << unicode << false << "mini";
        QTest::newRow("unicode, UTF-8 input") << one << unicode << true << "mini";
        QTest::newRow("sheets named in unicode")
            << QStringList{QStringLiteral("sheet"), QStringLiteral("Ergebnisse \u00fc"), QStringLiteral("\u6570\u636e")}
            << CellWrites{{0, 0, 0, QStringLiteral("first")},
                          {2, 1, 1, QStringLiteral("third")},
                          {1, 0, 0, QStringLiteral("first")}}
            << false << "mini";
        QTest::newRow("edges of a sheet")
            << QStringList{QStringLiteral("last row"), QStringLiteral("last column")}
            << CellWrites{{0, 65535, 0, QStringLiteral("bottom")}, {1, 0, 255, QStringLiteral("right")}} << false
            << "mini";

        // A second string whose header lands 0 to 8 bytes before the end of the SST record.
        const std::pair<const char*, QString> seconds[] = {{"one-byte", QStringLiteral("xyz")},
                                                           {"two-byte", QStringLiteral("\u4e2d\u6587\u5b57")},
                                                           {"surrogate pairs", emoji}};
        for (int room = 0; room <= 8; ++room) {
            for (const auto& [kind, second] : seconds) {
                const QString first = repeatedTo(QStringLiteral("abcdefghij"), 8224 - 8 - 3 - room);
                QTest::addRow("string table boundary, %d bytes left, %s", room, kind)
                    << one << CellWrites{{0, 0, 0, first}, {0, 0, 1, second}, {0, 1, 0, QStringLiteral("end")}} << false
                    << "regular";
            }
        }

        CellWrites longs{{0, 0, 0, repeatedTo(QStringLiteral("a"), 32767)},
                         {0, 0, 1, repeatedTo(QStringLiteral("\u4e2d"), 32767)},
                         {0, 0, 2, repeatedTo(QStringLiteral("a\u4e2d"), 32767)},
                         {0, 1, 0, repeatedTo(emoji, 32766)},
                         {0, 1, 1, QStringLiteral("after")}};
        QTest::newRow("longest texts over several records") << one << longs << false << "regular";

        CellWrites many;
        for (quint32 r = 0; r < 1000; ++r)
            for (quint32 c = 0; c < 3; ++c)
                many.push_back({0, r, c, QStringLiteral("r%1c%2 ").arg(r).arg(c) + repeatedTo(cjk, int(r % 17))});
        many.push_back({0, 1500, 1, QStringLiteral("after a gap")});
        for (quint32 c = 0; c < 256; ++c)
            many.push_back({0, 1600, c, QStringLiteral("full row %1").arg(c)});
        QTest::newRow("many strings and row blocks") << one << many << false << "regular";

        // Over 109 FAT sectors: the FAT itself must be listed by a DIFAT sector.
        CellWrites large;
        for (quint32 i = 0; i < 300; ++i)
            large.push_back({0, i / 3, i % 3, QStringLiteral("%1:").arg(i) + repeatedTo(QStringLiteral("xyz"), 32760)});
        QTest::newRow("large, with DIFAT sectors") << one << large << false << "difat";
    }

    void readsBack()
    {
        QFETCH(QStringList, sheets);
        QFETCH(CellWrites, writes);
        QFETCH(bool, utf8);
        QFETCH(QString, layout);

        sornex::exports::XlsWorkbook book;
        writeAll(book, sheets, writes, utf8);
        const QString file = path(QStringLiteral("readsback.xls"));
        book.save(file.toStdString());

        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QString difference = sornex_test::sheetsDiffer(back, expectedSheets(sheets, writes));
        QVERIFY2(difference.isEmpty(), qPrintable(difference));

        const bool mini = back.container.value(QStringLiteral("mini_stream")).toBool();
        const int difats = back.container.value(QStringLiteral("difat_sectors")).toInt();
        QCOMPARE(mini, layout == QLatin1String("mini"));
        QCOMPARE(difats > 0, layout == QLatin1String("difat"));
        if (layout == QLatin1String("difat"))
            QVERIFY(back.container.value(QStringLiteral("fat_sectors")).toInt() > 109);
    }

    // Streams of 4095 and 4096 bytes: the first lives in the mini stream, the second in sectors.
    void miniStreamCutoff()
    {
        auto streamSize = [this](int length, sornex_test::XlsReadback* out) {
            sornex::exports::XlsWorkbook book;
            book.add_sheet("sheet");
            book.write_text(0, 0, 0, repeatedTo(QStringLiteral("q"), length).toStdString());
            const QString file = path(QStringLiteral("cutoff.xls"));
            book.save(file.toStdString());
            *out = sornex_test::readXls(file);
            return out->container.value(QStringLiteral("stream_size")).toInt();
        };
        sornex_test::XlsReadback back;
        const int base = streamSize(1000, &back);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        for (const int target : {4095, 4096}) {
            const int length = 1000 + target - base;
            QCOMPARE(streamSize(length, &back), target);
            QVERIFY2(back.ok(), qPrintable(back.report()));
            QCOMPARE(back.container.value(QStringLiteral("mini_stream")).toBool(), target < 4096);
            QCOMPARE(back.sheets.at(0).rows,
                     QJsonArray{sornex_test::textRow({repeatedTo(QStringLiteral("q"), length)})});
        }
    }

    // Streams just below and above the sizes where the FAT needs a 110th sector (and with it a
    // DIFAT sector), where the DIFAT sector itself needs another FAT sector, and where a second
    // DIFAT sector is chained to the first.
    void fatAndDifatBoundaries_data()
    {
        QTest::addColumn<int>("streamSectors");
        QTest::addColumn<int>("fats");
        QTest::addColumn<int>("difats");
        QTest::newRow("109 FAT sectors, the most without DIFAT") << 13842 << 109 << 0;
        QTest::newRow("110 FAT sectors, one DIFAT sector") << 13843 << 110 << 1;
        QTest::newRow("the DIFAT sector still fits the FAT") << 13968 << 110 << 1;
        QTest::newRow("the DIFAT sector needs one more FAT sector") << 13969 << 111 << 1;
        QTest::newRow("two chained DIFAT sectors") << 30400 << 240 << 2;
    }

    void fatAndDifatBoundaries()
    {
        QFETCH(int, streamSectors);
        QFETCH(int, fats);
        QFETCH(int, difats);
        const QString file = path(QStringLiteral("boundary.xls"));
        // Distinct cells of up to 32,000 one-byte characters, totalling `units`.
        auto streamSize = [&file](qint64 units, bool containerOnly, sornex_test::XlsReadback* back) {
            sornex::exports::XlsWorkbook book;
            book.add_sheet("sheet");
            for (quint32 i = 0; units > 0; ++i) {
                const int length = int(std::min<qint64>(units, 32000));
                book.write_text(0, i, 0, QString::number(i).rightJustified(length, QLatin1Char('a')).toStdString());
                units -= length;
            }
            book.save(file.toStdString());
            *back = sornex_test::readXls(file, containerOnly);
            return qint64(back->container.value(QStringLiteral("stream_size")).toDouble());
        };
        // Aim at the middle of the last sector; the second try corrects the first one's overhead.
        const qint64 target = qint64(streamSectors) * 512 - 256;
        sornex_test::XlsReadback back;
        qint64 units = target;
        units += target - streamSize(units, true, &back);
        const qint64 size = streamSize(units, false, &back);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QVERIFY2(qAbs(size - target) < 200, qPrintable(QString::number(size)));
        QCOMPARE(back.container.value(QStringLiteral("fat_sectors")).toInt(), fats);
        QCOMPARE(back.container.value(QStringLiteral("difat_sectors")).toInt(), difats);
        QCOMPARE(back.sheets.size(), 1);
        QCOMPARE(back.sheets.at(0).rows.size(), int((units + 31999) / 32000));
    }

    void laterWriteReplacesEarlier()
    {
        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0, "first");
        book.write_text(0, 0, 1, "kept");
        book.write_text(0, 0, 0, "second");
        book.write_text(0, 1, 0, "x");
        book.write_text(0, 1, 0, "third");
        const QString file = path(QStringLiteral("replace.xls"));
        book.save(file.toStdString());

        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        const QJsonArray rows{sornex_test::textRow({QStringLiteral("second"), QStringLiteral("kept")}),
                              QJsonArray{QStringLiteral("third"), QJsonValue()}};
        QCOMPARE(back.sheets.at(0).rows, rows);
    }

    void invalidUtf8BecomesReplacementCharacter()
    {
        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0,
                        std::string("a\xFF"
                                    "b",
                                    3));
        const QString file = path(QStringLiteral("utf8.xls"));
        book.save(file.toStdString());
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QCOMPARE(back.sheets.at(0).rows, QJsonArray{sornex_test::textRow({QStringLiteral("a\ufffdb")})});
    }

    void rejectsCell_data()
    {
        QTest::addColumn<quint32>("row");
        QTest::addColumn<quint32>("column");
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("utf8");
        QTest::addColumn<QString>("message");

        QTest::newRow("row 65536") << 65536u << 0u << QStringLiteral("x") << false << "row 65536";
        QTest::newRow("column 256") << 0u << 256u << QStringLiteral("x") << false << "column 256";
        QTest::newRow("32768 characters") << 0u << 0u << repeatedTo(QStringLiteral("a"), 32768) << false << "32767";
        QTest::newRow("32768 characters, UTF-8")
            << 0u << 0u << repeatedTo(QStringLiteral("a"), 32768) << true << "32767";
        QTest::newRow("16384 emoji are 32768 code units, UTF-8")
            << 0u << 0u << repeatedTo(emoji, 32768) << true << "32767";
        QTest::newRow("100000 bytes of UTF-8")
            << 0u << 0u << repeatedTo(QStringLiteral("a"), 100000) << true << "32767";
    }

    void rejectsCell()
    {
        QFETCH(quint32, row);
        QFETCH(quint32, column);
        QFETCH(QString, text);
        QFETCH(bool, utf8);
        QFETCH(QString, message);

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        QString what;
        try {
            if (utf8)
                book.write_text(0, row, column, text.toStdString());
            else
                book.write_text(0, row, column, units(text));
        } catch (const sornex::Error& e) {
            what = QString::fromStdString(e.what());
        }
        QVERIFY2(what.contains(message), qPrintable(what));
        QVERIFY(!what.contains(QLatin1Char('\n')));

        // The refused cell is not in the workbook.
        const QString file = path(QStringLiteral("rejected.xls"));
        book.save(file.toStdString());
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QCOMPARE(back.sheets.at(0).rows, QJsonArray());
    }

    void rejectsUnknownSheet()
    {
        sornex::exports::XlsWorkbook book;
        QVERIFY_EXCEPTION_THROWN(book.write_text(0, 0, 0, "x"), sornex::Error);
        book.add_sheet("sheet");
        QVERIFY_EXCEPTION_THROWN(book.write_text(1, 0, 0, "x"), sornex::Error);
    }

    void rejectsSheetName_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("empty") << QString();
        QTest::newRow("32 characters") << repeatedTo(QStringLiteral("s"), 32);
        QTest::newRow("colon") << QStringLiteral("a:b");
        QTest::newRow("slash") << QStringLiteral("a/b");
        QTest::newRow("backslash") << QStringLiteral("a\\b");
        QTest::newRow("question mark") << QStringLiteral("a?");
        QTest::newRow("star") << QStringLiteral("*");
        QTest::newRow("brackets") << QStringLiteral("[x]");
        QTest::newRow("leading apostrophe") << QStringLiteral("'a");
        QTest::newRow("trailing apostrophe") << QStringLiteral("a'");
        QTest::newRow("same name, other case") << QStringLiteral("SHEET");
    }

    void rejectsSheetName()
    {
        QFETCH(QString, name);
        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        QVERIFY_EXCEPTION_THROWN(book.add_sheet(name.toStdString()), sornex::Error);
        QCOMPARE(book.sheet_count(), std::size_t(1));
        QCOMPARE(book.add_sheet(repeatedTo(QStringLiteral("\u00e9"), 31).toStdString()), std::size_t(1));
    }

    void saveFailureLeavesNoFile_data()
    {
        QTest::addColumn<QString>("target");
        QTest::addColumn<QString>("created"); // a path that must not exist afterwards
        const QString blocker = path(QStringLiteral("plainfile"));
        QTest::newRow("parent is a regular file") << blocker + QStringLiteral("/out.xls") << QString();
        QTest::newRow("inside /proc") << QStringLiteral("/proc/sornex-test-export.xls")
                                      << QStringLiteral("/proc/sornex-test-export.xls");
        QTest::newRow("target is a folder") << scratch.path() << QString();
        QTest::newRow("empty name") << QString() << QString();
    }

    void saveFailureLeavesNoFile()
    {
        QFETCH(QString, target);
        QFETCH(QString, created);
        QFile blocker(path(QStringLiteral("plainfile")));
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        const QStringList before =
            QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0, "x");
        const QString failure = saveAndDescribeFailure(book, target);
        QVERIFY(!failure.isEmpty());
        QVERIFY2(!failure.contains(QLatin1Char('\n')), qPrintable(failure));
        if (!created.isEmpty())
            QVERIFY(!QFileInfo::exists(created));
        QCOMPARE(QDir(scratch.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot), before);
        QCOMPARE(QFileInfo(blocker.fileName()).size(), qint64(0));
    }

    // The new file replaces the old one whole: same name, the old permissions, a workbook inside.
    void saveReplacesExistingFileKeepingPermissions()
    {
        const QString file = path(QStringLiteral("existing.xls"));
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("an older file, longer than nothing");
        old.close();
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0640) == 0);

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0, "new");
        book.save(file.toStdString());

        struct stat st
        {
        };
        QVERIFY(::stat(QFile::encodeName(file).constData(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0640));
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QCOMPARE(back.sheets.at(0).rows, QJsonArray{sornex_test::textRow({QStringLiteral("new")})});
    }

    void saveWritesThroughSymbolicLink()
    {
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("real")));
        const QString target = path(QStringLiteral("real/target.xls"));
        const QString link = path(QStringLiteral("link.xls"));
        QFile old(target);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
        old.close();
        QFile::remove(link);
        QVERIFY(QFile::link(target, link));

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0, "via link");
        book.save(link.toStdString());

        QVERIFY(QFileInfo(link).isSymLink());
        QCOMPARE(QFileInfo(link).symLinkTarget(), target);
        const sornex_test::XlsReadback back = sornex_test::readXls(target);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QCOMPARE(back.sheets.at(0).rows, QJsonArray{sornex_test::textRow({QStringLiteral("via link")})});
    }

    // A write that breaks off half-way (here: the file-size limit) must leave the old file as it
    // was and no temporary file behind.
    void failedWriteKeepsOldFile()
    {
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("limited")));
        const QString file = path(QStringLiteral("limited/old.xls"));
        const QByteArray oldContent("the previous export");
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write(oldContent);
        old.close();

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        for (quint32 r = 0; r < 2000; ++r)
            book.write_text(0, r, 0, QStringLiteral("row %1 ").arg(r).repeated(20).toStdString());

        rlimit saved{};
        QVERIFY(::getrlimit(RLIMIT_FSIZE, &saved) == 0);
        const auto savedSignal = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limited = saved;
        limited.rlim_cur = 64 * 1024;
        QVERIFY(::setrlimit(RLIMIT_FSIZE, &limited) == 0);
        const QString failure = saveAndDescribeFailure(book, file);
        ::setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, savedSignal);

        QVERIFY(!failure.isEmpty());
        QCOMPARE(fileBytes(file), oldContent);
        QCOMPARE(
            QDir(path(QStringLiteral("limited"))).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
            QStringList{QStringLiteral("old.xls")});
    }

    // A writable file in a folder that refuses new files is rewritten in place. Permission bits
    // do not bind root, so as root the save runs in a child process that has given up root.
    void writableFileInClosedFolderIsRewrittenInPlace()
    {
        QVERIFY(QDir(scratch.path()).mkpath(QStringLiteral("closed")));
        const QString folder = path(QStringLiteral("closed"));
        const QString file = folder + QStringLiteral("/open.xls");
        QFile old(file);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old content");
        old.close();
        QVERIFY(::chmod(QFile::encodeName(file).constData(), 0666) == 0);
        QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0555) == 0);
        QVERIFY(::chmod(QFile::encodeName(scratch.path()).constData(), 0755) == 0);
        struct stat before
        {
        };
        QVERIFY(::stat(QFile::encodeName(file).constData(), &before) == 0);

        sornex::exports::XlsWorkbook book;
        book.add_sheet("sheet");
        book.write_text(0, 0, 0, "in place");
        const std::string target = file.toStdString();
        int outcome = 0;
        if (::geteuid() == 0) {
            const pid_t child = ::fork();
            QVERIFY(child >= 0);
            if (child == 0) {
                if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                    ::_exit(3);
                // The folder must really refuse a new file to this process.
                if (::access(folder.toStdString().c_str(), W_OK) == 0)
                    ::_exit(4);
                try {
                    book.save(target);
                } catch (const sornex::Error&) {
                    ::_exit(1);
                }
                ::_exit(0);
            }
            int status = 0;
            QVERIFY(::waitpid(child, &status, 0) == child);
            QVERIFY(WIFEXITED(status));
            outcome = WEXITSTATUS(status);
            if (outcome == 3)
                QSKIP("cannot give up root here");
        } else {
            outcome = saveAndDescribeFailure(book, file).isEmpty() ? 0 : 1;
        }
        ::chmod(QFile::encodeName(folder).constData(), 0755);
        QCOMPARE(outcome, 0);

        struct stat after
        {
        };
        QVERIFY(::stat(QFile::encodeName(file).constData(), &after) == 0);
        QCOMPARE(after.st_ino, before.st_ino);
        const sornex_test::XlsReadback back = sornex_test::readXls(file);
        QVERIFY2(back.ok(), qPrintable(back.report()));
        QCOMPARE(back.sheets.at(0).rows, QJsonArray{sornex_test::textRow({QStringLiteral("in place")})});
        QCOMPARE(QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 QStringList{QStringLiteral("open.xls")});
    }
};

QTEST_GUILESS_MAIN(TestXlsWriter)
#include "test_xlswriter.moc"
