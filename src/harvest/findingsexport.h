#pragma once
// The harvester's --output: every stored finding, in stored order, as a workbook (the same file
// as the window's Export to Excel), a CSV file or JSON lines. Called once at the end of a run.

#include <QString>

#include "harvest/options.h"

namespace crawl {
class StoredFindings;
}

namespace harvest {

// Throws sornex::Error when the file cannot be written; an earlier file of that name is then
// left as it was.
void export_findings(const crawl::StoredFindings& findings, const QString& path, ExportFormat format);

} // namespace harvest
