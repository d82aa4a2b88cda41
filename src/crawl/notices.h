#pragma once
// Payloads that a worker hands to its host with its signals. Each is copied into the queued event,
// so the sending thread keeps no reference to it.

#include <QMetaType>
#include <QString>

// One page about to be fetched.
struct ProcessNotice
{
    QString url;
    QString kwd;
    qint64 depth = 0;
    qint64 waitlistcount = 0;
};

// One finding new to the stored findings.
struct FindingNotice
{
    QString data;
    QString url;
    QString kwd;
    qint64 depth = 0;
};

// One page that failed: it was fetched, or tried, and yields nothing.
struct FailureNotice
{
    QString url;
    QString reason; // one line: "HTTP status 404", "the page is not valid UTF-8", ...
};

Q_DECLARE_METATYPE(ProcessNotice)
Q_DECLARE_METATYPE(FindingNotice)
Q_DECLARE_METATYPE(FailureNotice)

// Registers the payload types for queued delivery; called before any worker starts.
void register_crawl_notice_types();

// Notices cross from a worker (or the window's check thread) to the GUI thread through Qt's event
// queue, whose locks ThreadSanitizer cannot see. The pair below states in standard-library terms
// the order that the queue gives anyway, so that the tool checks each slot against everything the
// sender did before it sent the notice.

// Why: marks everything this thread did so far as visible to whoever takes the notice. Called by
// the sender once a notice is built, right before it is emitted.
void notice_sent();
// Why: the receiving slot's half of the pair; called before the slot reads the notice, so the
// tool sees the slot as ordered after the sender's notice_sent().
void notice_taken();
