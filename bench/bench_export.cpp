// Export speed and memory: a results table of 65,535 findings (one full sheet) written as a
// workbook by the export, beside the same texts written as a plain CSV file, in the same run.
// Prints the median time and the median peak memory growth of each over several runs.
//
// Usage: bench_export [runs] [--json FILE]   (default 7; runs alternate between the two writers)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include <malloc.h>
#include <time.h>

#include <QApplication>
#include <QByteArray>
#include <QFile>
#include <QFileInfo>
#include <QTableWidget>
#include <QTemporaryDir>

#include "app/tableexport.h"
#include "benchsupport.h"

namespace {

constexpr int rows = 65535;

// Sets the peak resident size back to the current one, so the next peak belongs to one run.
bool reset_peak()
{
    std::ofstream clear("/proc/self/clear_refs");
    clear << "5";
    clear.flush();
    return static_cast<bool>(clear);
}

struct Sample
{
    double ms;       // wall-clock time
    double cpu_ms;   // processor time of this process (user and system), steadier on a busy machine
    double peak_mib; // growth of the resident size at its peak
};

double cpu_now_ms()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

Sample measure(const std::function<void()>& work)
{
    malloc_trim(0); // free memory goes back to the system, so each run's own use shows in its peak
    const bool peak_known = reset_peak();
    const long before = status_kib("VmRSS");
    const double cpu_start = cpu_now_ms();
    const auto start = std::chrono::steady_clock::now();
    work();
    const auto end = std::chrono::steady_clock::now();
    const double cpu_end = cpu_now_ms();
    const long peak = status_kib("VmHWM");
    return {std::chrono::duration<double, std::milli>(end - start).count(), cpu_end - cpu_start,
            peak_known && peak >= before ? double(peak - before) / 1024.0 : -1.0};
}

double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    const size_t n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

void append_csv_field(QByteArray& out, const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    if (utf8.contains(',') || utf8.contains('"') || utf8.contains('\n') || utf8.contains('\r')) {
        out += '"';
        for (const char c : utf8) {
            if (c == '"')
                out += '"';
            out += c;
        }
        out += '"';
    } else {
        out += utf8;
    }
}

// The plain CSV writer the export is measured against: the same table, row by row, UTF-8.
void write_csv(const QTableWidget& table, const QString& path)
{
    QByteArray out;
    for (int c = 0; c < table.columnCount(); ++c) {
        if (c)
            out += ',';
        append_csv_field(out, table.horizontalHeaderItem(c)->text());
    }
    out += '\n';
    for (int r = 0; r < table.rowCount(); ++r) {
        for (int c = 0; c < table.columnCount(); ++c) {
            if (c)
                out += ',';
            append_csv_field(out, table.item(r, c)->text());
        }
        out += '\n';
    }
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(out) != out.size())
        std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int runs = 7;
    QString json_path;
    for (int i = 1; i < argc; ++i) {
        if (std::string(argv[i]) == "--json" && i + 1 < argc)
            json_path = QString::fromLocal8Bit(argv[++i]);
        else
            runs = std::max(1, std::atoi(argv[i]));
    }

    // Typical findings: an address of ~25 characters, a page of ~60, a keyword of ~10.
    QTableWidget table;
    table.setColumnCount(3);
    table.setHorizontalHeaderLabels({QStringLiteral("Data"), QStringLiteral("Url"), QStringLiteral("Keyword")});
    table.setRowCount(rows);
    for (int r = 0; r < rows; ++r) {
        table.setItem(r, 0,
                      new QTableWidgetItem(QStringLiteral("info.%1@mail-example.com").arg(r, 5, 10, QLatin1Char('0'))));
        table.setItem(r, 1,
                      new QTableWidgetItem(QStringLiteral("https://www.example-directory.com/listing/contact-%1.html")
                                               .arg(r % 20000, 5, 10, QLatin1Char('0'))));
        table.setItem(r, 2, new QTableWidgetItem(QStringLiteral("keyword%1").arg(r % 300, 3, 10, QLatin1Char('0'))));
    }

    QTemporaryDir dir;
    const QString xls = dir.filePath(QStringLiteral("bench.xls"));
    const QString csv = dir.filePath(QStringLiteral("bench.csv"));
    const auto export_xls = [&]() { tableexport::export_table(table, xls); };
    const auto export_csv = [&]() { write_csv(table, csv); };
    export_xls(); // warm-up: first touches of the allocator and the file system
    export_csv();

    std::vector<Sample> xls_runs, csv_runs;
    for (int i = 0; i < runs; ++i) {
        xls_runs.push_back(measure(export_xls));
        csv_runs.push_back(measure(export_csv));
    }
    const auto med = [](const std::vector<Sample>& samples, double Sample::*field) {
        std::vector<double> values;
        for (const Sample& s : samples)
            values.push_back(s.*field);
        return median(values);
    };

    std::printf("bench_export: %d rows x 3 text cells, median of %d runs\n", rows, runs);
    std::printf("%-4s %10s %10s %14s %12s\n", "", "wall_ms", "cpu_ms", "peak_mem_MiB", "file_bytes");
    std::printf("%-4s %10.1f %10.1f %14.1f %12lld\n", "xls", med(xls_runs, &Sample::ms), med(xls_runs, &Sample::cpu_ms),
                med(xls_runs, &Sample::peak_mib), static_cast<long long>(QFileInfo(xls).size()));
    std::printf("%-4s %10.1f %10.1f %14.1f %12lld\n", "csv", med(csv_runs, &Sample::ms), med(csv_runs, &Sample::cpu_ms),
                med(csv_runs, &Sample::peak_mib), static_cast<long long>(QFileInfo(csv).size()));
    if (!json_path.isEmpty()) {
        std::ofstream json(json_path.toStdString());
        for (const auto& [name, samples, path] :
             {std::make_tuple("xls", &xls_runs, &xls), std::make_tuple("csv", &csv_runs, &csv)}) {
            json << (name[0] == 'x' ? "{" : ", ") << "\"" << name << "\": {\"wall_ms\": " << med(*samples, &Sample::ms)
                 << ", \"cpu_ms\": " << med(*samples, &Sample::cpu_ms)
                 << ", \"peak_mib\": " << med(*samples, &Sample::peak_mib)
                 << ", \"file_bytes\": " << QFileInfo(*path).size() << "}";
        }
        json << ", \"rows\": " << rows << ", \"runs\": " << runs << "}\n";
    }
    std::printf("xls/csv ratio: wall %.2f, cpu %.2f (goal: at most 3)\n",
                med(xls_runs, &Sample::ms) / med(csv_runs, &Sample::ms),
                med(xls_runs, &Sample::cpu_ms) / med(csv_runs, &Sample::cpu_ms));
    return 0;
}
