#pragma once
// The ready patterns: the texts that the window's four pattern buttons put into the pattern box,
// the names that the harvester's --pattern accepts for them, and what each one finds. One table,
// read by the window's buttons, the harvester's options and its help; the e-mail pattern is also
// the default of the stored pattern (crawl/defaults).
//
// A pattern that a user stored or typed is never compared with these texts or rewritten: only a
// click on a button or a name given to --pattern yields them.

#include <array>
#include <cstddef>

#include <QString>

namespace crawl {

struct ReadyPattern
{
    // The table's rows, in the order of the window's buttons.
    enum Id : std::size_t
    {
        Email,
        Phone,
        Zip,
        Custom,
    };

    QString name;    // the harvester's --pattern name
    QString label;   // the window's button text
    QString finds;   // what the pattern finds, one short line for the harvester's help
    QString pattern; // the regular expression (PCRE2); empty for Custom
};

const std::array<ReadyPattern, 4>& ready_patterns();
const ReadyPattern& ready_pattern(ReadyPattern::Id id);

// The row whose name is name and whose pattern is not empty (Custom has no text to give), or null.
const ReadyPattern* named_ready_pattern(const QString& name);

} // namespace crawl
