#pragma once
// The harvester's report on standard error: a live status line on a terminal, a plain status line
// every few seconds otherwise, notes and errors between them, and the summary at the end. Called
// on the harvester's main thread only.

#include <QElapsedTimer>
#include <QObject>
#include <QString>
#include <QTimer>

namespace harvest {

// "1 page", "2 pages".
QString count_of(qint64 n, const char* one, const char* many);

class Progress final : public QObject
{
    Q_OBJECT
public:
    // quiet: no status line and no summary (errors are still written).
    explicit Progress(bool quiet, QObject* parent = nullptr);
    Q_DISABLE_COPY_MOVE(Progress)

    // Starts the clock and the status display.
    void start();
    // A page taken up, with the queue length after it was taken; a new finding.
    void page(qint64 queue);
    void finding()
    {
        ++m_findings;
        worked();
    }
    qint64 pages() const { return m_pages; }
    qint64 findings() const { return m_findings; }
    // A page that failed: counted, and one line with its address and the reason unless quiet. Lines
    // come at most kFailureBurst at once and then one a second; the ones left out are counted in a
    // line of their own when the next one is written, and at the end.
    void page_failed(const QString& url, const QString& reason);
    qint64 failed() const { return m_failed; }
    static constexpr int kFailureBurst = 10;

    // Before a line goes to standard output: a status line on the same terminal is cleared, so
    // that the line does not continue it. It is drawn again at the next update.
    void make_room();
    // One line of its own (the status line is cleared first), unless quiet.
    void note(const QString& line);
    // One error line, "sornex-harvest: " and the text, also when quiet.
    void error(const QString& text);
    // Stops the status display and writes "<outcome>: <figures>" unless quiet; `pages` is the
    // number of pages done (stored, or failed).
    void finish(const QString& outcome, qint64 pages, const QString& queue);
    // Pages whose response was no text (counted among the pages done), for the summary.
    void set_not_text(qint64 pages) { m_not_text = pages; }
    void set_robots(qint64 pages) { m_robots = pages; }
    void set_links_capped(qint64 pages) { m_links_capped = pages; }
    // A task that several harvesters share: its pages fetched and findings stored by all of them,
    // shown after this harvester's own figures.
    void set_task_totals(qint64 pages, qint64 findings)
    {
        m_task_pages = pages;
        m_task_findings = findings;
    }

private:
    // The last moment of work: the summary's rate leaves out a wait at the end in which nothing was
    // done (harvesters that share a task wait for the others before they end).
    void worked() { m_worked_ms = m_clock.isValid() ? m_clock.elapsed() : 0; }
    void tick();
    QString figures(qint64 pages, const QString& queue, bool at_end = false) const;
    void flushSuppressed();
    void clearStatus();
    void writeLine(const QString& line);

    bool m_quiet;
    bool m_terminal;
    bool m_output_terminal;
    bool m_status_shown = false;
    qint64 m_pages = 0;
    qint64 m_findings = 0;
    qint64 m_queue = 0;
    qint64 m_failed = 0;
    qint64 m_not_text = 0;
    qint64 m_robots = 0;       // pages kept out by robots.txt (not among the pages)
    qint64 m_links_capped = 0; // pages whose links went past the cap
    qint64 m_worked_ms = 0;
    qint64 m_task_pages = -1; // -1: the task is this harvester's alone
    qint64 m_task_findings = 0;
    qint64 m_suppressed = 0;
    double m_tokens = kFailureBurst;
    QElapsedTimer m_refill;
    QElapsedTimer m_clock;
    QTimer m_timer;
};

} // namespace harvest
