// Start-up of the program with a large stored findings list: the steps of the program's start-up
// (allocator, application object, theme, font, main window with the stored findings as table
// rows, show) until the window has been shown and painted, on the offscreen platform.
//
//   bench_startup --make N --dir FOLDER     stores N findings (and nothing else) in FOLDER/mydata
//   bench_startup --dir FOLDER --json FILE  starts once on FOLDER/mydata and writes to FILE:
//       shown_ms   from the start of main() to the window shown, filled and painted
//       window_ms  the part of it from building the window on
//       rows       rows in the results table
//       peak_rss_kib
// bench/run starts it several times on a store of 100,000 findings and on an empty one.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QFont>
#include <QTableWidget>
#include <QTimer>

#include "app/appstore.h"
#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/themes.h"
#include "benchsupport.h"
#include "forms/ui_main.h"
#include "utils/base/heaptuning.h"
#include "utils/storage/sqlite3help.h"

namespace {

using Clock = std::chrono::steady_clock;

double ms(Clock::time_point a, Clock::time_point b)
{
    return std::chrono::duration<double, std::milli>(b - a).count();
}

// N findings as the workers store them: address -> {url, kwd, depth}, in the order found.
void make_store(const std::string& store, int n)
{
    rapidjson::Document found(rapidjson::kObjectType);
    auto& a = found.GetAllocator();
    for (int i = 0; i < n; ++i) {
        rapidjson::Value entry(rapidjson::kObjectType);
        const std::string page = "http://www.example-directory" + std::to_string(i % 97) + ".com/listing/contact-" +
                                 std::to_string(i / 7) + ".html";
        entry.AddMember("url", rapidjson::Value(page, a), a);
        entry.AddMember("kwd", rapidjson::Value(i % 3 ? "" : "keyword" + std::to_string(i % 300), a), a);
        entry.AddMember("depth", i % 5 + 1, a);
        found.AddMember(
            rapidjson::Value("info." + std::to_string(i) + "@mail-example" + std::to_string(i % 991) + ".com", a),
            entry, a);
    }
    sornex::storage::set_value(store, "datalist", found);
}

// A loopback port that nobody listens on (it was free a moment ago).
int closed_port()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 9;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
        port = ntohs(addr.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

} // namespace

int main(int argc, char** argv)
{
    const Clock::time_point start = Clock::now();
    tune_allocator();
    std::string dir, json_path;
    int make = -1;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string opt = argv[i];
        if (opt == "--dir")
            dir = argv[i + 1];
        else if (opt == "--json")
            json_path = argv[i + 1];
        else if (opt == "--make")
            make = std::atoi(argv[i + 1]);
    }
    if (dir.empty() || (make < 0 && json_path.empty())) {
        std::fprintf(stderr, "usage: bench_startup --make N --dir FOLDER | --dir FOLDER --json FILE\n");
        return 2;
    }
    sornex::l_cfg = QString::fromStdString(dir + "/mydata");
    sornex::g_cfg = QString::fromStdString(dir + "/Sornex_config.json");
    if (make >= 0) {
        make_store(sornex::l_cfg.toStdString(), make);
        return 0;
    }
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");

    QApplication app(argc, argv);
    {
        // The version check goes to a loopback port that nobody listens on: it fails at once.
        const QString closed = QStringLiteral("https://127.0.0.1:%1/").arg(closed_port());
        sornex::url_helpcategoryfeed = closed + QStringLiteral("feed/");
        sornex::url_versioncheck = closed + QStringLiteral("version.txt");
    }
    apply_theme(app, appstore::config_get_text(QStringLiteral("theme"), sornex::default_theme));
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QApplication::setFont(QFont(QStringLiteral("Cambria"), 11));

    const Clock::time_point window_start = Clock::now();
    MyMainForm window;
    window.show();
    // The first pass of the event loop lays the window out and paints it.
    QTimer::singleShot(0, &app, &QCoreApplication::quit);
    QApplication::exec();
    window.repaint();
    const Clock::time_point shown = Clock::now();

    std::ofstream json(json_path);
    json << "{\"shown_ms\": " << ms(start, shown) << ", \"window_ms\": " << ms(window_start, shown)
         << ", \"rows\": " << window.ui->tableWidget_result->rowCount() << ", \"peak_rss_kib\": " << status_kib("VmHWM")
         << "}\n";
    return json ? 0 : 1;
}
