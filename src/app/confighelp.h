#pragma once
// One member of the settings file at a time.

#include <string>

#include <rapidjson/document.h>

namespace confighelp {

// The member's value, or a copy of defaultvalue (with a trace) on any failure.
rapidjson::Document get_value(const std::string& filename, const std::string& fieldname,
                              const rapidjson::Value& defaultvalue);

// Sets the member (keeping the others and their order) and rewrites the file. Throws
// sornex::Error when the file holds JSON that is not an object or cannot be written.
void set_value(const std::string& filename, const std::string& fieldname, const rapidjson::Value& value);

} // namespace confighelp
