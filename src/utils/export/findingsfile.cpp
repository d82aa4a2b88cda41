// The findings exports of the harvester's --output, and the texts of one finding in them.

#include "utils/export/findingsfile.h"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <rapidjson/document.h>

#include <QSaveFile>
#include <QString>

#include "utils/base/trace.h"
#include "utils/export/tablebook.h"
#include "utils/text/jsonwriter.h"

namespace sornex::exports {
namespace {

// Texts are handed to the file in pieces of about this size.
constexpr std::size_t kChunk = 1 << 20;

void append_csv_field(std::string& out, std::string_view field)
{
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// A spreadsheet takes a cell that begins with one of these for a formula (a tab or a carriage
// return may be dropped before the rest is read as one).
bool formula_start(std::string_view field)
{
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

std::string defended(std::string_view field)
{
    std::string out;
    out.reserve(field.size() + 1);
    out += '\'';
    out += field;
    return out;
}

using sornex::text::json::string_value;

bool ends_with(std::string_view text, std::string_view end)
{
    if (text.size() < end.size())
        return false;
    return std::equal(end.begin(), end.end(), text.end() - static_cast<std::ptrdiff_t>(end.size()),
                      [](char a, char b) { return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b; });
}

void save_workbook(const std::string& path, const FindingRows& each)
{
    // The workbook is laid out once every row is known, and a row's texts live only during its
    // call: they are kept here.
    std::vector<std::array<std::string, 3>> rows;
    each([&](const FindingRow& row) {
        rows.push_back({std::string(row.data), std::string(row.url), std::string(row.kwd)});
    });
    const std::vector<CellText> titles{std::string_view(findings_titles[0]), std::string_view(findings_titles[1]),
                                       std::string_view(findings_titles[2])};
    save_table_workbook(path, titles, rows.size(),
                        [&](std::size_t r, std::size_t c) -> CellText { return std::string_view(rows[r][c]); });
}

class TextFile
{
public:
    explicit TextFile(const std::string& path) : m_file(QString::fromStdString(path))
    {
        if (!m_file.open(QIODevice::WriteOnly))
            fail();
        m_buffer.reserve(kChunk + 4096);
    }

    void add(const std::string& text)
    {
        m_buffer += text;
        if (m_buffer.size() >= kChunk)
            flush();
    }

    void commit()
    {
        flush();
        if (!m_file.commit())
            fail();
    }

private:
    void flush()
    {
        if (m_file.write(m_buffer.data(), static_cast<qint64>(m_buffer.size())) != static_cast<qint64>(m_buffer.size()))
            fail();
        m_buffer.clear();
    }

    [[noreturn]] void fail() const { throw Error("cannot write: " + m_file.errorString().toStdString()); }

    QSaveFile m_file;
    std::string m_buffer;
};

} // namespace

std::string record_line(std::initializer_list<std::string_view> fields, char separator, std::string_view end,
                        void (*append_field)(std::string&, std::string_view))
{
    std::size_t size = end.size();
    for (const std::string_view field : fields)
        size += field.size() + 1;
    std::string out;
    out.reserve(size);
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        if (field != fields.begin())
            out += separator;
        append_field(out, *field);
    }
    out += end;
    return out;
}

std::optional<FindingsFormat> findings_format(std::string_view path)
{
    if (ends_with(path, ".xls"))
        return FindingsFormat::Xls;
    if (ends_with(path, ".csv"))
        return FindingsFormat::Csv;
    if (ends_with(path, ".jsonl"))
        return FindingsFormat::Jsonl;
    return std::nullopt;
}

void export_findings(const std::string& path, FindingsFormat format, const FindingRows& rows)
{
    if (format == FindingsFormat::Xls) {
        save_workbook(path, rows);
        return;
    }
    TextFile file(path);
    if (format == FindingsFormat::Csv)
        file.add(csv_record(findings_titles[0], findings_titles[1], findings_titles[2]));
    rows([&](const FindingRow& r) {
        file.add(format == FindingsFormat::Csv ? csv_finding(r.data, r.url, r.kwd)
                                               : json_line(r.data, r.url, r.kwd, r.depth));
    });
    file.commit();
}

std::string json_line(std::string_view data, std::string_view url, std::string_view kwd, std::int64_t depth)
{
    rapidjson::Document record(rapidjson::kObjectType);
    auto& alloc = record.GetAllocator();
    record.AddMember("data", string_value(data, alloc), alloc);
    record.AddMember("url", string_value(url, alloc), alloc);
    record.AddMember("kwd", string_value(kwd, alloc), alloc);
    record.AddMember("depth", rapidjson::Value(depth), alloc);
    std::string out = sornex::text::json::dumps(record);
    out += '\n';
    return out;
}

std::string csv_record(std::string_view a, std::string_view b, std::string_view c)
{
    return record_line({a, b, c}, ',', "\r\n", append_csv_field);
}

std::string csv_finding(std::string_view data, std::string_view url, std::string_view kwd)
{
    if (!formula_start(data) && !formula_start(url) && !formula_start(kwd))
        return csv_record(data, url, kwd);
    const auto safe = [](std::string_view field) {
        return formula_start(field) ? defended(field) : std::string(field);
    };
    return csv_record(safe(data), safe(url), safe(kwd));
}

} // namespace sornex::exports
