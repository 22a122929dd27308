#pragma once
// Errors of the IMAP client, typed by cause so that one mapping can decide what the user is
// told: the connection failed (I/O, TLS, the server went away) or the server or the client
// refused something (NO, BAD, an unreadable reply, an argument that cannot be sent).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "imap/imap_response.h"
#include "net/net_error.h"
#include "util/expected.h"

namespace ormel {

enum class ImapErrorKind {
  Io,               // the socket failed or timed out; `net` holds the system error
  TlsHandshake,     // the TLS handshake failed; `net` holds the TLS layer's error
  Tls,              // TLS failed after the handshake; `net` holds the TLS layer's error
  ConnectionLost,   // the server closed the connection (after a BYE or without one)
  No,               // the server answered NO; `code` holds its response code, if any
  Bad,              // the server answered BAD
  Parse,            // the server's reply could not be read
  RefusedArgument,  // the client refused to send an argument (a line break in a text, ...)
  Append,           // APPEND failed in a way of its own (no continuation request)
  Other,
};

struct ImapError {
  ImapErrorKind kind = ImapErrorKind::Other;
  std::string text;                  // the client's text for the error, for the user's eyes
  std::optional<NetError> net;       // Io, TlsHandshake, Tls, ConnectionLost
  std::optional<ResponseCode> code;  // No, Bad
  // Of a connection that ended while a command was answered: the text of the BYE the server
  // sent before it went (its own word that it ends the session), when it sent one.
  std::optional<std::string> bye;
  std::optional<ResponseCode> bye_code;  // the response code of that BYE, when it had one
  // Of a connection that ended while a literal of the answer came in: how many of its bytes
  // had come, in whole pieces of LITERAL_PIECE (imap_client.h). None when it ended elsewhere.
  std::optional<uint64_t> literal_received;
  // Of UID FETCHes sent together (uid_fetch_each) whose connection ended while they were
  // answered: the messages whose answers had come, of the command that gets the error and of
  // those after it, command by command in the order they came. The last of them may lack items
  // a server sends in a later response of its own.
  std::vector<FetchItem> fetched_before;

  static ImapError from_net(const NetError& e);  // Io, Tls, ConnectionLost or Parse by kind
  static ImapError tls_handshake(const NetError& e);
  static ImapError refused(std::string text);
  static ImapError parse(std::string text);

  // The reply carried this response code (ALREADYEXISTS, TRYCREATE, ...), by upper-case name.
  bool has_code(std::string_view name) const;
  // A NO [ALREADYEXISTS] reply (to CREATE).
  bool already_exists() const { return kind == ImapErrorKind::No && has_code("ALREADYEXISTS"); }
};

template <class T>
using ImapResult = Expected<T, ImapError>;
using ImapStatus = Expected<void, ImapError>;

}  // namespace ormel
