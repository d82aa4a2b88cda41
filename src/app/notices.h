#pragma once
// Payloads of the window's own threads: the version and documents check. The workers' payloads
// come with the crawl core.

#include <QList>
#include <QMetaType>
#include <QString>

#include "crawl/notices.h"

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

Q_DECLARE_METATYPE(DocLink)
Q_DECLARE_METATYPE(SiteInfo)

// Registers every payload type of the window's threads and of the workers for queued delivery;
// called once before any thread starts.
void register_notice_types();
