#pragma once
// Errors of the socket and TLS layer shared by IMAP and SMTP. The kind says what went wrong
// in the words of the system's I/O error kinds, and its name always appears in diagnostic(),
// so a caller can tell an unreachable server (one of the eleven network kinds) from a TLS
// refusal by the text alone.
#include <string>
#include <string_view>

#include "util/expected.h"

namespace ormel {

enum class NetErrorKind {
  // The network kinds: the server or the network could not be reached or went away.
  ConnectionReset,
  ConnectionAborted,
  ConnectionRefused,
  TimedOut,
  UnexpectedEof,  // the peer closed the connection in the middle of something
  BrokenPipe,
  NotConnected,
  WouldBlock,
  NetworkUnreachable,
  HostUnreachable,
  NetworkDown,
  // Everything else. None of these names contains a network kind's name.
  HostNotFound,  // the resolver gave no address
  TlsSetup,      // the TLS context could not be set up
  Tls,           // TLS protocol or certificate failure; message is OpenSSL's text
  LineTooLong,   // a peer's line exceeded the caller's bound
  Other,         // any other system error
};

// "ConnectionReset", "TimedOut", ...
const char* net_error_kind_name(NetErrorKind kind);
// One of the eleven network kinds.
bool is_network_kind(NetErrorKind kind);

struct NetError {
  NetErrorKind kind = NetErrorKind::Other;
  int os_code = 0;      // errno when the system reported the failure, else 0
  std::string message;  // short human-readable text

  // From an errno value. `timed_out_socket`: the call ran on a blocking socket with a
  // receive or send timeout, where EAGAIN means the timeout expired (TimedOut), not WouldBlock.
  static NetError from_errno(int code, bool timed_out_socket = true);
  static NetError custom(NetErrorKind kind, std::string message);

  // Full description naming the kind, e.g.
  //   Os { code: 104, kind: ConnectionReset, message: "Connection reset by peer" }
  //   Custom { kind: Tls, error: "certificate verify failed (self-signed certificate)" }
  std::string diagnostic() const;
  // Short text, e.g. "Connection reset by peer (os error 104)".
  std::string display() const;

  bool operator==(const NetError&) const = default;
};

template <class T>
using NetResult = Expected<T, NetError>;
using NetStatus = Expected<void, NetError>;

}  // namespace ormel
