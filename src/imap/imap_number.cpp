/*
 * Reads unsigned decimal text into an integer with an upper bound, refusing empty text, any
 * non-digit and any value above the bound.
 */
#include "imap/imap_number.h"

namespace ormel {

static std::optional<uint64_t> parse_bounded(std::string_view digits, uint64_t max) {
  if (digits.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(c - '0');
    // Checked before multiplying, so nothing wraps. With bound 4294967295 and value 429496729,
    // digit 6 gives (4294967295-6)/10 = 429496728, so it is refused; digit 5 gives 429496729, so
    // 4294967295 is accepted.
    if (value > (max - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<uint32_t> parse_imap_number(std::string_view digits) {
  auto v = parse_bounded(digits, UINT32_MAX);
  if (!v) return std::nullopt;
  return static_cast<uint32_t>(*v);
}

std::optional<uint32_t> parse_imap_nz_number(std::string_view digits) {
  auto v = parse_imap_number(digits);
  if (!v || *v == 0) return std::nullopt;
  return v;
}

std::optional<uint64_t> parse_imap_number64(std::string_view digits) {
  return parse_bounded(digits, static_cast<uint64_t>(INT64_MAX));
}

}  // namespace ormel
