/*
 * Turns a failure to reach a mail server into the user's error. When the display or diagnostic
 * text names a network kind, the result is an offline error with the no-connection message;
 * anything else becomes the secure-connection text, which names the server and the short cause.
 */
#include "net/connection_error.h"

#include <array>

namespace ormel {

bool is_network_error_text(std::string_view text) {
  static constexpr std::array<std::string_view, 11> NAMES = {
      "ConnectionReset", "ConnectionAborted",  "ConnectionRefused", "TimedOut",
      "UnexpectedEof",   "BrokenPipe",         "NotConnected",      "WouldBlock",
      "NetworkUnreachable", "HostUnreachable", "NetworkDown"};
  for (std::string_view name : NAMES) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

CommandError secure_connection_error(const std::string& server, const std::string& cause) {
  return CommandError::other("Ormel kunde inte upprätta en säker anslutning till e-postservern " +
                             server +
                             ", så Ormel avbröt för att skydda dina uppgifter. Visa gärna det "
                             "här för den som hjälper dig med datorn. (Teknisk orsak: " +
                             cause + ")");
}

CommandError classify_connection_error(const std::string& server, const NetError& error) {
  const std::string display = error.display();
  // display() holds only the system's message, so diagnostic(), which always names the kind, is
  // checked as well; the match is a plain substring search.
  if (is_network_error_text(display) || is_network_error_text(error.diagnostic())) {
    return CommandError::offline(NO_CONNECTION_MESSAGE);
  }
  return secure_connection_error(server, display);
}

}  // namespace ormel
