#include "app/sornex.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>

#include <QApplication>
#include <QFont>

#include "app/appstore.h"
#include "app/defaults.h"
#include "app/mymainform.h"
#include "app/pathfunc.h"
#include "app/siteinfocheckthread.h"
#include "app/themes.h"
#include "utils/base/heaptuning.h"
#include "utils/base/trace.h"

namespace {

// A program installed as plain files keeps its images beside the executable.
std::string resource_folder()
{
    return pathfunc::get_modulepath();
}

bool threads_still_running(const MyMainForm& window)
{
    if (window.siteinfocheckthread && window.siteinfocheckthread->isRunning())
        return true;
    return window.workersAlive();
}

} // namespace

int sornex_main(int argc, char** argv)
{
    tune_allocator();
    std::unique_ptr<QApplication> app;
    std::unique_ptr<MyMainForm> window;
    try {
        const std::string folder = resource_folder();
        sornex::print_line("working folder:" + folder);
        std::filesystem::current_path(folder);
        sornex::print_line("g_cfg file:" + sornex::g_cfg.toStdString());
        sornex::print_line("l_cfg file:" + sornex::l_cfg.toStdString());

        app = std::make_unique<QApplication>(argc, argv);
        apply_theme(*app, appstore::config_get_text(appstore::theme_key, sornex::default_theme));
        QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
        QApplication::setFont(QFont(QStringLiteral("Cambria"), 11));

        window = std::make_unique<MyMainForm>();
        window->show();
    } catch (const std::exception& e) {
        sornex::print_line(sornex::format("main function error: {}", std::string(e.what())));
        return 1;
    }

    const int rc = QApplication::exec();

    // Workers in the middle of a page, or a version check waiting on a silent server, are not
    // waited for: the stored queue stays as the workers last committed it and resumes next time.
    if (threads_still_running(*window)) {
        std::fflush(nullptr);
        std::_Exit(rc);
    }
    window.reset();
    app.reset();
    return rc;
}
