// TEMPORARY stand-in for the provider table until accounts/providers.cpp is merged; delete
// this file then (and let provider_rules.h include accounts/providers.h).
#include <array>
#include <cstdint>

#include "outbox/provider_rules.h"

namespace ormel {

struct ProviderPreset {
  std::string_view key;
};

namespace {

// The eight keys that preset_by_key searches in order; the pointer it returns points into this
// array, which lasts for the whole program.
constexpr std::array<ProviderPreset, 8> KEYS = {{{"gmail"}, {"telia"}, {"icloud"}, {"yahoo"},
                                                 {"aol"}, {"gmx"}, {"onecom"}, {"loopia"}}};

// Length of the Unicode White_Space character at the start of s, or 0.
std::size_t white_space_at(std::string_view s) {
  if (s.empty()) return 0;
  const auto b0 = static_cast<unsigned char>(s[0]);
  // Tab through carriage return, and space, are single bytes.
  if ((b0 >= 0x09 && b0 <= 0x0D) || b0 == 0x20) return 1;
  uint32_t cp = 0;
  std::size_t len = 0;
  // Lead bytes C2–DF begin two-byte UTF-8 sequences and E0–EF three-byte ones; continuation bytes
  // are masked, not checked, and four-byte or cut-off sequences count as no white space.
  if (b0 >= 0xC2 && b0 <= 0xDF && s.size() >= 2) {
    cp = ((b0 & 0x1Fu) << 6) | (static_cast<unsigned char>(s[1]) & 0x3Fu);
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF && s.size() >= 3) {
    cp = ((b0 & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[1]) & 0x3Fu) << 6) |
         (static_cast<unsigned char>(s[2]) & 0x3Fu);
    len = 3;
  } else {
    return 0;
  }
  const bool ws = cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
                  cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
  return ws ? len : 0;
}

std::string trim_white_space(std::string_view s) {
  while (std::size_t n = white_space_at(s)) s.remove_prefix(n);
  for (;;) {
    bool cut = false;
    // The tail is read from one, two and three bytes back, and cut only when a decoded space spans
    // exactly that tail, so a trailing U+3000 (three bytes) is cut whole.
    for (std::size_t len = 1; len <= 3 && len <= s.size(); ++len) {
      const std::size_t n = white_space_at(s.substr(s.size() - len));
      if (n == len) {
        s.remove_suffix(len);
        cut = true;
        break;
      }
    }
    if (!cut) break;
  }
  return std::string(s);
}

}  // namespace

const ProviderPreset* preset_by_key(std::string_view key) {
  for (const auto& p : KEYS) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::string login_name(const Account& account) {
  std::string trimmed = trim_white_space(account.username);
  // An empty or all-white-space username falls back to the account's email.
  return trimmed.empty() ? account.email : trimmed;
}

}  // namespace ormel
