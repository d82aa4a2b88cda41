#pragma once
// UTF-8 helpers of the extraction engine: strict validation (also of a body that arrives in
// pieces), decoding with replacement characters, code points, and full Unicode lower-casing.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace sornex::text {

// Strict UTF-8 validation of a byte stream fed in pieces: no overlong forms, no surrogates, nothing
// above U+10FFFF. feed() returns false as soon as the bytes seen so far cannot begin a valid text;
// complete() tells whether the stream ends on a character boundary.
class Validator
{
public:
    bool feed(const char* data, std::size_t size);
    bool complete() const { return m_state == 0 && m_ok; }
    bool failed() const { return !m_ok; }

private:
    // Continuation bytes still expected, and the allowed range of the next one.
    int m_state = 0;
    unsigned char m_lo = 0x80;
    unsigned char m_hi = 0xBF;
    bool m_ok = true;
};

// Strict validation of a whole text: the offset of the first byte at which bytes stop being UTF-8
// (the lead byte of a bad or cut-off sequence), or npos when they are valid. With Nul::Invalid a
// zero byte counts as invalid too, as JSON text cannot hold one. The one check of the program;
// Validator is the same rule for a text that arrives in pieces.
enum class Nul
{
    Valid,
    Invalid
};
std::size_t find_invalid(std::string_view bytes, Nul nul = Nul::Valid);
bool is_valid(std::string_view bytes);

// The strict UTF-8 character that starts at bytes[i]; i moves past it. Nothing, and i unchanged,
// when no valid character starts there.
std::optional<char32_t> next_code_point(std::string_view bytes, std::size_t& i);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subsequence (the
// practice that Unicode recommends, and that common UTF-8 decoders with a "replace" mode follow).
std::string decode_lossy(std::string_view bytes);

// Appends the UTF-8 form of a code point (at most U+10FFFF).
void append_utf8(std::string& out, char32_t cp);

// Code points of a text; invalid sequences become U+FFFD as in decode_lossy.
std::u32string to_utf32(std::string_view text);
std::string from_utf32(std::u32string_view text);

// Full Unicode lower-case mapping (multi-character mappings and the final form of capital sigma
// included). Invalid UTF-8 is replaced as in decode_lossy first.
std::string to_lower(std::string_view text);
// The same into out (replacing its content), reusing out's storage.
void to_lower_into(std::string& out, std::string_view text);

} // namespace sornex::text
