#pragma once
// Small UTF-8 text helpers. White space in the program's sense is the characters with the
// Unicode White_Space property; it is what typed names, addresses and passwords are trimmed of.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

namespace ormel {

// `pattern` with its "{}" placeholders replaced by `values` in order; placeholders beyond the
// values stay as they are.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values);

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

// The one ASCII case helper: only the letters A to Z and a to z change case, every other
// byte stays (protocol words, attributes, keywords).
char ascii_upper(char c);
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);
bool ascii_iequals(std::string_view a, std::string_view b);

}  // namespace ormel
