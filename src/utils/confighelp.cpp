#include "utils/confighelp.h"

#include "utils/json2file.h"

namespace confighelp {

rapidjson::Document get_value(const std::string&, const std::string&, const rapidjson::Value& defaultvalue)
{
    rapidjson::Document doc;
    doc.CopyFrom(defaultvalue, doc.GetAllocator());
    return doc;
}

void set_value(const std::string& filename, const std::string&, const rapidjson::Value& value)
{
    json2file::json2file(filename, value);
}

} // namespace confighelp
