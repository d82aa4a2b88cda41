#pragma once
// The harvester's task: checks what the command line asks for against the data store, seeds or
// resumes the stored queue, runs the workers, prints each new finding, and at the end empties the
// queue (or keeps it after an interrupt) and writes the export. main() calls harvest_main().

#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include <QObject>
#include <QString>

#include "crawl/notices.h"
#include "crawl/tasksettings.h"
#include "harvest/options.h"

namespace crawl {
class SharedTask;
struct StoreOutage;
class TaskController;

} // namespace crawl

namespace harvest {

class InterruptSignals;
class LeaseKeeper;
class Progress;

// The whole program; returns its exit status.
int harvest_main(int argc, char** argv);

class Harvest final : public QObject
{
    Q_OBJECT
public:
    Harvest(const Options& options, Progress& progress);
    ~Harvest() override;
    Q_DISABLE_COPY_MOVE(Harvest)

    // Runs the task to its end; the exit status. Needs a QCoreApplication.
    int run();

private:
    // Steps before the workers start; each throws UsageError or sornex::Error.
    void open_log();
    QString read_lines() const;
    void prepare();
    // The store of the task, by its kind, and the controller that runs it.
    void open_task();
    // --import: copies a file store's task into the shared store.
    void import_task();
    // The settings of the task: a resumed task's own, else the command line's over the store's
    // (a window task's) or the built-in defaults; keywords: the lines of a new task.
    crawl::TaskSettings settings_for(const std::optional<crawl::TaskSettings>& recorded, const QString& keywords) const;
    void start_workers();
    // The end of a run: the queue, the export, the summary; the exit status.
    int finish();

    void processitemsign(const ProcessNotice& notice);
    void updateitemsign(const FindingNotice& notice);
    void finisedsign(const QString& tid);
    void failedsign(const FailureNotice& notice);
    void storefailedsign(const QString& reason);
    void robotsunreachablesign(const FailureNotice& notice);
    void interrupted(int signo);
    // The shared store could not be reached, or can be again: one line each.
    void outage_told(const crawl::StoreOutage& outage);
    // Writes to standard output; on the first failure the task stops as after an interrupt.
    void print(const std::string& text);
    // "cannot ... the data store X: <reason>", with the reason made plain where SQLite's is not.
    QString store_failure(const QString& doing, const QString& reason) const;

    const Options& m_options;
    Progress& m_progress;
    std::string m_store;
    QString m_shown; // the store's name in messages: a connection string without its passwords
    bool m_store_exists = false;
    crawl::TaskSettings m_settings;
    bool m_record_settings = false; // the task has no record of its settings yet
    std::FILE* m_log = nullptr;
    std::unique_ptr<InterruptSignals> m_signals;
    std::unique_ptr<crawl::TaskController> m_controller;
    crawl::SharedTask* m_shared = nullptr; // what a store shared by several harvesters adds, or null
    std::unique_ptr<LeaseKeeper> m_leases; // renews the leases of the pages in hand
    bool m_started = false;                // the workers were started
    int m_signal = 0;
    QString m_store_failure; // the store could not be written: why
    int m_output_error = 0;  // errno of a failed write to standard output
};

} // namespace harvest
