#pragma once
// Numbers read from an IMAP server. Every number on the wire goes through these: digits only,
// no sign, no empty text, and a value that does not fit is refused rather than wrapped.
#include <cstdint>
#include <optional>
#include <string_view>

namespace ormel {

// number (RFC 3501): 0 to 4294967295.
std::optional<uint32_t> parse_imap_number(std::string_view digits);
// nz-number: 1 to 4294967295 (sequence numbers and UIDs).
std::optional<uint32_t> parse_imap_nz_number(std::string_view digits);
// number64 (RFC 9051: sizes, literal lengths, mod-sequences): 0 to 2^63-1.
std::optional<uint64_t> parse_imap_number64(std::string_view digits);

}  // namespace ormel
