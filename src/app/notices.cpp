#include "app/notices.h"

void register_notice_types()
{
    register_crawl_notice_types();
    qRegisterMetaType<DocLink>("DocLink");
    qRegisterMetaType<SiteInfo>("SiteInfo");
}
