// One member of the settings file at a time, for the theme step at start and the settings dialog.

#include "app/confighelp.h"

#include "app/json2file.h"
#include "utils/base/trace.h"

namespace confighelp {
namespace {

std::string where(const char* function, const std::string& fieldname)
{
    return sornex::format("confighelp::{}('{}')", function, fieldname);
}

} // namespace

rapidjson::Document get_value(const std::string& filename, const std::string& fieldname,
                              const rapidjson::Value& defaultvalue)
{
    rapidjson::Document result;
    try {
        const rapidjson::Document doc = json2file::file2json(filename);
        if (!doc.IsObject())
            throw sornex::Error(sornex::format("{} does not hold a JSON object", filename));
        const auto member = doc.FindMember(fieldname);
        if (member == doc.MemberEnd())
            throw sornex::Error(sornex::format("{} has no member '{}'", filename, fieldname));
        result.CopyFrom(member->value, result.GetAllocator());
        return result;
    } catch (const std::exception& e) {
        sornex::print_trace(where("get_value", fieldname), e);
    }
    result.CopyFrom(defaultvalue, result.GetAllocator());
    return result;
}

void set_value(const std::string& filename, const std::string& fieldname, const rapidjson::Value& value)
{
    rapidjson::Document doc;
    try {
        doc = json2file::file2json(filename);
    } catch (const std::exception& e) {
        // Missing, unreadable or damaged: start afresh, the write below replaces it.
        sornex::print_trace(where("set_value", fieldname), e);
        doc.SetObject();
    }
    if (!doc.IsObject())
        throw sornex::Error(sornex::format("{} holds JSON that is not an object; left unchanged", filename));
    auto& alloc = doc.GetAllocator();
    rapidjson::Value copy(value, alloc);
    const auto member = doc.FindMember(fieldname);
    if (member != doc.MemberEnd())
        member->value = copy;
    else
        doc.AddMember(rapidjson::Value(fieldname, alloc), copy, alloc);
    json2file::json2file(filename, doc);
}

} // namespace confighelp
