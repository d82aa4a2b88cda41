// The workbook writer. Input: a first line of sheet names separated by "|", then records of
// [sheet][row high][row low][column][length][text...]. Every name the writer refuses falls back to
// a plain one, every cell that is out of range or too long must be refused with sornex::Error,
// and the saved file must be a compound file. With SORNEX_FUZZ_XLS_OUT set to a folder, each
// workbook is kept there with the sheets it should read back as (JSON), for the read-back check of
// scripts/fuzz, which uses the independent reader of the tests.

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <vector>

#include <unistd.h>

#include <QCryptographicHash>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include "fuzztarget.h"
#include "utils/base/trace.h"
#include "utils/export/xlswriter.h"

using namespace sornex_fuzz;

namespace {

struct ExpectedSheet
{
    std::string name;
    std::map<std::pair<std::uint32_t, std::uint32_t>, std::string> cells; // last write wins
};

QString sheet_name(const std::string& utf8)
{
    return QString::fromUtf8(utf8.data(), static_cast<int>(utf8.size()));
}

void keep_for_readback(const std::string& path, const std::vector<ExpectedSheet>& sheets, const std::uint8_t* data,
                       std::size_t size)
{
    const char* dir = std::getenv("SORNEX_FUZZ_XLS_OUT");
    if (!dir || !*dir)
        return;
    const QByteArray id =
        QCryptographicHash::hash(QByteArray(reinterpret_cast<const char*>(data), static_cast<int>(size)),
                                 QCryptographicHash::Sha1)
            .toHex();
    const QString base = QString::fromLocal8Bit(dir) + QLatin1Char('/') + QString::fromLatin1(id);
    QFile::remove(base + QStringLiteral(".xls"));
    if (!QFile::copy(QString::fromStdString(path), base + QStringLiteral(".xls")))
        return;
    QJsonArray all;
    for (const ExpectedSheet& s : sheets) {
        std::uint32_t rows = 0, columns = 0;
        for (const auto& [at, text] : s.cells) {
            rows = std::max(rows, at.first + 1);
            columns = std::max(columns, at.second + 1);
        }
        QJsonArray grid;
        for (std::uint32_t r = 0; r < rows; ++r) {
            QJsonArray row;
            for (std::uint32_t c = 0; c < columns; ++c) {
                const auto it = s.cells.find({r, c});
                row.append(it == s.cells.end()
                               ? QJsonValue()
                               : QJsonValue(QString::fromUtf8(it->second.data(), static_cast<int>(it->second.size()))));
            }
            grid.append(row);
        }
        all.append(QJsonObject{{QStringLiteral("name"), sheet_name(s.name)}, {QStringLiteral("rows"), grid}});
    }
    QFile json(base + QStringLiteral(".json"));
    if (json.open(QIODevice::WriteOnly))
        json.write(QJsonDocument(all).toJson(QJsonDocument::Compact));
}

} // namespace

SORNEX_FUZZ_TARGET(xls)
{
    const std::string_view all = text_of(data, size);
    const std::size_t nl = all.find('\n');
    const std::string_view names = all.substr(0, nl);
    std::string_view records = nl == std::string_view::npos ? std::string_view() : all.substr(nl + 1);

    sornex::exports::XlsWorkbook book;
    std::vector<ExpectedSheet> sheets;
    std::size_t from = 0;
    while (from <= names.size() && sheets.size() < 8) {
        const std::size_t bar = names.find('|', from);
        const std::string name(names.substr(from, bar == std::string_view::npos ? std::string_view::npos : bar - from));
        try {
            check(book.add_sheet(name) == sheets.size(), "a sheet got an unexpected index");
            sheets.push_back({name, {}});
        } catch (const sornex::Error&) {
            // A plain name instead (another try when a fuzzed name took it already).
            for (int attempt = 0;; ++attempt) {
                const std::string plain = "plain" + std::to_string(sheets.size()) + "-" + std::to_string(attempt);
                try {
                    check(book.add_sheet(plain) == sheets.size(), "a sheet got an unexpected index");
                    sheets.push_back({plain, {}});
                    break;
                } catch (const sornex::Error&) {
                    check(attempt < 8, "plain sheet names are refused");
                }
            }
        }
        if (bar == std::string_view::npos)
            break;
        from = bar + 1;
    }
    check(book.sheet_count() == sheets.size(), "the sheet count is wrong");

    while (records.size() >= 5) {
        const auto* r = reinterpret_cast<const unsigned char*>(records.data());
        const std::size_t sheet = r[0] % (sheets.size() + 1); // one past the last: no such sheet
        // Mostly small rows; the top bit of the first row byte reaches the whole range and beyond.
        std::uint32_t row = (std::uint32_t(r[1]) << 8) | r[2];
        if (!(r[1] & 0x80))
            row %= 64;
        else if (r[1] == 0xFF && r[2] >= 0xF0)
            row = sornex::exports::XlsWorkbook::max_rows + r[2] - 0xF0;
        const std::uint32_t column = r[3] == 0xFF ? 256 + (r[0] & 3) : r[3] % 16;
        std::size_t length = r[4];
        records.remove_prefix(5);
        if (length == 0xFF) {
            // A long text: the writer's limit lies around it.
            length = 32760 + (r[0] & 15);
        }
        const std::string text = length <= records.size()
                                     ? std::string(records.substr(0, length))
                                     : std::string(records) + std::string(length - records.size(), 'z');
        records.remove_prefix(std::min(length, records.size()));
        const QString converted = QString::fromUtf8(text.data(), static_cast<int>(text.size()));
        const bool fits = sheet < sheets.size() && row < sornex::exports::XlsWorkbook::max_rows &&
                          column < sornex::exports::XlsWorkbook::max_columns &&
                          static_cast<std::size_t>(converted.size()) <= sornex::exports::XlsWorkbook::max_text_length;
        try {
            book.write_text(sheet, row, column, text);
            check(fits, "a cell beyond the limits was accepted");
            sheets[sheet].cells[{row, column}] = converted.toStdString();
        } catch (const sornex::Error&) {
            check(!fits, "a cell within the limits was refused");
        }
    }

    static std::atomic<int> serial{0};
    const std::string path =
        "/tmp/sornex-fuzz-xls-" + std::to_string(::getpid()) + "-" + std::to_string(serial++ % 4) + ".xls";
    try {
        book.save(path);
    } catch (const sornex::Error& e) {
        fail(std::string("the workbook could not be saved: ") + e.what());
    }
    std::ifstream in(path, std::ios::binary);
    char head[8] = {};
    in.read(head, sizeof head);
    check(in.gcount() == 8 && std::memcmp(head, "\xd0\xcf\x11\xe0\xa1\xb1\x1a\xe1", 8) == 0,
          "the saved file is not a compound file");
    in.close();
    keep_for_readback(path, sheets, data, size);
    std::remove(path.c_str());
    return 0;
}
