// The ready patterns' texts. The extraction engine applies a pattern to the raw text of a page
// (markup, scripts and all) with PCRE2 in UTF mode, so each pattern states its own edges: a
// finding must never begin or end in the middle of what it names, whatever stands next to it.
// Digits are written [0-9] and letters [A-Za-z] or \p{L} rather than \d, \w or \b, whose meaning
// depends on Unicode options, so that the patterns mean the same in every PCRE2 program (grep -P
// included) and a run of Arabic-Indic digits is not half a phone number.

#include "crawl/readypatterns.h"

namespace crawl {

const std::array<ReadyPattern, 4>& ready_patterns()
{
    // The texts are made here rather than as constants of the file: the defaults of the crawl
    // settings refer to this table while the program's globals are being made.
    static const std::array<ReadyPattern, 4> table{{
        // E-mail addresses, upper and lower case alike (Mary@acme.org, INFO@COMPANY.COM).
        //   (?<![\p{L}\p{N}_+]|[\p{L}\p{N}_+][.-])
        //       not inside a longer address: no letter (of any script), digit, "_" or "+" just
        //       before, nor a "." or "-" that follows one (john.smith@ never yields smith@, and
        //       an address glued to a word of another script yields nothing rather than its tail);
        //       an ellipsis or an HTML comment's "<!--" before it does not count
        //   [A-Za-z0-9_][A-Za-z0-9_+-]*(?:\.[A-Za-z0-9_+-]+)*@
        //       the local part, dots only between characters
        //   (?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,}
        //       the domain's labels and a top-level domain of letters; the full stop that ends a
        //       sentence is not taken, as a label must follow a dot
        //   (?![\p{L}\p{N}_]|-[\p{L}\p{N}])
        //       not ending inside a longer name: acme.com1 and acme.org-x yield nothing, while
        //       acme.org--> and acme.org. yield acme.org
        // File names such as logo@2x.png have the form of an address; the default black list
        // drops them.
        {QStringLiteral("email"), QStringLiteral("Email"), QStringLiteral("e-mail addresses, any letter case"),
         QStringLiteral(R"((?<![\p{L}\p{N}_+]|[\p{L}\p{N}_+][.-])[A-Za-z0-9_][A-Za-z0-9_+-]*)"
                        R"((?:\.[A-Za-z0-9_+-]+)*@(?:[A-Za-z0-9-]+\.)+[A-Za-z]{2,})"
                        R"((?![\p{L}\p{N}_]|-[\p{L}\p{N}]))")},

        // US phone numbers: (617) 555-0142, (617)555-0142, 617-555-0142, 617.555.0199,
        // 617 555 0142, 555-0142, and with the country code +1 617-555-0142 or 1-800-555-0199.
        //   (?<![0-9]|[0-9][-. ])
        //       not a piece of a longer number: no digit just before, nor a digit and a
        //       separator, so that +44 20 7946 0958 yields no 946 0958 and +44 161 496 0000 no
        //       161 496 0000 (this also skips the second of two numbers with only a space
        //       between them)
        //   (?:\+?1[-. ]?)?
        //       the US country code, taken with the number since the rule above refuses to start
        //       right after it
        //   (?:\([0-9]{3}\) ?|[0-9]{3}[-. ])?[0-9]{3}[-. ][0-9]{4}
        //       an optional area code, then the seven digits; the groups are always separated,
        //       as a bare run of seven or ten digits is as often an order number, an identifier
        //       or a Unix time
        //   (?![0-9]|[-.][0-9])
        //       not followed by more of a number (02118-1234 is no 118-1234, and
        //       20231231123456 yields nothing)
        {QStringLiteral("phone"), QStringLiteral("Phone"),
         QStringLiteral("US phone numbers: (617) 555-0142, 617.555.0199, 555-0142"),
         QStringLiteral(R"((?<![0-9]|[0-9][-. ])(?:\+?1[-. ]?)?(?:\([0-9]{3}\) ?|[0-9]{3}[-. ])?)"
                        R"([0-9]{3}[-. ][0-9]{4}(?![0-9]|[-.][0-9]))")},

        // US ZIP codes: 02118 and ZIP+4 02118-1234.
        //   (?<![\p{L}\p{N}_]|[0-9][.-])
        //       not inside a word or a longer number (A12345, 1.12345, 2024-12345)
        //   [0-9]{5}(?:-[0-9]{4})?
        //   (?![\p{L}\p{N}_]|[.-][0-9])
        //       nor followed by one (12345th, 12345.67, 02118-12345)
        // The earlier text never matched at the very first character of the page text. That
        // position says nothing about five digits, and a plain-text page that began with a ZIP
        // code lost it, so the rule is gone.
        {QStringLiteral("zip"), QStringLiteral("Zip Code"), QStringLiteral("US ZIP codes: 02118, 02118-1234"),
         QStringLiteral(R"((?<![\p{L}\p{N}_]|[0-9][.-])[0-9]{5}(?:-[0-9]{4})?(?![\p{L}\p{N}_]|[.-][0-9]))")},

        // The user's own pattern: the button empties the box.
        {QStringLiteral("custom"), QStringLiteral("Custom"), QString(), QString()},
    }};
    return table;
}

const ReadyPattern& ready_pattern(ReadyPattern::Id id)
{
    return ready_patterns()[id];
}

const ReadyPattern* named_ready_pattern(const QString& name)
{
    for (const ReadyPattern& p : ready_patterns()) {
        if (p.name == name && !p.pattern.isEmpty())
            return &p;
    }
    return nullptr;
}

} // namespace crawl
