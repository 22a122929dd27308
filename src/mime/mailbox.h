#pragma once
// One mailbox as typed by a person: "Name <local@domain>", "\"Last, First\" <local@domain>",
// "<local@domain>" or a bare "local@domain". The address goes through the SMTP client's strict
// address parser, so whatever is accepted here can also be given to the server as an
// envelope address.
#include <optional>
#include <string>
#include <string_view>

namespace ormel {

struct Mailbox {
  std::optional<std::string> name;  // the display name, unquoted; none when there is none
  std::string address;              // local part "@" domain, as typed
  bool operator==(const Mailbox&) const = default;
};

// The whole text must be one mailbox (white space around it allowed). The display name is a
// sequence of words, each an atom (UTF-8 letters allowed, "." too, as people write initials)
// or a quoted string with backslash escapes; the words are joined with single spaces. Control
// characters (CR and LF among them) are refused everywhere, so a parsed mailbox can never
// carry a line break into a header.
std::optional<Mailbox> parse_mailbox(std::string_view text);

}  // namespace ormel
