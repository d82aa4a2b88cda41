/*
 * Each get_value returns a copy of its default without reading the named file or field; the
 * two-argument form defaults to an empty string.
 */
#include "utils/sqlite3help.h"

namespace sqlite3help {

rapidjson::Document get_value(const std::string&, const std::string&, const rapidjson::Value& defaultvalue)
{
    rapidjson::Document doc;
    // Copies deeply into doc's own allocator, so the result does not depend on defaultvalue living
    // on.
    doc.CopyFrom(defaultvalue, doc.GetAllocator());
    return doc;
}

rapidjson::Document get_value(const std::string& filename, const std::string& fieldname)
{
    return get_value(filename, fieldname, rapidjson::Value(""));
}

void set_value(const std::string&, const std::string&, const rapidjson::Value&) {}

} // namespace sqlite3help
