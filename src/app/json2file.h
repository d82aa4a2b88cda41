#pragma once
// A whole JSON file read or written at once (the settings file).

#include <string>

#include <rapidjson/document.h>

namespace json2file {

// Parses the whole file (strict UTF-8, no byte-order mark). Throws sornex::Error on failure.
rapidjson::Document file2json(const std::string& filename);

// Writes data as the whole file: four-space layout, the system's line ending, no final line
// break. The file is truncated and rewritten in place; a missing folder is not created.
// Throws sornex::Error on failure.
void json2file(const std::string& filename, const rapidjson::Value& data);

} // namespace json2file
