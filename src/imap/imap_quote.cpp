/*
 * Writes outside text into commands as a quoted string or a literal, and tests whether text may go
 * into a command unquoted.
 */
#include "imap/imap_quote.h"

namespace ormel {

std::optional<std::string> imap_quote(std::string_view text, bool literal_plus) {
  bool eight_bit = false;
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (static_cast<unsigned char>(c) > 0x7f) eight_bit = true;
  }
  if (eight_bit) {
    // The count is in bytes: a five-byte text with one 8-bit byte becomes "{5}\r\n" followed by
    // the text.
    std::string out = "{" + std::to_string(text.size()) + (literal_plus ? "+}\r\n" : "}\r\n");
    out += text;
    return out;
  }
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (char c : text) {
    if (c == '\r' || c == '\n' || c == '\0') return std::nullopt;
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

bool is_safe_command_text(std::string_view text) {
  for (char c : text) {
    // A byte above 0x7f fails the first test when char is signed and the second when it is not.
    if (c < 0x20 || c > 0x7e) return false;
  }
  return true;
}

bool is_imap_atom(std::string_view text, bool allow_wildcards, bool allow_backslash) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c <= 0x20 || c > 0x7e) return false;
    switch (c) {
      case '(': case ')': case '{': case '"':
        return false;
      case '%': case '*':
        if (!allow_wildcards) return false;
        break;
      case '\\':
        if (!allow_backslash) return false;
        break;
      default:
        break;
    }
  }
  return true;
}

}  // namespace ormel
