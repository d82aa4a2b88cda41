// Exports of the stored findings for the harvester's --output.

#include "harvest/findingsexport.h"

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "crawl/taskstore.h"
#include "utils/export/findingsfile.h"

namespace harvest {

std::vector<ExportResult> export_all(const crawl::TaskStore* store, const std::vector<Output>& outputs)
{
    std::vector<ExportResult> results;
    for (const Output& output : outputs) {
        ExportResult result{output.path, QString(), 0};
        const sornex::exports::FindingRows rows =
            [&](const std::function<void(const sornex::exports::FindingRow&)>& row) {
                if (!store)
                    return;
                store->for_each_finding([&](const crawl::StoredFinding& f) {
                    ++result.rows;
                    row(sornex::exports::FindingRow{f.data, f.url, f.kwd, f.depth});
                });
            };
        try {
            sornex::exports::export_findings(output.path.toStdString(), output.format, rows);
        } catch (const std::exception& e) {
            result.error = QString::fromStdString(e.what());
        }
        results.push_back(result);
    }
    return results;
}

} // namespace harvest
