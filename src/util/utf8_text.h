#pragma once
// Small UTF-8 text helpers. White space in the program's sense is the characters with the
// Unicode White_Space property; it is what typed names, addresses and passwords are trimmed of.
#include <cstddef>
#include <string>
#include <string_view>

namespace ormel {

// True when every byte sequence is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool is_valid_utf8(std::string_view text);

// Decodes the character that starts at byte `pos` of `text` into `out`; returns its length in
// bytes, or 0 when the bytes there are not a well-formed UTF-8 sequence.
size_t decode_utf8_at(std::string_view text, size_t pos, char32_t& out);

bool is_white_space(char32_t c);

// `text` without white space at either end. Bytes that are not valid UTF-8 count as
// non-space, so trimming never cuts into them.
std::string trim_white_space(std::string_view text);

// Only the letters A to Z made lower case; every other byte stays.
std::string ascii_lower(std::string_view text);

}  // namespace ormel
