// Status, notes, errors and the summary of the harvester, on standard error.

#include "harvest/progress.h"

#include <algorithm>
#include <cstdio>

#include <unistd.h>

#include <QStringList>

#include "crawl/defaults.h"

namespace harvest {
namespace {

// A terminal's status line is redrawn this often; elsewhere a plain line is written every 5 s.
constexpr int kTerminalInterval = 250; // ms
constexpr int kPlainInterval = 5000;   // ms

// Minutes and seconds under an hour, hours from then on: 75000 ms gives 1:15, and 3725000 ms gives
// 1:02:05.
QString clock_text(qint64 ms)
{
    const qint64 s = ms / 1000;
    if (s < 3600)
        return QStringLiteral("%1:%2").arg(s / 60).arg(s % 60, 2, 10, QLatin1Char('0'));
    return QStringLiteral("%1:%2:%3")
        .arg(s / 3600)
        .arg(s / 60 % 60, 2, 10, QLatin1Char('0'))
        .arg(s % 60, 2, 10, QLatin1Char('0'));
}

// Flushed at once, since a terminal status line has no newline to push it out.
void write_err(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

// Whether standard error is a terminal picks the redraw style and the interval; whether standard
// output is one decides if make_room has to clear the status line.
Progress::Progress(bool quiet, QObject* parent)
    : QObject(parent), m_quiet(quiet), m_terminal(isatty(STDERR_FILENO)), m_output_terminal(isatty(STDOUT_FILENO))
{
    m_timer.setInterval(m_terminal ? kTerminalInterval : kPlainInterval);
    connect(&m_timer, &QTimer::timeout, this, &Progress::tick);
}

// The clock runs even when quiet, since worked() reads it; only the periodic status is left off.
void Progress::start()
{
    m_clock.start();
    if (!m_quiet)
        m_timer.start();
}

void Progress::page(qint64 queue)
{
    ++m_pages;
    m_queue = queue;
    worked();
}

QString count_of(qint64 n, const char* one, const char* many)
{
    return QStringLiteral("%1 %2").arg(n).arg(QLatin1String(n == 1 ? one : many));
}

QString Progress::figures(qint64 pages, const QString& queue, bool at_end) const
{
    const qint64 ms = m_clock.isValid() ? m_clock.elapsed() : 0;
    // At the end, the time up to the last page or finding (a page done at once counts as 1 ms).
    const qint64 busy = at_end ? std::max<qint64>(std::min(m_worked_ms, ms), pages > 0 ? 1 : 0) : ms;
    // Example: at the end, 50 pages with the last work at 20000 ms of a 25000 ms run give 2.5
    // pages/s; while running, the whole 25000 ms counts, giving 2.0.
    const double rate = busy > 0 ? 1000.0 * double(pages) / double(busy) : 0.0;
    QStringList notes;
    if (m_failed > 0)
        notes << QStringLiteral("%1 failed").arg(m_failed);
    if (m_not_text > 0)
        notes << QStringLiteral("%1 not text").arg(m_not_text);
    if (m_links_capped > 0)
        notes << QStringLiteral("%1 with more than %2 links").arg(m_links_capped).arg(crawl::max_links_per_page);
    if (m_robots > 0)
        notes << QStringLiteral("%1 kept out by robots.txt").arg(m_robots);
    const QString failed = notes.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(notes.join(QStringLiteral(", ")));
    const QString task = m_task_pages < 0 ? QString()
                                          : QStringLiteral("; task: %1, %2")
                                                .arg(count_of(m_task_pages, "page", "pages"),
                                                     count_of(m_task_findings, "finding", "findings"));
    // Reads like "12 pages (1 failed), 3 new findings, queue 40, 2.0 pages/s, 0:06" when the task
    // is this harvester's alone.
    return QStringLiteral("%1%2, %3, queue %4, %5 pages/s, %6%7")
        .arg(count_of(pages, "page", "pages"), failed, count_of(m_findings, "new finding", "new findings"), queue)
        .arg(rate, 0, 'f', 1)
        .arg(clock_text(ms), task);
}

void Progress::tick()
{
    const QString line = figures(m_pages, QString::number(m_queue));
    if (m_terminal) {
        // Carriage return and erase-to-end-of-line make each redraw overwrite the previous status;
        // m_status_shown tells clearStatus there is one to erase.
        write_err(QByteArrayLiteral("\r\033[K") + line.toUtf8());
        m_status_shown = true;
    } else {
        write_err(line.toUtf8() + '\n');
    }
}

void Progress::clearStatus()
{
    if (m_status_shown) {
        write_err(QByteArrayLiteral("\r\033[K"));
        m_status_shown = false;
    }
}

// When standard output goes elsewhere, its lines cannot run into the status line, so the status
// line is left in place.
void Progress::make_room()
{
    if (m_output_terminal)
        clearStatus();
}

void Progress::writeLine(const QString& line)
{
    clearStatus();
    write_err(line.toUtf8() + '\n');
}

void Progress::note(const QString& line)
{
    if (!m_quiet)
        writeLine(line);
}

void Progress::error(const QString& text)
{
    // One line, whatever the text holds.
    QString flat = text;
    // Both kinds of line break become spaces, so each error stays one line.
    flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    writeLine(QStringLiteral("sornex-harvest: ") + flat);
}

void Progress::page_failed(const QString& url, const QString& reason)
{
    ++m_failed;
    worked();
    if (m_quiet)
        return;
    // A dead site fails every page at once: a burst of lines, then one a second.
    if (!m_refill.isValid())
        m_refill.start();
    // Tokens refill at one per second since the last failure, capped at kFailureBurst. With 12
    // failures at once, 10 are written and 2 are counted in m_suppressed; a failure 3 s later
    // finds about 3 tokens, so it writes the line about 2 more failed pages not shown and then its
    // own line.
    m_tokens = std::min<double>(kFailureBurst, m_tokens + double(m_refill.restart()) / 1000.0);
    if (m_tokens < 1.0) {
        ++m_suppressed;
        return;
    }
    m_tokens -= 1.0;
    flushSuppressed();
    error(url + QStringLiteral(": ") + reason);
}

void Progress::flushSuppressed()
{
    if (m_suppressed == 0)
        return;
    error(QStringLiteral("%1 not shown (too many at once; --log has each)")
              .arg(count_of(m_suppressed, "more failed page", "more failed pages")));
    m_suppressed = 0;
}

void Progress::finish(const QString& outcome, qint64 pages, const QString& queue)
{
    // The timer stops first so no tick can redraw a status line after the summary; failures held
    // back are reported before it.
    m_timer.stop();
    flushSuppressed();
    if (!m_quiet)
        writeLine(outcome + QStringLiteral(": ") + figures(pages, queue, true));
}

} // namespace harvest
