// The command-line harvester's task control: the counterpart of the main window's Extract and
// end-of-task handling, without a window. Called by the harvester's main().

#include "harvest/harvest.h"

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include "crawl/defaults.h"
#include "crawl/isurl.h"
#include "crawl/seeding.h"
#include "crawl/sharedtask.h"
#include "crawl/taskcontroller.h"
#include "crawl/taskopen.h"
#include "crawl/windowsettings.h"
#include "harvest/findingsexport.h"
#include "harvest/findingtext.h"
#include "harvest/interruptsignals.h"
#include "harvest/progress.h"
#include "utils/base/trace.h"
#include "utils/export/findingsfile.h"
#include "utils/net/pagefetch.h"
#include "utils/net/weburl.h"
#include "utils/storage/pgconn.h"
#include "utils/text/utf8text.h"

namespace harvest {
namespace {

// Exit statuses besides 0 (worked off), 1 (a failure), 2 (usage) and 128 + a signal.
constexpr int kEveryPageFailed = 3;
constexpr int kOutputClosed = 128 + SIGPIPE;
// How long a harvester without lines waits for a task that another one seeds.
constexpr int kSharedIdleSeconds = crawl::shared_join_seconds;

[[noreturn]] void failure(const QString& text)
{
    throw sornex::Error(text.toStdString());
}

// Writes all of text; the errno of a failed or short write, else 0.
int write_out(const std::string& text)
{
    errno = 0;
    const std::size_t written = std::fwrite(text.data(), 1, text.size(), stdout);
    if (written != text.size() || std::fflush(stdout) != 0)
        return errno != 0 ? errno : EIO;
    return 0;
}

// A line that a user probably meant as a web address but wrote without its scheme: it is a keyword
// by the line rule (and the window's), which a user may not expect.
bool looks_like_address(const QString& line)
{
    static const QRegularExpression pattern(QStringLiteral(
        "\\A(?:(?:[A-Za-z0-9](?:[A-Za-z0-9-]*[A-Za-z0-9])?\\.)+[A-Za-z]{2,}|\\d{1,3}(?:\\.\\d{1,3}){3}|localhost)"
        "(?::\\d+)?(?:[/?#]\\S*)?\\z"));
    return pattern.match(line).hasMatch();
}

QString describe(const QStringList& list)
{
    return list.isEmpty() ? QStringLiteral("none")
                          : QStringLiteral("'") + list.join(QStringLiteral("', '")) + QLatin1Char('\'');
}

} // namespace

// For a task in the shared store, on a thread of its own so that a store out of reach does not hold
// up the event loop: renews the leases of the pages in hand well within the lease time, and reads
// the task's totals for the progress line every few seconds.
class LeaseKeeper final
{
public:
    LeaseKeeper(crawl::SharedTask& store, std::chrono::milliseconds lease, QObject* context, Progress& progress)
        : m_thread([this, &store, lease, context, &progress] { run(store, lease, context, progress); })
    {}
    ~LeaseKeeper()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    LeaseKeeper(const LeaseKeeper&) = delete;
    LeaseKeeper& operator=(const LeaseKeeper&) = delete;

private:
    void run(crawl::SharedTask& store, std::chrono::milliseconds lease, QObject* context, Progress& progress)
    {
        using Clock = std::chrono::steady_clock;
        const auto renew_every = std::max<std::chrono::milliseconds>(lease / 3, std::chrono::milliseconds(100));
        const auto totals_every = std::chrono::seconds(2);
        auto next_renewal = Clock::now() + renew_every;
        auto next_totals = Clock::now();
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            m_wake.wait_until(lock, std::min(next_renewal, next_totals), [this] { return m_stop; });
            if (m_stop)
                break;
            lock.unlock();
            try {
                if (Clock::now() >= next_renewal) {
                    store.renew_leases();
                    next_renewal = Clock::now() + renew_every;
                }
                if (Clock::now() >= next_totals) {
                    const auto pages = qint64(store.fetched_count());
                    const auto findings = qint64(store.findings_count());
                    QMetaObject::invokeMethod(
                        context, [&progress, pages, findings] { progress.set_task_totals(pages, findings); },
                        Qt::QueuedConnection);
                    next_totals = Clock::now() + totals_every;
                }
            } catch (const std::exception&) {
                // The store is out of reach (and says so once); the next round tries again.
                next_renewal = std::min(next_renewal, Clock::now() + renew_every);
                next_totals = Clock::now() + totals_every;
            }
            lock.lock();
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_stop = false;
    std::thread m_thread; // last: it starts running in the constructor
};

int harvest_main(int argc, char** argv)
{
    // A closed standard output shows as a failed write (EPIPE) and stops the task in order, instead
    // of ending the process in the middle of a page.
    std::signal(SIGPIPE, SIG_IGN);
    QCoreApplication app(argc, argv);
    QStringList arguments;
    for (int i = 1; i < argc; ++i)
        arguments << QString::fromLocal8Bit(argv[i]);

    Options options;
    try {
        options = parse_options(arguments);
    } catch (const std::exception& e) {
        Progress(true).error(QString::fromStdString(e.what()));
        return 2;
    }
    if (options.action == Options::Action::Help)
        return write_out(help_text().toStdString()) == 0 ? 0 : 1;
    if (options.action == Options::Action::Version)
        return write_out(version_text().toStdString()) == 0 ? 0 : 1;
    Progress progress(options.quiet);
    Harvest harvest(options, progress);
    return harvest.run();
}

Harvest::Harvest(const Options& options, Progress& progress)
    : m_options(options), m_progress(progress), m_store(QFile::encodeName(options.store).toStdString()),
      m_shown(options.postgres ? QString::fromStdString(sornex::storage::redacted(options.store.toStdString()))
                               : options.store)
{}

void Harvest::open_task()
{
    crawl::TaskOpening opening;
    opening.name = m_store;
    opening.web = m_options.web;
    opening.exists = m_store_exists;
    opening.schema = m_options.schema.toStdString();
    opening.lease = std::chrono::seconds(m_options.lease.value_or(kDefaultLease));
    crawl::OpenedTask task;
    try {
        task = crawl::open_task(opening);
    } catch (const crawl::TaskOpenError& e) {
        if (e.kind == crawl::TaskOpenError::Kind::Refused)
            usage(QString::fromStdString(e.what()));
        failure(QString::fromStdString(e.what()));
    }
    m_shared = task.shared;
    if (m_shared) {
        // The workers notice an outage; it is told on this thread, once when it begins and once
        // when it ends.
        m_shared->set_outage_sink([this](const crawl::StoreOutage& outage) {
            QMetaObject::invokeMethod(
                this, [this, outage] { outage_told(outage); }, Qt::QueuedConnection);
        });
    }
    std::unique_ptr<crawl::TaskStore> store = std::move(task.store);
    crawl::RulesFactory rules = std::move(task.rules);
    // The harvester's rules: the task ends as soon as nothing waits and nothing is in hand, and a
    // failed write stops it. (Its stores keep an entry queued until its page is done.)
    crawl::HostRules host;
    host.end_when_dry = true;
    host.stop_on_store_failure = true;
    m_controller = std::make_unique<crawl::TaskController>(std::move(store), std::move(rules), host, m_options.workers);
    connect(m_controller.get(), &crawl::TaskController::processitemsign, this, &Harvest::processitemsign);
    connect(m_controller.get(), &crawl::TaskController::updateitemsign, this, &Harvest::updateitemsign);
    connect(m_controller.get(), &crawl::TaskController::finisedsign, this, &Harvest::finisedsign);
    connect(m_controller.get(), &crawl::TaskController::failedsign, this, &Harvest::failedsign);
    connect(m_controller.get(), &crawl::TaskController::storefailedsign, this, &Harvest::storefailedsign);
    connect(m_controller.get(), &crawl::TaskController::robotsunreachablesign, this, &Harvest::robotsunreachablesign);
}

Harvest::~Harvest()
{
    m_leases.reset();
    // The workers (and the store they use) are gone before the sinks that their lines go to.
    m_controller.reset();
    sornex::set_line_sink({});
    sornex::set_trace_sink({});
    if (m_log)
        std::fclose(m_log);
}

int Harvest::run()
{
    try {
        open_log();
        prepare();
    } catch (const UsageError& e) {
        m_progress.error(QString::fromStdString(e.what()));
        return 2;
    } catch (const std::exception& e) {
        m_progress.error(QString::fromStdString(e.what()));
        return 1;
    }
    m_progress.start();
    if (!m_store_exists || !m_controller || !m_controller->unfinished())
        return finish();
    try {
        start_workers();
    } catch (const std::exception& e) {
        m_progress.error(QString::fromStdString(e.what()));
        return 1;
    }
    return QCoreApplication::exec();
}

void Harvest::open_log()
{
    // The workers' console lines and the store's failure traces (a fresh store has no table yet, so
    // its first reads trace) belong in the log; without one they are dropped.
    if (m_options.log.isEmpty()) {
        sornex::set_line_sink([](std::string_view) {});
        sornex::set_trace_sink([](std::string_view) {});
        return;
    }
    m_log = std::fopen(QFile::encodeName(m_options.log).constData(), "ab");
    if (!m_log)
        usage(QStringLiteral("--log %1: cannot be opened for appending: %2")
                  .arg(m_options.log, QString::fromLocal8Bit(std::strerror(errno))));
    sornex::set_line_sink(sornex::stream_sink(m_log));
    sornex::set_trace_sink(sornex::stream_sink(m_log));
}

QString Harvest::read_lines() const
{
    QStringList texts = m_options.lines;
    for (const QString& name : m_options.inputs) {
        QFile file(name);
        const bool opened =
            name == QLatin1String("-") ? file.open(stdin, QIODevice::ReadOnly) : file.open(QIODevice::ReadOnly);
        if (!opened)
            usage(QStringLiteral("--input %1: cannot be read: %2").arg(name, file.errorString()));
        QByteArray bytes = file.readAll();
        if (file.error() != QFileDevice::NoError)
            usage(QStringLiteral("--input %1: cannot be read: %2").arg(name, file.errorString()));
        if (bytes.startsWith("\xEF\xBB\xBF"))
            bytes.remove(0, 3);
        const std::size_t bad = sornex::text::find_invalid(std::string_view(bytes.constData(), bytes.size()));
        if (bad != std::string_view::npos)
            usage(QStringLiteral("--input %1: not UTF-8 text (byte %2)").arg(name).arg(bad));
        texts << QString::fromUtf8(bytes);
    }
    return texts.join(QLatin1Char('\n'));
}

QString Harvest::store_failure(const QString& doing, const QString& reason) const
{
    // SQLite says "unable to open database file" for every cause; the cause is what helps.
    QString why = reason;
    const QFileInfo info(m_options.store);
    if (reason.contains(QLatin1String("unable to open database file"))) {
        const QFileInfo parent(info.absolutePath());
        if (info.isDir())
            why = QStringLiteral("is a directory");
        else if (!parent.exists())
            why = QStringLiteral("the folder %1 does not exist").arg(QDir::toNativeSeparators(parent.filePath()));
        else if (!parent.isDir())
            why = QStringLiteral("%1 is not a folder").arg(QDir::toNativeSeparators(parent.filePath()));
        else if (info.exists() ? !info.isWritable() || !info.isReadable() : !parent.isWritable())
            why = QStringLiteral("permission denied");
    }
    return QStringLiteral("cannot %1 the data store %2: %3").arg(doing, m_shown, why);
}

crawl::TaskSettings Harvest::settings_for(const std::optional<crawl::TaskSettings>& recorded,
                                          const QString& keywords) const
{
    crawl::TaskSettings s;
    crawl::WorkerSettings& w = s.workers;
    if (recorded) {
        s = *recorded;
    } else {
        // A web task, and a store that does not exist (it is not opened), take the built-in
        // defaults; a window task the window's stored settings.
        const bool stored_settings = m_store_exists && !m_options.web;
        const crawl::WindowSettings stored(m_store);
        w = stored_settings ? stored.worker_settings(QString()) : crawl::default_worker_settings(QString());
        w.regularexpression = m_options.pattern ? *m_options.pattern
                              : stored_settings ? stored.regularexpression()
                                                : crawl::default_email_regex;
        if (m_options.depth)
            w.searchdepth = *m_options.depth;
        if (m_options.blacklist)
            w.blacklist = *m_options.blacklist;
        if (m_options.whitelist)
            w.whitelist = *m_options.whitelist;
        if (m_options.proxies)
            w.proxies = *m_options.proxies;
        s.search_engines = m_options.engines ? *m_options.engines
                                             : crawl::line_list(stored_settings ? stored.search_engines()
                                                                                : crawl::default_search_engine);
        w.robots = m_options.robots.value_or(false);
        w.delay = m_options.delay.value_or(0.0);
        w.per_host = static_cast<int>(m_options.per_host.value_or(0));
        w.same_site = m_options.same_site.value_or(false);
        w.timeout = static_cast<int>(m_options.timeout.value_or(sornex::net::PageFetcher::wait_seconds));
        w.user_agent = m_options.user_agent.value_or(QString());
        w.max_size = m_options.max_size.value_or(m_options.web ? kDefaultMaxSize : 0);
        w.max_time = m_options.max_time.value_or(m_options.web ? kDefaultMaxTime : 0);
        // The sites of --same-site: the hosts of the lines that are addresses.
        for (const QString& line : crawl::line_list(keywords)) {
            if (!crawl::is_url(line.toStdString()))
                continue;
            const std::string host =
                sornex::net::host_of(sornex::net::normalise(line.toStdString()).value_or(line.toStdString()));
            if (!host.empty() && !w.sites.contains(QString::fromStdString(host)))
                w.sites << QString::fromStdString(host);
        }
    }
    // The page limit belongs to a run, not to the task.
    w.max_pages = m_options.max_pages.value_or(0);
    return s;
}

void Harvest::prepare()
{
    const QString keywords = read_lines();
    // A store that does not exist is not opened before it is written: merely reading it would
    // leave an empty file behind.
    m_store_exists = m_options.postgres || QFileInfo::exists(m_options.store) || QFileInfo(m_options.store).isSymLink();
    // Without lines, a store that does not exist has nothing to export: a mistyped name must not
    // pass for an empty task.
    if (!m_options.seeds_given() && !m_store_exists && !m_options.outputs.empty())
        usage(QStringLiteral("the data store %1 does not exist, so there is nothing to export (give lines to start "
                             "a task in it)")
                  .arg(m_shown));
    // The store's reads turn every failure into a default; a store that cannot be read must not
    // pass for one without a task.
    open_task();
    if (m_shared && !m_options.import_file.isEmpty())
        import_task();
    std::size_t waiting = 0;
    if (m_store_exists) {
        try {
            waiting = m_controller->store().queue_length();
        } catch (const std::exception& e) {
            failure(store_failure(QStringLiteral("read"), QString::fromStdString(e.what())));
        }
    }

    // Harvesters that share a task join it, with the same lines or none.
    if (m_options.seeds_given() && waiting > 0 && !m_options.drop_queue && !m_shared)
        usage(QStringLiteral("the data store %1 holds an unfinished task with %2: run without lines to "
                             "resume it, or add --drop-queue to discard its queue")
                  .arg(m_shown, count_of(qint64(waiting), "waiting entry", "waiting entries")));

    bool resuming = waiting > 0 && !m_options.drop_queue;
    // A resumed task runs with the settings it was begun with; the command line may repeat them but
    // not change them. A record whose pattern is no longer the window's saved one belongs to a task
    // the window has ended since: the queue is the window's then.
    std::optional<crawl::TaskSettings> recorded;
    if (m_shared && !m_options.drop_queue) {
        // A harvester without lines joins a task that another one seeds: it waits for it, also once
        // the settings are stored, until the seeds are: it would find the queue empty and end.
        if (!m_options.seeds_given() && !m_options.clear_findings)
            m_shared->wait_for_task(std::chrono::seconds(kSharedIdleSeconds));
        recorded = m_controller->store().task_settings();
        resuming = bool(recorded);
    } else if (resuming) {
        recorded = m_controller->store().task_settings();
    }
    if (recorded) {
        const auto differs = [&](const char* option, bool given, bool same, const QString& was) {
            if (given && !same)
                usage(QStringLiteral("%1: the unfinished task in %2 was started with %3; resume it without %1, or "
                                     "add --drop-queue to discard its queue")
                          .arg(QLatin1String(option), m_shown, was));
        };
        const crawl::WorkerSettings& r = recorded->workers;
        differs("--pattern", bool(m_options.pattern), m_options.pattern && *m_options.pattern == r.regularexpression,
                QStringLiteral("the pattern %1").arg(r.regularexpression));
        differs("--depth", bool(m_options.depth), m_options.depth && *m_options.depth == r.searchdepth,
                QStringLiteral("depth %1").arg(r.searchdepth));
        differs("--engine", bool(m_options.engines),
                m_options.engines && *m_options.engines == recorded->search_engines,
                QStringLiteral("the templates %1").arg(describe(recorded->search_engines)));
        differs("--black", bool(m_options.blacklist), m_options.blacklist && *m_options.blacklist == r.blacklist,
                QStringLiteral("the black list %1").arg(describe(r.blacklist)));
        differs("--white", bool(m_options.whitelist), m_options.whitelist && *m_options.whitelist == r.whitelist,
                QStringLiteral("the white list %1").arg(describe(r.whitelist)));
        differs("--proxy", bool(m_options.proxies), m_options.proxies && *m_options.proxies == r.proxies,
                QStringLiteral("the proxies %1").arg(describe(r.proxies)));
        const auto on = [](bool v) { return v ? QStringLiteral("on") : QStringLiteral("off"); };
        differs("--robots", bool(m_options.robots), m_options.robots == r.robots,
                QStringLiteral("robots.txt obeyed %1").arg(on(r.robots)));
        differs("--same-site", bool(m_options.same_site), m_options.same_site == r.same_site,
                QStringLiteral("--same-site %1").arg(on(r.same_site)));
        differs("--delay", bool(m_options.delay), m_options.delay == r.delay,
                QStringLiteral("a delay of %1 s").arg(r.delay));
        differs("--per-host", bool(m_options.per_host), m_options.per_host == qint64(r.per_host),
                QStringLiteral("%1 requests per host").arg(r.per_host));
        differs("--timeout", bool(m_options.timeout), m_options.timeout == qint64(r.timeout),
                QStringLiteral("a timeout of %1 s").arg(r.timeout));
        differs("--user-agent", bool(m_options.user_agent), m_options.user_agent == r.user_agent,
                QStringLiteral("the User-Agent '%1'").arg(r.user_agent));
        differs("--max-size", bool(m_options.max_size), m_options.max_size == r.max_size,
                QStringLiteral("a size limit of %1 bytes").arg(r.max_size));
        differs("--max-time", bool(m_options.max_time), m_options.max_time == r.max_time,
                QStringLiteral("a page time limit of %1 s").arg(r.max_time));
    }
    m_settings = settings_for(recorded, keywords);
    m_record_settings = !recorded;
    if (!m_options.pattern)
        check_pattern(m_settings.workers.regularexpression,
                      QStringLiteral("the %1 pattern %2 (give another with --pattern)")
                          .arg(recorded ? QStringLiteral("task's") : QStringLiteral("stored"),
                               m_settings.workers.regularexpression));

    // A line meant as an address but written without http:// is searched for as a keyword.
    if (m_options.seeds_given()) {
        const QStringList lines = crawl::line_list(keywords);
        QStringList bare;
        for (const QString& line : lines) {
            if (!crawl::is_url(line.toStdString()) && looks_like_address(line))
                bare << line;
        }
        if (!bare.isEmpty())
            m_progress.note(
                QStringLiteral("note: %1 %2 not a web address without http:// or https:// and is searched "
                               "for as a keyword; write https://%3 to crawl it")
                    .arg(bare.size() == 1
                             ? QStringLiteral("\"%1\"").arg(bare.first())
                             : QStringLiteral("\"%1\" (and %2 more)").arg(bare.first()).arg(bare.size() - 1),
                         bare.size() == 1 ? QStringLiteral("is") : QStringLiteral("are"), bare.first()));
    } else if (!resuming && m_options.outputs.empty() && !m_options.clear_findings && !m_options.drop_queue) {
        m_progress.note(
            m_shared ? QStringLiteral("nothing to do: no lines were given and no harvester started a task in %1 within "
                                      "%2 seconds (see --help)")
                           .arg(m_shown)
                           .arg(kSharedIdleSeconds)
                     : QStringLiteral("nothing to do: no lines were given and %1 holds no unfinished task (see --help)")
                           .arg(m_shown));
    }

    // From here on the store is changed.
    crawl::TaskStore& store = m_controller->store();
    try {
        if (m_options.clear_findings) {
            m_store_exists = true;
            store.clear_findings();
        }
        if (m_options.drop_queue && waiting > 0)
            store.clear_queue();
        if (m_options.seeds_given()) {
            m_store_exists = true;
            // The first of several harvesters started with the same lines stores the task's
            // settings; the others find them stored (and equal, or they are refused above).
            if (m_shared && !recorded && !m_shared->claim_settings(crawl::task_settings_json(m_settings)))
                usage(QStringLiteral("another harvester has just started a task in %1 with other settings; run "
                                     "without lines to join it")
                          .arg(m_shown));
            m_controller->seed(keywords, m_settings.search_engines.join(QLatin1Char('\n')));
            // The window resumes a task with the pattern it saved: the task's pattern is saved there.
            if (m_options.pattern && !m_options.web)
                crawl::WindowSettings(m_store).set_regularexpression(m_settings.workers.regularexpression);
        }
    } catch (const crawl::StoreError& e) {
        failure(store_failure(QStringLiteral("write"), QString::fromStdString(e.what())));
    } catch (const sornex::Error& e) {
        // The store could not even be opened.
        failure(store_failure(QStringLiteral("open"), QString::fromStdString(e.what())));
    }
}

void Harvest::start_workers()
{
    if (m_record_settings) {
        try {
            m_controller->store().set_task_settings(m_settings);
        } catch (const std::exception& e) {
            failure(store_failure(QStringLiteral("write"), QString::fromStdString(e.what())));
        }
    }
    m_signals = std::make_unique<InterruptSignals>();
    connect(m_signals.get(), &InterruptSignals::interrupted, this, &Harvest::interrupted);
    m_controller->start(m_settings.workers);
    m_started = true;
    if (m_shared)
        m_leases = std::make_unique<LeaseKeeper>(*m_shared, m_shared->lease(), this, m_progress);
}

void Harvest::import_task()
{
    const QString& name = m_options.import_file;
    if (!QFileInfo(name).isFile())
        usage(QStringLiteral("--import %1: no such file").arg(name));
    const std::string path = QFile::encodeName(name).toStdString();
    try {
        m_shared->import_task_file(path);
    } catch (const crawl::ImportRefused& e) {
        usage(QStringLiteral("--import %1: %2").arg(name, QString::fromStdString(e.what())));
    } catch (const std::exception& e) {
        failure(QStringLiteral("--import %1: %2").arg(name, QString::fromStdString(e.what())));
    }
    m_progress.note(QStringLiteral("imported the task of %1 into %2").arg(name, m_shown));
}

void Harvest::outage_told(const crawl::StoreOutage& outage)
{
    if (!outage.over)
        m_progress.error(QStringLiteral("the task store %1 cannot be reached: %2; retrying")
                             .arg(m_shown, QString::fromStdString(outage.reason)));
    else
        m_progress.note(QStringLiteral("the task store %1 can be reached again after %2 s")
                            .arg(m_shown)
                            .arg(double(outage.lasted.count()) / 1000.0, 0, 'f', 1));
}

void Harvest::processitemsign(const ProcessNotice& notice)
{
    notice_taken();
    // The notice counts the queue before the entry was taken.
    m_progress.page(notice.waitlistcount - 1);
}

void Harvest::updateitemsign(const FindingNotice& notice)
{
    notice_taken();
    m_progress.finding();
    if (m_output_error != 0)
        return;
    const QByteArray data = notice.data.toUtf8();
    const QByteArray url = notice.url.toUtf8();
    const QByteArray kwd = notice.kwd.toUtf8();
    const std::string_view d(data.constData(), static_cast<std::size_t>(data.size()));
    const std::string_view u(url.constData(), static_cast<std::size_t>(url.size()));
    const std::string_view k(kwd.constData(), static_cast<std::size_t>(kwd.size()));
    m_progress.make_room();
    print(m_options.json ? sornex::exports::json_line(d, u, k, notice.depth) : tsv_line(d, u, k));
}

void Harvest::print(const std::string& text)
{
    const int error = write_out(text);
    if (error == 0 || m_output_error != 0)
        return;
    m_output_error = error;
    if (m_started)
        m_controller->interrupt();
    m_progress.error(error == EPIPE
                         ? QStringLiteral("standard output was closed: stopping; the pages in hand are finished and "
                                          "the queue is kept (run again without lines to go on)")
                         : QStringLiteral("cannot write standard output: %1; stopping; the pages in hand are finished "
                                          "and the queue is kept (run again without lines to go on)")
                               .arg(QString::fromLocal8Bit(std::strerror(error))));
}

void Harvest::failedsign(const FailureNotice& notice)
{
    notice_taken();
    m_progress.page_failed(notice.url, notice.reason);
}

void Harvest::robotsunreachablesign(const FailureNotice& notice)
{
    notice_taken();
    m_progress.error(QStringLiteral("the robots.txt of %1 cannot be read (%2): its pages wait, and it is asked "
                                    "again while the task goes on")
                         .arg(notice.url, notice.reason));
}

void Harvest::storefailedsign(const QString& reason)
{
    notice_taken();
    if (!m_store_failure.isEmpty())
        return;
    m_store_failure = reason;
    m_progress.error(store_failure(QStringLiteral("write"), reason) +
                     QStringLiteral("; stopping: the pages in hand are finished where they can be, and every page "
                                    "not stored stays queued"));
}

void Harvest::finisedsign(const QString& tid)
{
    notice_taken();
    (void)tid; // the controller has written its end and marked it
    if (m_controller->running() > 0)
        return;
    QCoreApplication::exit(finish());
}

void Harvest::interrupted(int signo)
{
    if (m_signal != 0 || !m_started)
        return;
    m_signal = signo;
    // A shared store out of reach is not waited for: the run ends within seconds, and the leases of
    // the pages in hand lapse by themselves.
    if (m_shared)
        m_shared->stop_retrying();
    m_controller->interrupt();
    m_progress.note(QStringLiteral("stopping: the workers finish the pages in hand; the queue is kept (interrupt "
                                   "again to end at once)"));
}

int Harvest::finish()
{
    // What this harvester still holds of a shared task is free for the others at once.
    m_leases.reset();
    if (m_shared && m_started) {
        try {
            m_shared->release_all();
        } catch (const std::exception&) {
            // Out of reach: the leases run out by themselves.
        }
    }
    int status = 0;
    QString outcome = QStringLiteral("completed");
    QString queue = QStringLiteral("0");
    try {
        // The run's page limit stops it in order, with the status of work kept: the rest is for
        // the next run.
        const bool limited = m_started && m_controller->limit_reached();
        const bool robots_kept = m_started && m_controller->robots_kept();
        const bool stopped =
            m_signal != 0 || m_output_error != 0 || !m_store_failure.isEmpty() || limited || robots_kept;
        const std::size_t kept = stopped && m_store_exists ? m_controller->store().queue_length() : 0;
        if (kept > 0) {
            queue = QStringLiteral("%1 kept for the next run").arg(kept);
            outcome = m_signal != 0 ? QStringLiteral("interrupted") : QStringLiteral("stopped");
            status = !m_store_failure.isEmpty() ? 1
                     : m_output_error == EPIPE  ? kOutputClosed
                     : m_output_error != 0      ? 1
                     : m_signal != 0            ? 128 + m_signal
                     : robots_kept || limited   ? kWorkKept
                                                : 0;
        } else if (!m_store_failure.isEmpty()) {
            outcome = QStringLiteral("stopped");
            status = 1;
        } else if (m_output_error != 0) {
            // Every page was done, but not every finding reached standard output.
            outcome = QStringLiteral("stopped");
            status = m_output_error == EPIPE ? kOutputClosed : 1;
            m_controller->end_task();
        } else if (m_started) {
            // The queue has been worked off: the store is left as the window leaves it at the end
            // of a task, and the task's settings go with it.
            m_controller->end_task();
        }
    } catch (const std::exception& e) {
        m_progress.error(QString::fromStdString(e.what()));
        status = 1;
    }
    const qint64 done = m_started ? m_controller->pages_done() : 0;
    if (status == 0 && done > 0 && m_progress.failed() == done)
        status = kEveryPageFailed;
    if (!m_options.outputs.empty()) {
        try {
            // A store that does not exist is not opened: it holds no findings.
            const crawl::TaskStore* store = m_store_exists ? &m_controller->store() : nullptr;
            for (const ExportResult& result : export_all(store, m_options.outputs)) {
                if (result.error.isEmpty()) {
                    m_progress.note(QStringLiteral("exported %1 findings to %2").arg(result.rows).arg(result.path));
                } else {
                    m_progress.error(QStringLiteral("--output %1: %2").arg(result.path, result.error));
                    status = 1;
                }
            }
        } catch (const std::exception& e) {
            // The stored findings could not be read: no file is written.
            QStringList paths;
            for (const Output& output : m_options.outputs)
                paths << output.path;
            m_progress.error(QStringLiteral("--output %1: %2")
                                 .arg(paths.join(QStringLiteral(", ")), QString::fromStdString(e.what())));
            status = 1;
        }
    }
    if (m_started) {
        m_progress.set_not_text(m_controller->pages_not_text());
        m_progress.set_robots(m_controller->pages_robots());
        m_progress.set_links_capped(m_controller->pages_links_capped());
        for (const crawl::WorkShare::KeptOrigin& kept : m_controller->kept_origins())
            m_progress.note(QStringLiteral("%1 of %2 kept for the next run: its robots.txt could not be read (%3)")
                                .arg(count_of(qint64(kept.pages), "page", "pages"), QString::fromStdString(kept.origin),
                                     QString::fromStdString(kept.reason)));
        if (m_controller->limit_reached() && status == kWorkKept)
            m_progress.note(QStringLiteral("stopped at the page limit (--max-pages %1); run again without lines to "
                                           "go on")
                                .arg(m_settings.workers.max_pages));
    }
    m_progress.finish(outcome, done, queue);
    return status;
}

} // namespace harvest
