// A finding as the harvester prints it on standard output.

#include "harvest/findingtext.h"

#include <initializer_list>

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

// The fields, each written by append_field, between separators and ended by end.
std::string record_line(std::initializer_list<std::string_view> fields, char separator, std::string_view end,
                        void (*append_field)(std::string&, std::string_view))
{
    std::size_t size = end.size();
    for (const std::string_view field : fields)
        size += field.size() + 1;
    std::string out;
    out.reserve(size);
    for (auto field = fields.begin(); field != fields.end(); ++field) {
        if (field != fields.begin())
            out += separator;
        append_field(out, *field);
    }
    out += end;
    return out;
}

} // namespace

std::string tsv_line(std::string_view data, std::string_view url, std::string_view kwd)
{
    return record_line({data, url, kwd}, '\t', "\n", append_escaped);
}

} // namespace harvest
