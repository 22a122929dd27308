/*
 * Splits typed recipient text into pieces on commas, semicolons and line breaks that stand outside
 * quotes and angle brackets. Each piece is then tried as a mailbox, and tried once more with any
 * trailing ',', '.' or ';' removed. Strict parsing fails on the first piece that neither attempt
 * accepts. Lenient parsing and unparsed_recipient_pieces share out the same pieces between them.
 */
#include "compose/recipients.h"

#include "compose/texts.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

std::string malformed_address_message(const std::string& piece) {
  return fill_text(MALFORMED_ADDRESS_MESSAGE, {piece});
}

std::string without_trailing_punctuation(std::string piece) {
  while (!piece.empty() && (piece.back() == ',' || piece.back() == '.' || piece.back() == ';'))
    piece.pop_back();
  return piece;
}

}  // namespace

std::vector<std::string> split_recipient_pieces(std::string_view text) {
  std::vector<std::string> pieces;
  std::string current;
  bool in_quotes = false;
  bool in_angle = false;
  auto finish = [&] {
    std::string piece = trim_white_space(current);
    if (!piece.empty()) pieces.push_back(std::move(piece));
    current.clear();
    in_quotes = false;
    in_angle = false;
  };
  // Byte-wise is character-wise here: every character that matters is ASCII, and no byte of a
  // multi-byte UTF-8 sequence is ever an ASCII byte.
  for (char c : text) {
    if (c == '"') {
      in_quotes = !in_quotes;
    } else if (c == '<') {
      in_angle = true;
    } else if (c == '>') {
      in_angle = false;
    } else if ((c == ',' || c == ';' || c == '\n') && !in_quotes && !in_angle) {
      finish();
      continue;
    }
    current += c;
  }
  finish();
  return pieces;
}

Result<std::vector<Mailbox>> parse_recipients(std::string_view text, bool strict) {
  std::vector<Mailbox> out;
  for (const auto& piece : split_recipient_pieces(text)) {
    auto mailbox = parse_mailbox(piece);
    if (!mailbox) mailbox = parse_mailbox(without_trailing_punctuation(piece));
    if (mailbox) {
      out.push_back(std::move(*mailbox));
    } else if (strict) {
      return CommandError::input(malformed_address_message(piece));
    }
  }
  return out;
}

std::vector<std::string> unparsed_recipient_pieces(std::string_view text) {
  std::vector<std::string> out;
  for (auto& piece : split_recipient_pieces(text)) {
    if (!parse_mailbox(piece) && !parse_mailbox(without_trailing_punctuation(piece)))
      out.push_back(std::move(piece));
  }
  return out;
}

std::vector<std::string> envelope_addresses_to_strings(const std::vector<Mailbox>& mailboxes) {
  std::vector<std::string> out;
  out.reserve(mailboxes.size());
  for (const auto& m : mailboxes) out.push_back(m.address);
  return out;
}

}  // namespace ormel
