#pragma once
// A finding as the harvester prints it on standard output: a tab-separated line (--json prints the
// JSON line of utils/export/findingsfile).

#include <cstdint>
#include <string>
#include <string_view>

namespace harvest {

// "data<TAB>url<TAB>kwd\n" with \\, \t, \n and \r written for a backslash, tab, line feed and
// carriage return inside a field.
std::string tsv_line(std::string_view data, std::string_view url, std::string_view kwd);

} // namespace harvest
