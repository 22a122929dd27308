/*
 * Turns IMAP mailbox names from modified UTF-7 into UTF-8. Literal text is copied, each "&...-"
 * segment is Base64-decoded into bytes, and those bytes are read as big-endian UTF-16 and
 * re-encoded as UTF-8. Malformed segments fall back to their original text, so decoding never
 * fails.
 */
#include "util/modified_utf7.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace ormel {

namespace {

int base64_value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/' || c == ',') return 63;  // modified UTF-7 writes "," for "/"
  return -1;
}

// Strict Base64 without padding; none on any fault.
std::optional<std::vector<uint8_t>> decode_base64(std::string_view text) {
  // Four characters carry three bytes, so a remainder of one character holds only 6 bits, which is
  // less than a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::vector<uint8_t> out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = base64_value(c);
    if (v < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(v);
    bits += 6;
    // A byte is taken as soon as 8 bits are pending, and bits above those pending are never read
    // again. "AOk" gives 18 bits: bytes 0x00 and 0xE9, with 2 zero bits left.
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<uint8_t>((acc >> bits) & 0xff));
    }
  }
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;  // unused bits set
  return out;
}

void append_utf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

void append_utf16be(std::string& out, const std::vector<uint8_t>& bytes) {
  constexpr uint32_t REPLACEMENT = 0xfffd;
  std::vector<uint16_t> units;
  // Pairs bytes into 16-bit units; a final odd byte has no partner and is skipped.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<uint16_t>((bytes[i] << 8) | bytes[i + 1]));
  }
  for (size_t i = 0; i < units.size(); ++i) {
    uint16_t u = units[i];
    if (u >= 0xd800 && u <= 0xdbff) {
      if (i + 1 < units.size() && units[i + 1] >= 0xdc00 && units[i + 1] <= 0xdfff) {
        // A high and a low surrogate combine: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 =
        // U+1F600.
        append_utf8(out, 0x10000 + ((u - 0xd800u) << 10) + (units[i + 1] - 0xdc00u));
        ++i;
      } else {
        append_utf8(out, REPLACEMENT);
      }
    } else if (u >= 0xdc00 && u <= 0xdfff) {
      append_utf8(out, REPLACEMENT);
    } else {
      append_utf8(out, u);
    }
  }
}

}  // namespace

std::string decode_modified_utf7(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    size_t amp = name.find('&', i);
    if (amp == std::string_view::npos) {
      out.append(name.substr(i));
      break;
    }
    out.append(name.substr(i, amp - i));
    size_t dash = name.find('-', amp + 1);
    // With no "-" ahead, this "&" is copied and scanning resumes just after it.
    if (dash == std::string_view::npos) {
      out += '&';
      i = amp + 1;
      continue;
    }
    if (dash == amp + 1) {
      out += '&';
      i = dash + 1;
      continue;
    }
    std::string_view segment = name.substr(amp + 1, dash - amp - 1);
    if (auto bytes = decode_base64(segment)) {
      append_utf16be(out, *bytes);
    } else {
      // The segment is not strict Base64, so the whole "&...-" span is copied unchanged.
      out.append(name.substr(amp, dash - amp + 1));
    }
    i = dash + 1;
  }
  return out;
}

}  // namespace ormel
