#include "app/notices.h"

void register_notice_types()
{
    qRegisterMetaType<ProcessNotice>("ProcessNotice");
    qRegisterMetaType<FindingNotice>("FindingNotice");
    qRegisterMetaType<DocLink>("DocLink");
    qRegisterMetaType<SiteInfo>("SiteInfo");
}
