/*
 * Maps errno values and custom failures to NetError kinds, and renders each error in two ways: a
 * short display text, and a diagnostic that always carries the kind's name. from_errno picks the
 * kind through kind_of_errno and takes the system's message. custom sets os_code to 0, and both
 * renderings use that to choose their form.
 */
#include "net/net_error.h"

#include <cerrno>
#include <system_error>

namespace ormel {

const char* net_error_kind_name(NetErrorKind kind) {
  switch (kind) {
    case NetErrorKind::ConnectionReset: return "ConnectionReset";
    case NetErrorKind::ConnectionAborted: return "ConnectionAborted";
    case NetErrorKind::ConnectionRefused: return "ConnectionRefused";
    case NetErrorKind::TimedOut: return "TimedOut";
    case NetErrorKind::UnexpectedEof: return "UnexpectedEof";
    case NetErrorKind::BrokenPipe: return "BrokenPipe";
    case NetErrorKind::NotConnected: return "NotConnected";
    case NetErrorKind::WouldBlock: return "WouldBlock";
    case NetErrorKind::NetworkUnreachable: return "NetworkUnreachable";
    case NetErrorKind::HostUnreachable: return "HostUnreachable";
    case NetErrorKind::NetworkDown: return "NetworkDown";
    case NetErrorKind::HostNotFound: return "HostNotFound";
    case NetErrorKind::TlsSetup: return "TlsSetup";
    case NetErrorKind::Tls: return "Tls";
    case NetErrorKind::LineTooLong: return "LineTooLong";
    case NetErrorKind::Other: return "Other";
  }
  // Reached only for a value outside the enumerators; such a value is named Other.
  return "Other";
}

bool is_network_kind(NetErrorKind kind) {
  // Relies on the enumerator order, where the eleven network kinds come first and end at
  // NetworkDown: TimedOut (3) passes and HostNotFound (11) does not.
  return static_cast<int>(kind) <= static_cast<int>(NetErrorKind::NetworkDown);
}

static NetErrorKind kind_of_errno(int code, bool timed_out_socket) {
  switch (code) {
    case ECONNRESET: return NetErrorKind::ConnectionReset;
    case ECONNABORTED: return NetErrorKind::ConnectionAborted;
    case ECONNREFUSED: return NetErrorKind::ConnectionRefused;
    case ETIMEDOUT: return NetErrorKind::TimedOut;
    case EPIPE: return NetErrorKind::BrokenPipe;
    case ENOTCONN: return NetErrorKind::NotConnected;
    // EWOULDBLOCK gets its own case only where it differs from EAGAIN, since equal values would
    // make a duplicate case label.
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
      return timed_out_socket ? NetErrorKind::TimedOut : NetErrorKind::WouldBlock;
    case EINPROGRESS: return NetErrorKind::WouldBlock;
    case ENETUNREACH: return NetErrorKind::NetworkUnreachable;
    case EHOSTUNREACH:
    case EHOSTDOWN: return NetErrorKind::HostUnreachable;
    case ENETDOWN: return NetErrorKind::NetworkDown;
    case ENETRESET: return NetErrorKind::ConnectionReset;
    default: return NetErrorKind::Other;
  }
}

NetError NetError::from_errno(int code, bool timed_out_socket) {
  return NetError{kind_of_errno(code, timed_out_socket), code,
                  std::system_category().message(code)};
}

NetError NetError::custom(NetErrorKind kind, std::string message) {
  return NetError{kind, 0, std::move(message)};
}

static std::string debug_quoted(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    // Backslash-escapes quotes and backslashes so the message stays one quoted field; every other
    // byte passes unchanged.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

std::string NetError::diagnostic() const {
  // A nonzero errno gives the Os form; custom errors, whose os_code is 0, give the Custom form.
  if (os_code != 0) {
    return "Os { code: " + std::to_string(os_code) + ", kind: " + net_error_kind_name(kind) +
           ", message: " + debug_quoted(message) + " }";
  }
  return std::string("Custom { kind: ") + net_error_kind_name(kind) +
         ", error: " + debug_quoted(message) + " }";
}

std::string NetError::display() const {
  if (os_code != 0) return message + " (os error " + std::to_string(os_code) + ")";
  return message;
}

}  // namespace ormel
