#pragma once
// A web task's rules of a page: the page fetched as servers send it (every compression, a body cap,
// responses that are no text dropped after their headers, each redirect hop offered to the store,
// which refuses a hop to an address already fetched in the task), decoded as a browser decodes it,
// the findings the pattern's matches in its text, and the links as a browser reads them (every
// kind of link, resolved against the final address and the page's base, in one normal form),
// through the search-result filter with their letter case kept. An address is never passed over
// here: the store fetches each one once per task.

#include "crawl/pagerules.h"

namespace crawl {

RulesFactory web_rules();

} // namespace crawl
