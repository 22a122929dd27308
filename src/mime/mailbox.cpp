/*
 * Parses one mailbox as a person types it. The whole text is first checked for valid UTF-8 and for
 * control characters, then trimmed. It is then either handed whole to parse_smtp_address, or split
 * at the first unquoted "<" into a display name and the address before the final ">". The name
 * goes through parse_phrase; an empty name leaves the Mailbox without one.
 */
#include "mime/mailbox.h"

#include "smtp/smtp_text.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

bool is_wsp(char c) { return c == ' ' || c == '\t'; }

// Tab is left out so that it can still separate words; DEL counts as a control character.
bool is_control(unsigned char c) { return (c < 0x20 && c != '\t') || c == 0x7F; }

// atext (RFC 5322 3.2.3, with RFC 6532's UTF-8) plus "." of the obsolete phrase form.
bool is_phrase_char(unsigned char c) {
  // Each byte of a multi-byte sequence passes here; the text's UTF-8 validity is checked by
  // parse_mailbox beforehand.
  if (c >= 0x80) return true;
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}':
    case '~': case '.':
      return true;
    default:
      return false;
  }
}

// The display name before "<": words joined with single spaces; none when malformed.
std::optional<std::string> parse_phrase(std::string_view s) {
  std::string name;
  size_t i = 0;
  while (i < s.size()) {
    if (is_wsp(s[i])) {
      ++i;
      continue;
    }
    std::string word;
    if (s[i] == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        const char c = s[i];
        if (c == '"') {
          closed = true;
          ++i;
          break;
        }
        if (c == '\\') {
          // A backslash as the last byte leaves nothing to escape, so the phrase is malformed;
          // otherwise the escaped byte is kept as is, after the same control check.
          if (++i >= s.size()) return std::nullopt;
        }
        if (is_control(static_cast<unsigned char>(s[i]))) return std::nullopt;
        word += s[i];
        ++i;
      }
      if (!closed) return std::nullopt;
    } else {
      // An atom ends at white space or at a quote, so a"b" gives the two words a and b.
      while (i < s.size() && !is_wsp(s[i]) && s[i] != '"') {
        if (!is_phrase_char(static_cast<unsigned char>(s[i]))) return std::nullopt;
        word += s[i];
        ++i;
      }
    }
    // An empty quoted string adds no word and no extra space: "" Ann gives Ann.
    if (!name.empty() && !word.empty()) name += ' ';
    name += word;
  }
  return name;
}

}  // namespace

std::optional<Mailbox> parse_mailbox(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  // The check runs on the whole text before any splitting, so neither the name nor the address can
  // hold CR or LF; tab passes.
  for (char c : text)
    if (is_control(static_cast<unsigned char>(c))) return std::nullopt;
  size_t b = 0, e = text.size();
  while (b < e && is_wsp(text[b])) ++b;
  while (e > b && is_wsp(text[e - 1])) --e;
  text = text.substr(b, e - b);
  if (text.empty()) return std::nullopt;

  // Without a closing ">" the text can only be a bare address.
  if (text.back() != '>') {
    auto address = parse_smtp_address(text);
    if (!address) return std::nullopt;
    return Mailbox{std::nullopt, std::move(*address)};
  }
  // name-addr: the first "<" outside a quoted string opens the address.
  size_t open = std::string_view::npos;
  bool quoted = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Inside quotes a backslash skips the next byte, so an escaped quote neither ends the quoted
    // string nor lets a following "<" open the address.
    if (quoted && c == '\\') {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (!quoted && c == '<') {
      open = i;
      break;
    }
  }
  if (open == std::string_view::npos) return std::nullopt;
  auto name = parse_phrase(text.substr(0, open));
  if (!name) return std::nullopt;
  // The address lies between the "<" and the final ">": for "Ann <a@b>" (9 bytes, open at 4) that
  // is substr(5, 3), "a@b".
  auto address = parse_smtp_address(text.substr(open + 1, text.size() - open - 2));
  if (!address) return std::nullopt;
  Mailbox m{std::nullopt, std::move(*address)};
  // A name of only white space or empty quotes leaves name unset, as for "<a@b>".
  if (!name->empty()) m.name = std::move(*name);
  return m;
}

}  // namespace ormel
