#pragma once
// The harvester's documentation from one source: the option table (names, argument, help text,
// the default shown) and the prose sections, made into the --help text and the manual page
// sornex-harvest.1. The options module builds its parser from the same table; the build runs the
// small program manualpage.cpp to write the manual page.

#include <vector>

#include <QString>
#include <QStringList>

#include "crawl/defaults.h"
#include "utils/net/fetchlimits.h"

namespace harvest {

// Figures that the command line itself decides and the help states.
constexpr int kDefaultWorkers = crawl::default_workers; // as many as the window runs
constexpr int kMaxWorkers = 1000;
constexpr const char* kDefaultStore = crawl::default_store_name;          // in the current folder
constexpr const char* kDefaultWebStore = crawl::default_web_store_name;   // a web task's, in the current folder
constexpr char kDefaultSchema[] = "sornex";                               // a web task's in PostgreSQL
constexpr int kDefaultLease = 60;                                         // seconds a PostgreSQL lease lasts
constexpr int kDefaultMaxSize = int(sornex::net::default_max_body_bytes); // bytes of a page body read
constexpr int kDefaultMaxTime = 120;                                      // seconds a web task's page may take in all
// How long an interrupted run takes at most to end its transfers: each looks at the stop at least
// once a second.
constexpr int kInterruptBound = 3;
// The status of a run that ended with work kept in the queue for the next one.
constexpr int kWorkKept = 4;

// A piece of documentation text: a paragraph, a term with its description, or lines shown as
// they are (commands, record layouts). Texts are plain ASCII; each renderer wraps and escapes them.
struct DocBlock
{
    enum Kind
    {
        Paragraph,
        Item,
        Verbatim,
    };
    Kind kind = Paragraph;
    QString term; // Item only
    QString text; // Verbatim: lines separated by line feeds
};

struct OptionRow
{
    QStringList names; // the one-letter name first when there is one; empty for the LINE arguments
    QString value;     // the argument's name; empty for a switch
    std::vector<DocBlock> help;
    QString default_shown; // stated after the first paragraph of help; empty when there is none
};

const std::vector<OptionRow>& option_table();

// "Usage: ..." and the whole help, every line at most 80 columns.
QString help_text();
// The manual page in roff with the man(7) macros.
QString manual_page();

} // namespace harvest
