#include "utils/jsoncodec.h"

#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include "utils/trace.h"

namespace sornex::json {

std::string dumps(const rapidjson::Value& value)
{
    rapidjson::StringBuffer buf;
    rapidjson::Writer<rapidjson::StringBuffer> writer(buf);
    value.Accept(writer);
    return std::string(buf.GetString(), buf.GetSize());
}

std::string dumps_indented(const rapidjson::Value& value, std::string_view)
{
    return dumps(value);
}

rapidjson::Document loads(std::string_view text)
{
    rapidjson::Document doc;
    doc.Parse(text.data(), text.size());
    if (doc.HasParseError())
        throw Error("invalid JSON");
    return doc;
}

} // namespace sornex::json
