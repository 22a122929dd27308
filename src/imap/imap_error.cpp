/*
 * Builds ImapError values. from_net sorts a network error into an IMAP kind and keeps the NetError
 * itself in `net`. The other constructors set only a kind and a text, and has_code matches a
 * reply's response code by name.
 */
#include "imap/imap_error.h"

#include "imap/texts.h"

namespace ormel {

ImapError ImapError::from_net(const NetError& e) {
  ImapError out;
  out.net = e;
  switch (e.kind) {
    case NetErrorKind::UnexpectedEof:
      out.kind = ImapErrorKind::ConnectionLost;
      out.text = "the server closed the connection";
      break;
    case NetErrorKind::Tls:
      out.kind = ImapErrorKind::Tls;
      out.text = "TLS error: " + e.display();
      break;
    // A line over the limit is reported as an unreadable reply (Parse) rather than Io, while `net`
    // still holds the network error.
    case NetErrorKind::LineTooLong:
      out.kind = ImapErrorKind::Parse;
      out.text = IMAP_LINE_TOO_LONG_CAUSE;
      break;
    default:
      out.kind = ImapErrorKind::Io;
      out.text = "connection error: " + e.display();
      break;
  }
  return out;
}

ImapError ImapError::tls_handshake(const NetError& e) {
  ImapError out;
  out.kind = ImapErrorKind::TlsHandshake;
  out.text = "TLS handshake failed: " + e.display();
  out.net = e;
  return out;
}

ImapError ImapError::refused(std::string text) {
  ImapError out;
  out.kind = ImapErrorKind::RefusedArgument;
  out.text = std::move(text);
  return out;
}

ImapError ImapError::parse(std::string text) {
  ImapError out;
  out.kind = ImapErrorKind::Parse;
  out.text = std::move(text);
  return out;
}

// Returns false when the reply had no response code. The name is compared ignoring ASCII letter
// case.
bool ImapError::has_code(std::string_view name) const {
  return code && ascii_iequals(code->name, name);
}

}  // namespace ormel
