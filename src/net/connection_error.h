#pragma once
// How a failure to reach or secure a mail server reads to the user. Shared by IMAP and SMTP so
// both say the same thing for the same cause.
#include <string>
#include <string_view>

#include "commands/error.h"
#include "net/net_error.h"

namespace ormel {

inline constexpr const char* NO_CONNECTION_MESSAGE =
    "Det går inte att nå e-postservern just nu. Kontrollera att datorn är ansluten till internet.";

// True when the text names one of the network error kinds (ConnectionReset, TimedOut, ...).
bool is_network_error_text(std::string_view text);

// "offline" with NO_CONNECTION_MESSAGE when the error's display or diagnostic text names a
// network kind; otherwise "other" with the secure-connection text for `server`.
CommandError classify_connection_error(const std::string& server, const NetError& error);

// The secure-connection text: the server first, the technical cause second.
CommandError secure_connection_error(const std::string& server, const std::string& cause);

}  // namespace ormel
