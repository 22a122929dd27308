#include "util/json_text.h"

#include <charconv>

namespace ormel {
namespace {

// What a lead byte asks for: the sequence length and the range of the byte after it (later
// continuation bytes are always 80..BF). Length 0: no lead byte.
struct Lead {
  size_t length;
  unsigned char low;
  unsigned char high;
};

Lead lead_of(unsigned char b) {
  if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
  if (b == 0xE0) return {3, 0xA0, 0xBF};
  if (b == 0xED) return {3, 0x80, 0x9F};  // no surrogates
  if (b >= 0xE1 && b <= 0xEF) return {3, 0x80, 0xBF};
  if (b == 0xF0) return {4, 0x90, 0xBF};
  if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
  if (b == 0xF4) return {4, 0x80, 0x8F};  // nothing above U+10FFFF
  return {0, 0, 0};
}

// The bytes from text[i] that fit a sequence: the lead byte and the continuation bytes that
// follow it in range. Equal to the sequence length exactly when the sequence is well formed.
size_t fitting_prefix(std::string_view text, size_t i, Lead lead) {
  size_t k = 1;
  while (k < lead.length && i + k < text.size()) {
    auto c = static_cast<unsigned char>(text[i + k]);
    unsigned char low = k == 1 ? lead.low : 0x80;
    unsigned char high = k == 1 ? lead.high : 0xBF;
    if (c < low || c > high) break;
    ++k;
  }
  return k;
}

const char HEX[] = "0123456789abcdef";

}  // namespace

size_t utf8_sequence_length(std::string_view text, size_t i) {
  Lead lead = lead_of(static_cast<unsigned char>(text[i]));
  if (lead.length == 0) return 0;
  return fitting_prefix(text, i, lead) == lead.length ? lead.length : 0;
}

void write_json_string(std::string& out, std::string_view s) {
  out += '"';
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    size_t run = i;
    while (run < n) {
      auto c = static_cast<unsigned char>(s[run]);
      if (c < 0x20 || c == '"' || c == '\\' || c >= 0x80) break;
      ++run;
    }
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      Lead lead = lead_of(c);
      size_t fit = lead.length ? fitting_prefix(s, i, lead) : 1;
      if (lead.length && fit == lead.length) {
        out.append(s.data() + i, fit);
      } else {
        // One replacement for the lead byte and the continuation bytes that fitted it; the
        // byte that broke the sequence is read again on its own.
        out += "\xEF\xBF\xBD";
      }
      i += fit;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        const char escape[] = {'\\', 'u', '0', '0', HEX[c >> 4], HEX[c & 0xF]};
        out.append(escape, sizeof escape);
      }
    }
    ++i;
  }
  out += '"';
}

void write_json_int(std::string& out, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

void write_json_uint(std::string& out, uint64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  out.append(buf, r.ptr);
}

}  // namespace ormel
