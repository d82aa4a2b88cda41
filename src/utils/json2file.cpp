/*
 * Reading a file into JSON and writing a JSON value to a file both throw sornex::Error on every
 * call.
 */
#include "utils/json2file.h"

#include "utils/trace.h"

namespace json2file {

rapidjson::Document file2json(const std::string&)
{
    throw sornex::Error("not implemented");
}

void json2file(const std::string&, const rapidjson::Value&)
{
    throw sornex::Error("not implemented");
}

} // namespace json2file
