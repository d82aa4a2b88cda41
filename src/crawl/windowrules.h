#pragma once
// The window's rules of a page: the page is fetched as the window's fetcher fetches it (UTF-8 text
// only), the findings are the pattern's matches, the links are the href values that are absolute,
// scheme-relative or root-relative, made absolute and lower-cased, with the search-result link
// filter applied; and each worker passes over an address it took up before in its run (letter case
// ignored). The window's tasks, and the harvester's tasks in the window's store, run with them.

#include "crawl/pagerules.h"

namespace crawl {

RulesFactory window_rules();

} // namespace crawl
