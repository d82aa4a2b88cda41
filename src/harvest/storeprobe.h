#pragma once
// A look at an existing data store before the harvester relies on it: the store's own reads turn
// every failure into a default value, which would make a damaged store look like an empty task.

#include <optional>
#include <string>

namespace harvest {

// Why the SQLite file at path cannot be read, or nothing when it can. Opens the file read-only
// and creates nothing.
std::optional<std::string> store_problem(const std::string& path);

} // namespace harvest
