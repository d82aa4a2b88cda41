#pragma once
// Payloads that the worker and check threads hand to the main window with their signals. Each is
// copied into the queued event, so the sending thread keeps no reference to it.

#include <QList>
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

struct DocLink
{
    QString title;
    QString link;
};

// Result of the version and documents check.
struct SiteInfo
{
    bool upgradebtn = false;
    QString info;
    QList<DocLink> doclist;
};

Q_DECLARE_METATYPE(ProcessNotice)
Q_DECLARE_METATYPE(FindingNotice)
Q_DECLARE_METATYPE(DocLink)
Q_DECLARE_METATYPE(SiteInfo)

// Registers the payload types for queued delivery; called once before any thread starts.
void register_notice_types();

// Notices cross from a worker or check thread to the GUI thread through Qt's event queue, whose
// locks ThreadSanitizer cannot see. The sender calls notice_sent() once a notice is built, right
// before it emits it; the receiving slot calls notice_taken() before it reads the notice. The pair
// states in standard-library terms the order that the queue gives anyway, so that the tool checks
// the slots against everything the sender did before.
void notice_sent();
void notice_taken();
