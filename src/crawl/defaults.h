#pragma once
// The built-in defaults of the stored crawl settings, shared by every host of the crawl core. The
// ready patterns live in crawl/readypatterns; their old names here refer to that table.

#include <cstddef>

#include <QString>

#include "crawl/readypatterns.h"

namespace crawl {

// The program's version, as the build configures it.
extern const QString version;

extern const QString default_search_engine;
extern const qint64 default_searchdepth;
extern const QString default_blacklist;
extern const QString default_whitelist;
// The keyword box's text until the window has saved one.
extern const QString default_keywords;
extern const QString default_proxies;

// Worker threads of a task: the window's, and the harvester's unless told otherwise.
constexpr int default_workers = 20;
// In the window, a task whose queue has stayed empty this long, with no page in hand, is over.
constexpr int window_idle_seconds = 10;
// How long a harvester without lines waits for a task in a shared store that another one seeds.
constexpr int shared_join_seconds = 10;
// The file names of the two kinds of store: the window's (beside its executable; the harvester's
// default in the current folder) and a web task's.
constexpr char default_store_name[] = "mydata";
constexpr char default_web_store_name[] = "web.mydata";

// The links a web task takes from one page, in page order; the rest are dropped (a page of 10 MB
// can hold some 700,000, which no real page needs and which would make its one transaction long).
constexpr std::size_t max_links_per_page = 100000;

// The ready patterns' texts (crawl/readypatterns); the e-mail pattern is also the default of the
// stored pattern.
extern const QString& default_email_regex;
extern const QString& default_phone_regex;
extern const QString& default_zipcode_regex;
extern const QString& default_custom_regex;

} // namespace crawl
