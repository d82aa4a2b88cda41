// Exports of the stored findings for the harvester's --output.

#include "harvest/findingsexport.h"

#include <array>
#include <string>
#include <string_view>
#include <vector>

#include <QSaveFile>

#include "crawl/taskstore.h"
#include "harvest/findingtext.h"
#include "utils/export/tablebook.h"

namespace harvest {
namespace {

// Texts are handed to the file in pieces of about this size.
constexpr std::size_t kChunk = 1 << 20;

void save_workbook(const crawl::StoredFindings& findings, const QString& path)
{
    std::vector<std::array<std::string_view, 3>> rows;
    rows.reserve(findings.size());
    findings.for_each([&](std::string_view data, std::string_view url, std::string_view kwd, int64_t) {
        rows.push_back({data, url, kwd});
    });
    // The column titles of the window's results table.
    const std::vector<sornex::CellText> titles{std::string_view("Data"), std::string_view("Url"),
                                               std::string_view("Keyword")};
    sornex::save_table_workbook(path.toStdString(), titles, rows.size(),
                                [&](std::size_t r, std::size_t c) -> sornex::CellText { return rows[r][c]; });
}

class TextFile
{
public:
    explicit TextFile(const QString& path) : m_file(path)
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

    [[noreturn]] void fail() const { throw sornex::Error("cannot write: " + m_file.errorString().toStdString()); }

    QSaveFile m_file;
    std::string m_buffer;
};

} // namespace

void export_findings(const crawl::StoredFindings& findings, const QString& path, ExportFormat format)
{
    if (format == ExportFormat::Xls) {
        save_workbook(findings, path);
        return;
    }
    TextFile file(path);
    if (format == ExportFormat::Csv)
        file.add(csv_record("Data", "Url", "Keyword"));
    findings.for_each([&](std::string_view data, std::string_view url, std::string_view kwd, int64_t depth) {
        file.add(format == ExportFormat::Csv ? csv_finding(data, url, kwd) : json_line(data, url, kwd, depth));
    });
    file.commit();
}

std::vector<ExportResult> export_all(const crawl::StoredFindings& findings, const std::vector<Output>& outputs)
{
    std::vector<ExportResult> results;
    for (const Output& output : outputs) {
        ExportResult result{output.path, QString()};
        try {
            export_findings(findings, output.path, output.format);
        } catch (const std::exception& e) {
            result.error = QString::fromStdString(e.what());
        }
        results.push_back(result);
    }
    return results;
}

} // namespace harvest
