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
