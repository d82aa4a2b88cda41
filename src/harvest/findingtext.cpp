// A finding as the harvester prints it on standard output.

#include "harvest/findingtext.h"

#include "utils/export/findingsfile.h"

namespace harvest {
namespace {

void append_escaped(std::string& out, std::string_view field)
{
    for (const char c : field) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

} // namespace

std::string tsv_line(std::string_view data, std::string_view url, std::string_view kwd)
{
    return sornex::exports::record_line({data, url, kwd}, '\t', "\n", append_escaped);
}

} // namespace harvest
