// Exports of the stored findings for the harvester's --output.

#include "harvest/findingsexport.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/taskstore.h"
#include "utils/export/findingsfile.h"

namespace harvest {

std::vector<ExportResult> export_all(const crawl::StoredFindings& findings, const std::vector<Output>& outputs)
{
    const sornex::FindingRows rows = [&](const std::function<void(const sornex::FindingRow&)>& row) {
        findings.for_each([&](std::string_view data, std::string_view url, std::string_view kwd, int64_t depth) {
            row(sornex::FindingRow{data, url, kwd, depth});
        });
    };
    std::vector<ExportResult> results;
    for (const Output& output : outputs) {
        ExportResult result{output.path, QString()};
        try {
            sornex::export_findings(output.path.toStdString(), output.format, rows);
        } catch (const std::exception& e) {
            result.error = QString::fromStdString(e.what());
        }
        results.push_back(result);
    }
    return results;
}

} // namespace harvest
