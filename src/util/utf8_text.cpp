/*
 * Implements the UTF-8 and ASCII text helpers. decode_utf8_at is the strict core: is_valid_utf8
 * walks it forward, and trim_white_space applies it from both ends, where any 0 it returns stops
 * trimming as a non-space. fill_text and the ASCII case functions work byte by byte and need no
 * decoding.
 */
#include "util/utf8_text.h"

#include <cstdint>

namespace ormel {

// Scans left to right and uses up a value only at an exact "{}". For example, pattern "{} of {}"
// with the one value "a" gives "a of {}", because once the values run out each brace is copied as
// a plain byte.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values) {
  std::string out;
  auto value = values.begin();
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '{' && i + 1 < pattern.size() && pattern[i + 1] == '}' &&
        value != values.end()) {
      out += *value++;
      ++i;
    } else {
      out += pattern[i];
    }
  }
  return out;
}

// Lead bytes 0xC0, 0xC1 and 0xF5 to 0xFF are refused at once, which rules out every two-byte
// overlong form. Longer forms are checked after assembly: E0 80 80 builds 0 and is refused as
// below 0x800, and ED A0 80 builds 0xD800, a surrogate.
size_t decode_utf8_at(std::string_view s, size_t pos, char32_t& out) {
  if (pos >= s.size()) return 0;
  auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
  uint8_t c = b(pos);
  size_t len;
  char32_t cp;
  if (c < 0x80) {
    out = c;
    return 1;
  } else if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  // A sequence cut short by the end of the text gives 0 instead of reading past it.
  if (pos + len > s.size()) return 0;
  for (size_t i = 1; i < len; ++i) {
    if ((b(pos + i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(pos + i) & 0x3F);
  }
  if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
      (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  out = cp;
  return len;
}

bool is_valid_utf8(std::string_view text) {
  size_t pos = 0;
  while (pos < text.size()) {
    char32_t cp;
    size_t len = decode_utf8_at(text, pos, cp);
    if (len == 0) return false;
    pos += len;
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::string trim_white_space(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    char32_t cp;
    size_t len = decode_utf8_at(text, begin, cp);
    if (len == 0 || !is_white_space(cp)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character (at most 4 bytes).
    size_t start = end - 1;
    // Stopping at `begin` keeps the front that was already trimmed from being read again. Stopping
    // after three continuation bytes keeps a run of stray ones from pushing the search further
    // back.
    while (start > begin && end - start < 4 && (static_cast<uint8_t>(text[start]) & 0xC0) == 0x80)
      --start;
    char32_t cp;
    size_t len = decode_utf8_at(text, start, cp);
    // A decoded length that does not reach exactly to `end` means stray continuation bytes or a
    // broken sequence, which count as non-space. For "a" followed by C2 A0, the step back lands on
    // C2, decodes U+00A0 of length 2 and trims it, leaving "a".
    if (len != end - start || !is_white_space(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

char ascii_upper(char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

// Sizes are compared first; after that, every byte outside A to Z and a to z must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ascii_upper(a[i]) != ascii_upper(b[i])) return false;
  }
  return true;
}

}  // namespace ormel
