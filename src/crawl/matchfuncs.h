#pragma once
// Shell-style wildcard tests of the black and white lists of findings, used by the workers.

#include <string>
#include <vector>

namespace crawl {

// True when the lower-cased text matches at least one non-empty lower-cased pattern of defs.
bool match_string_inlist(const std::string& mystr, const std::vector<std::string>& defs);

// True when the whole text matches the pattern; letter case ignored only when ignorecase is true.
bool wildcard_match(const std::string& mystr, const std::string& wildcard, bool ignorecase = false);

} // namespace crawl
