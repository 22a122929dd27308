#pragma once
// Recipients as people type and paste them: mailboxes separated by ",", ";" or line breaks,
// with or without display names, often with a stray full stop at the end.
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "mime/mailbox.h"

namespace ormel {

// Strict (sending): the first malformed entry is the "input" error naming it. Lenient (a
// draft, the contacts after a send): malformed entries are dropped. Order and duplicates are
// kept; an empty text gives an empty list.
Result<std::vector<Mailbox>> parse_recipients(std::string_view text, bool strict);

// The pieces that lenient parsing drops (text that is not an address), as typed, in order.
std::vector<std::string> unparsed_recipient_pieces(std::string_view text);

// A draft keeps the recipient text that is not an address in these headers of its own (the
// pieces joined by ", "), so that nothing the user typed is lost; the draft's reader puts it
// back after the addresses.
inline constexpr const char* DRAFT_TO_TEXT_HEADER = "X-Ormel-Draft-To";
inline constexpr const char* DRAFT_CC_TEXT_HEADER = "X-Ormel-Draft-Cc";

// The bare addresses (local part "@" domain) of the SMTP envelope, in list order.
std::vector<std::string> envelope_addresses_to_strings(const std::vector<Mailbox>& mailboxes);

// The pieces of the first pass, trimmed, empty ones left out (exposed for tests).
std::vector<std::string> split_recipient_pieces(std::string_view text);

}  // namespace ormel
