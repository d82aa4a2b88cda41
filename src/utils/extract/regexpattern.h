#pragma once
// A compiled Perl-style regular expression (PCRE2, JIT where available) with the conventions of the
// extraction engine: UTF-8 texts, Unicode-aware \d \s \w \b, "." not matching a line feed, "$"
// matching at the end and before a final line feed, line feed as the only newline.
//
// A pattern is immutable once compiled; every match operation keeps its state on its own, so one
// pattern may be used from several threads at once.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace sornex::extract {

class RegexPattern final
{
public:
    // Throws sornex::Error with the engine's message when the pattern is rejected.
    explicit RegexPattern(std::string_view pattern, bool caseless = false);
    ~RegexPattern();
    RegexPattern(const RegexPattern&) = delete;
    RegexPattern& operator=(const RegexPattern&) = delete;

    const std::string& source() const { return m_source; }
    std::uint32_t capture_count() const { return m_captures; }

    // Every non-overlapping match, scanning from the start of the text to its end; an empty match
    // counts, and the scan then goes on at the same place looking for a non-empty match. For each
    // match: without capturing groups the whole match; with exactly one group the text of that
    // group (empty where it took no part); with two or more groups the whole match.
    // Throws sornex::Error when the text is not valid UTF-8 or when the engine gives up on it
    // (match, depth or memory limit). The text is checked once, unless the caller vouches for it
    // with Utf8::Valid (invalid text is then undefined behaviour).
    enum class Utf8
    {
        Check,
        Valid
    };
    std::vector<std::string_view> find_all(std::string_view text, Utf8 utf8 = Utf8::Check) const;

    // True when the pattern matches somewhere in the text; false for invalid UTF-8.
    bool search(std::string_view text) const;

private:
    std::string m_source;
    void* m_code = nullptr; // pcre2_code_8
    std::uint32_t m_captures = 0;
};

} // namespace sornex::extract
