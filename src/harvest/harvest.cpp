// The command-line harvester's task control: the counterpart of the main window's Extract and
// end-of-task handling, without a window. Called by the harvester's main().

#include "harvest/harvest.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>

#include <QCoreApplication>
#include <QFile>
#include <QFileInfo>

#include "crawl/checkthread.h"
#include "crawl/crawlsettings.h"
#include "crawl/defaults.h"
#include "crawl/taskstore.h"
#include "crawl/workerpool.h"
#include "harvest/findingsexport.h"
#include "harvest/findingtext.h"
#include "harvest/interruptsignals.h"
#include "harvest/progress.h"
#include "utils/base/trace.h"
#include "utils/text/utf8text.h"

namespace harvest {
namespace {

[[noreturn]] void failure(const QString& text)
{
    throw sornex::Error(text.toStdString());
}

void write_out(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

} // namespace

int harvest_main(int argc, char** argv)
{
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
    if (options.action == Options::Action::Help) {
        write_out(help_text().toStdString());
        return 0;
    }
    if (options.action == Options::Action::Version) {
        write_out(version_text().toStdString());
        return 0;
    }
    Progress progress(options.quiet);
    Harvest harvest(options, progress);
    return harvest.run();
}

Harvest::Harvest(const Options& options, Progress& progress)
    : m_options(options), m_progress(progress), m_store(QFile::encodeName(options.store).toStdString()),
      m_task(std::make_unique<crawl::TaskStore>(m_store))
{}

Harvest::~Harvest()
{
    // The workers are gone before the sinks that their lines go to.
    m_pool.reset();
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
    if (!m_store_exists || m_task->queue_length() == 0)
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
        const std::size_t bad = utf8text::find_invalid(std::string_view(bytes.constData(), bytes.size()));
        if (bad != std::string_view::npos)
            usage(QStringLiteral("--input %1: not UTF-8 text (byte %2)").arg(name).arg(bad));
        texts << QString::fromUtf8(bytes);
    }
    return texts.join(QLatin1Char('\n'));
}

void Harvest::prepare()
{
    const QString keywords = read_lines();
    const QString store_name = m_options.store;

    // A store that does not exist is not opened before it is written: merely reading it would
    // leave an empty file behind.
    m_store_exists = QFileInfo::exists(store_name) || QFileInfo(store_name).isSymLink();
    // The store's reads turn every failure into a default; a store that cannot be read must not
    // pass for one without a task.
    std::size_t waiting = 0;
    if (m_store_exists) {
        try {
            waiting = m_task->checked_queue_length();
        } catch (const std::exception& e) {
            failure(
                QStringLiteral("cannot read the data store %1: %2").arg(store_name, QString::fromStdString(e.what())));
        }
    }

    if (m_options.pattern) {
        m_pattern = *m_options.pattern;
    } else {
        m_pattern = m_store_exists ? crawl::stored_pattern(m_store) : sornex::default_email_regex;
        check_pattern(m_pattern, QStringLiteral("the stored pattern %1 (give another with --pattern)").arg(m_pattern));
    }

    if (m_options.seeds_given() && waiting > 0 && !m_options.drop_queue)
        usage(QStringLiteral("the data store %1 holds an unfinished task with %2 waiting %3: run without lines to "
                             "resume it, or add --drop-queue to discard its queue")
                  .arg(store_name)
                  .arg(waiting)
                  .arg(waiting == 1 ? QStringLiteral("entry") : QStringLiteral("entries")));

    // From here on the store is changed.
    const QString not_written = QStringLiteral("cannot write the data store %1").arg(store_name);
    if (m_options.clear_findings) {
        m_store_exists = true;
        if (!m_task->clear_findings())
            failure(not_written);
    }
    if (m_options.drop_queue && waiting > 0) {
        if (!m_task->clear_queue())
            failure(not_written);
    }
    if (m_options.seeds_given()) {
        const QString engines = m_options.engines ? m_options.engines->join(QLatin1Char('\n'))
                                : m_store_exists  ? crawl::stored_search_engines(m_store)
                                                  : sornex::default_search_engine;
        m_store_exists = true;
        if (!m_task->seed(keywords, engines))
            failure(not_written);
    }
}

void Harvest::start_workers()
{
    crawl::WorkerSettings settings = crawl::stored_worker_settings(m_store, m_pattern);
    if (m_options.depth)
        settings.searchdepth = *m_options.depth;
    if (m_options.blacklist)
        settings.blacklist = *m_options.blacklist;
    if (m_options.whitelist)
        settings.whitelist = *m_options.whitelist;
    if (m_options.proxies)
        settings.proxies = *m_options.proxies;

    m_signals = std::make_unique<InterruptSignals>();
    connect(m_signals.get(), &InterruptSignals::interrupted, this, &Harvest::interrupted);
    m_pool = std::make_unique<crawl::WorkerPool>(m_options.workers);
    for (CheckThread* worker : m_pool->workers()) {
        connect(worker, &CheckThread::processitemsign, this, &Harvest::processitemsign);
        connect(worker, &CheckThread::updateitemsign, this, &Harvest::updateitemsign);
        connect(worker, &CheckThread::finisedsign, this, &Harvest::finisedsign);
    }
    m_pool->start(m_store, settings);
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
    const QByteArray data = notice.data.toUtf8();
    const QByteArray url = notice.url.toUtf8();
    const QByteArray kwd = notice.kwd.toUtf8();
    const std::string_view d(data.constData(), static_cast<std::size_t>(data.size()));
    const std::string_view u(url.constData(), static_cast<std::size_t>(url.size()));
    const std::string_view k(kwd.constData(), static_cast<std::size_t>(kwd.size()));
    m_progress.make_room();
    write_out(m_options.json ? json_line(d, u, k, notice.depth) : tsv_line(d, u, k));
}

void Harvest::finisedsign(const QString& tid)
{
    notice_taken();
    sornex::print_line("thread finished:" + tid.toStdString());
    if (!m_pool->mark_ended(tid))
        return;
    QCoreApplication::exit(finish());
}

void Harvest::interrupted(int signo)
{
    if (m_signal != 0 || !m_pool)
        return;
    m_signal = signo;
    m_pool->interrupt();
    m_progress.note(QStringLiteral("stopping: the workers finish the pages in hand; the queue is kept (interrupt "
                                   "again to end at once)"));
}

int Harvest::finish()
{
    int status = 0;
    QString outcome = QStringLiteral("completed");
    QString queue = QStringLiteral("0");
    try {
        if (m_signal != 0) {
            status = 128 + m_signal;
            outcome = QStringLiteral("interrupted");
            const std::size_t kept = m_task->queue_length();
            queue = kept == 0 ? QStringLiteral("0") : QStringLiteral("%1 kept for the next run").arg(kept);
        } else if (m_pool) {
            // The queue has been worked off: the store is left as the window leaves it at the end
            // of a task.
            if (!m_task->clear_queue())
                failure(QStringLiteral("cannot write the data store %1").arg(m_options.store));
        }
    } catch (const std::exception& e) {
        m_progress.error(QString::fromStdString(e.what()));
        status = 1;
    }
    if (m_options.output_format != ExportFormat::None) {
        try {
            const crawl::StoredFindings findings = m_store_exists ? m_task->findings() : crawl::StoredFindings();
            export_findings(findings, m_options.output, m_options.output_format);
            m_progress.note(QStringLiteral("exported %1 findings to %2").arg(findings.size()).arg(m_options.output));
        } catch (const std::exception& e) {
            m_progress.error(QStringLiteral("--output %1: %2").arg(m_options.output, QString::fromStdString(e.what())));
            status = 1;
        }
    }
    m_progress.finish(outcome, queue);
    return status;
}

} // namespace harvest
