// Finding texts for standard output and the line-based exports.

#include "harvest/findingtext.h"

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

rapidjson::Value string_value(std::string_view s, rapidjson::Document::AllocatorType& alloc)
{
    return rapidjson::Value(s.data(), static_cast<rapidjson::SizeType>(s.size()), alloc);
}

} // namespace

std::string tsv_line(std::string_view data, std::string_view url, std::string_view kwd)
{
    std::string out;
    out.reserve(data.size() + url.size() + kwd.size() + 4);
    append_escaped(out, data);
    out += '\t';
    append_escaped(out, url);
    out += '\t';
    append_escaped(out, kwd);
    out += '\n';
    return out;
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
    std::string out;
    out.reserve(a.size() + b.size() + c.size() + 8);
    append_csv_field(out, a);
    out += ',';
    append_csv_field(out, b);
    out += ',';
    append_csv_field(out, c);
    out += "\r\n";
    return out;
}

} // namespace harvest
