// Status, notes, errors and the summary of the harvester, on standard error.

#include "harvest/progress.h"

#include <cstdio>

#include <unistd.h>

namespace harvest {
namespace {

// A terminal's status line is redrawn this often; elsewhere a plain line is written every 5 s.
constexpr int kTerminalInterval = 250; // ms
constexpr int kPlainInterval = 5000;   // ms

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

void write_err(const QByteArray& bytes)
{
    std::fwrite(bytes.constData(), 1, static_cast<std::size_t>(bytes.size()), stderr);
    std::fflush(stderr);
}

} // namespace

Progress::Progress(bool quiet, QObject* parent)
    : QObject(parent), m_quiet(quiet), m_terminal(isatty(STDERR_FILENO)), m_output_terminal(isatty(STDOUT_FILENO))
{
    m_timer.setInterval(m_terminal ? kTerminalInterval : kPlainInterval);
    connect(&m_timer, &QTimer::timeout, this, &Progress::tick);
}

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
}

QString Progress::figures(const QString& queue) const
{
    const qint64 ms = m_clock.isValid() ? m_clock.elapsed() : 0;
    const double rate = ms > 0 ? 1000.0 * double(m_pages) / double(ms) : 0.0;
    return QStringLiteral("%1 pages, %2 new findings, queue %3, %4 pages/s, %5")
        .arg(m_pages)
        .arg(m_findings)
        .arg(queue)
        .arg(rate, 0, 'f', 1)
        .arg(clock_text(ms));
}

void Progress::tick()
{
    const QString line = figures(QString::number(m_queue));
    if (m_terminal) {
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
    flat.replace(QLatin1Char('\n'), QLatin1Char(' ')).replace(QLatin1Char('\r'), QLatin1Char(' '));
    writeLine(QStringLiteral("sornex-harvest: ") + flat);
}

void Progress::finish(const QString& outcome, const QString& queue)
{
    m_timer.stop();
    if (!m_quiet)
        writeLine(outcome + QStringLiteral(": ") + figures(queue));
}

} // namespace harvest
