// Finding texts for standard output and the line-based exports.

#include "harvest/findingtext.h"

#include <initializer_list>

#include <rapidjson/document.h>

#include "utils/text/jsoncodec.h"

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

void append_csv_field(std::string& out, std::string_view field)
{
    if (field.find_first_of(",\"\r\n") == std::string_view::npos) {
        out += field;
        return;
    }
    out += '"';
    for (const char c : field) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
}

// A spreadsheet takes a cell that begins with one of these for a formula (a tab or a carriage
// return may be dropped before the rest is read as one).
bool formula_start(std::string_view field)
{
    return !field.empty() && std::string_view("=+-@\t\r").find(field.front()) != std::string_view::npos;
}

std::string defended(std::string_view field)
{
    std::string out;
    out.reserve(field.size() + 1);
    out += '\'';
    out += field;
    return out;
}

using sornex::json::string_value;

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

std::string json_line(std::string_view data, std::string_view url, std::string_view kwd, std::int64_t depth)
{
    rapidjson::Document record(rapidjson::kObjectType);
    auto& alloc = record.GetAllocator();
    record.AddMember("data", string_value(data, alloc), alloc);
    record.AddMember("url", string_value(url, alloc), alloc);
    record.AddMember("kwd", string_value(kwd, alloc), alloc);
    record.AddMember("depth", rapidjson::Value(depth), alloc);
    std::string out = sornex::json::dumps(record);
    out += '\n';
    return out;
}

std::string csv_record(std::string_view a, std::string_view b, std::string_view c)
{
    return record_line({a, b, c}, ',', "\r\n", append_csv_field);
}

std::string csv_finding(std::string_view data, std::string_view url, std::string_view kwd)
{
    if (!formula_start(data) && !formula_start(url) && !formula_start(kwd))
        return csv_record(data, url, kwd);
    const auto safe = [](std::string_view field) {
        return formula_start(field) ? defended(field) : std::string(field);
    };
    return csv_record(safe(data), safe(url), safe(kwd));
}

} // namespace harvest
