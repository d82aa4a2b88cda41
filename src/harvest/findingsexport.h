#pragma once
// The harvester's --output: every stored finding, in stored order, as a workbook (the same file
// as the window's Export to Excel), a CSV file or JSON lines, to every file given. Called once at
// the end of a run.

#include <vector>

#include <QString>

#include "harvest/options.h"

namespace crawl {
class TaskStore;
}

namespace harvest {

// What became of one --output file: error is empty when it was written.
struct ExportResult
{
    QString path;
    QString error;
    qint64 rows = 0; // findings written
};

// Writes the findings to every output in the order given; a file that cannot be written does not
// keep the others from being written (an earlier file of its name is left as it was). One result
// per output.
// store: nothing when there is no store (no findings).
std::vector<ExportResult> export_all(const crawl::TaskStore* store, const std::vector<Output>& outputs);

} // namespace harvest
