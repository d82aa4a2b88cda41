#pragma once
// UTF-8 helpers of the extraction engine: strict validation (also of a body that arrives in
// pieces), decoding with replacement characters, code points, and full Unicode lower-casing.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace utf8text {

// Strict UTF-8 validation of a byte stream fed in pieces: no overlong forms, no surrogates, nothing
// above U+10FFFF. feed() returns false as soon as the bytes seen so far cannot begin a valid text;
// complete() tells whether the stream ends on a character boundary.
class Validator
{
public:
    bool feed(const char* data, std::size_t size);
    bool complete() const { return state_ == 0 && ok_; }
    bool failed() const { return !ok_; }

private:
    // Continuation bytes still expected, and the allowed range of the next one.
    int state_ = 0;
    unsigned char lo_ = 0x80;
    unsigned char hi_ = 0xBF;
    bool ok_ = true;
};

bool is_valid(std::string_view bytes);

// Decodes bytes as UTF-8, putting U+FFFD in place of each maximal invalid subsequence (the
// practice that Unicode recommends, and that common UTF-8 decoders with a "replace" mode follow).
std::string decode_lossy(std::string_view bytes);

// Code points of a text; invalid sequences become U+FFFD as in decode_lossy.
std::u32string to_utf32(std::string_view text);
std::string from_utf32(std::u32string_view text);

// Full Unicode lower-case mapping (multi-character mappings and the final form of capital sigma
// included). Invalid UTF-8 is replaced as in decode_lossy first.
std::string to_lower(std::string_view text);
// The same into out (replacing its content), reusing out's storage.
void to_lower_into(std::string& out, std::string_view text);

} // namespace utf8text
