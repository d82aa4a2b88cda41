#pragma once
// Turning the keyword box into the first queue entries, and the line-list rule shared by every
// multi-line setting.

#include <vector>

#include <QString>
#include <QStringList>

#include "crawl/taskstore.h"

namespace crawl {

// Splits at every line feed, strips carriage returns, line feeds, double quotes and spaces from
// both ends of each piece, and drops the pieces that are then empty.
QStringList line_list(const QString& text);

// UTF-8 percent-encoding of a keyword: letters, digits, "_", ".", "-", "~" and "/" stay, every
// other byte becomes %XX with upper-case hex digits (a space is %20).
QString percent_encode_keyword(const QString& keyword);

// The seed entries for a keyword box: an address line becomes one entry of its own, every other
// line one entry per search-engine template (lower-cased, "{keyword}" replaced).
std::vector<QueueEntry> make_seeds(const QString& keywords, const QString& search_engines);

} // namespace crawl
