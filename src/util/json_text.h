#pragma once
// JSON text written straight into a buffer, for results too large to build as Json values
// first. Every piece is byte for byte what dump_compact writes for the same value.
#include <cstdint>
#include <string>
#include <string_view>

namespace ormel {

// A JSON string: quotes, the escapes \" \\ \b \f \n \r \t, other bytes below 0x20 as \u00xx,
// everything else as it stands; each invalid UTF-8 sequence (a bad lead byte, or a lead byte
// with the continuation bytes that fit it) becomes U+FFFD.
void write_json_string(std::string& out, std::string_view text);

void write_json_int(std::string& out, int64_t value);
void write_json_uint(std::string& out, uint64_t value);
inline void write_json_bool(std::string& out, bool value) { out += value ? "true" : "false"; }

// Length of the well-formed UTF-8 sequence starting at text[i] (1 to 4), or 0 when the bytes
// there are no complete, well-formed sequence (no overlong forms, no surrogates, nothing
// above U+10FFFF).
size_t utf8_sequence_length(std::string_view text, size_t i);

}  // namespace ormel
