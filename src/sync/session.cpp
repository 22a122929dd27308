#include "sync/session.h"

#include <array>

#include "accounts/providers.h"
#include "net/tls_stream.h"
#include "util/utf8_text.h"

namespace ormel {

namespace {

constexpr uint16_t STARTTLS_PORT = 143;

// The kind names in the order they are tested; the first hit decides.
constexpr std::array<const char*, 11> NETWORK_KIND_NAMES = {
    "ConnectionReset", "ConnectionAborted", "ConnectionRefused", "TimedOut",
    "UnexpectedEof",   "BrokenPipe",        "NotConnected",      "WouldBlock",
    "NetworkUnreachable", "HostUnreachable", "NetworkDown"};

CommandError no_connection() { return CommandError::offline(NO_CONNECTION_MESSAGE); }

}  // namespace

bool is_network_error_text(std::string_view text) {
  for (const char* name : NETWORK_KIND_NAMES) {
    if (text.find(name) != std::string_view::npos) return true;
  }
  return false;
}

CommandError classify_connection_error(const std::string& host, const NetError& error) {
  // The kind decides where the stream knows it; the system's or OpenSSL's text may still name
  // a network kind of a failure underneath.
  std::string display = error.display();
  if (is_network_kind(error.kind) || is_network_error_text(display)) return no_connection();
  return CommandError::other(fill_text(SECURE_CONNECTION_MESSAGE, {host, display}));
}

bool is_dropped_connection(const ImapError& error) {
  switch (error.kind) {
    case ImapErrorKind::ConnectionLost:
      return true;
    case ImapErrorKind::Io:
    case ImapErrorKind::Tls:
      return !error.net || (error.net->kind != NetErrorKind::TimedOut &&
                            error.net->kind != NetErrorKind::WouldBlock);
    default:
      return false;
  }
}

CommandError map_imap_error(const ImapError& error) {
  switch (error.kind) {
    case ImapErrorKind::Io:
    case ImapErrorKind::TlsHandshake:
    case ImapErrorKind::Tls:
    case ImapErrorKind::ConnectionLost:
      return no_connection();
    default:
      return CommandError::other(fill_text(SERVER_ERROR_MESSAGE, {error.text}));
  }
}

CommandError map_login_error(const ImapError& error) {
  if (error.kind == ImapErrorKind::No) {
    // Only these say the login data is wrong; UNAVAILABLE, INUSE, LIMIT and the like are a
    // server that cannot take the login just now, and a retry later may well succeed.
    if (!error.code || error.has_code("AUTHENTICATIONFAILED") ||
        error.has_code("AUTHORIZATIONFAILED") || error.has_code("EXPIRED")) {
      return CommandError::auth(LOGIN_REFUSED_MESSAGE);
    }
    // A server that answers is no outage: these ask for a later try.
    if (error.has_code("LIMIT") || error.has_code("INUSE") || error.has_code("UNAVAILABLE")) {
      return CommandError::other(SERVER_BUSY_MESSAGE);
    }
    return no_connection();
  }
  if (error.kind == ImapErrorKind::Bad) return CommandError::auth(LOGIN_REFUSED_MESSAGE);
  return map_imap_error(error);
}

bool asks_to_wait(const CommandError& error) {
  return error.kind == ErrorKind::Other &&
         (error.message == SERVER_BUSY_MESSAGE || error.message == LOGINS_PAUSED_MESSAGE);
}

CommandError map_starttls_error(const std::string& host, const ImapError& error) {
  if ((error.kind == ImapErrorKind::Tls || error.kind == ImapErrorKind::TlsHandshake) &&
      error.net) {
    return classify_connection_error(host, *error.net);
  }
  return no_connection();
}

CommandError map_tls_handshake_error(const std::string& host, const NetError& error) {
  if (error.kind == NetErrorKind::WouldBlock) return no_connection();
  return classify_connection_error(host, error);
}

Result<ImapSession> open_imap_session(const Account& account, const std::string& password) {
  return open_imap_session_as(account.imap_host, account.imap_port, imap_login_name(account),
                              password);
}

Result<ImapSession> open_imap_session_as(const std::string& host, uint16_t port,
                                         const std::string& login, const std::string& password) {
  auto connection = connect_imap(host, port);
  if (!connection.ok()) return connection.take_error();
  return login_imap(std::move(*connection), login, password);
}

Result<ImapConnection> connect_imap(const std::string& host, uint16_t port) {
  auto address = resolve_first_address(host, port);
  if (!address.ok()) return no_connection();
  auto connected = TlsStream::connect_to(*address, CONNECT_TIMEOUT);
  if (!connected.ok()) return no_connection();
  TlsStream& raw = *connected;
  if (auto prepared = raw.prepare_tls(host); !prepared.ok()) {
    return CommandError::other(fill_text("TLS-fel: {}", {prepared.error().display()}));
  }
  ImapConnection connection{ImapClient(std::move(raw)), false};
  ImapClient& client = connection.client;

  if (port == STARTTLS_PORT) {
    if (auto greeting = client.read_greeting(); !greeting.ok()) {
      return map_imap_error(greeting.error());
    }
    connection.greeting_read = true;
    if (auto ok = client.starttls(); !ok.ok()) return map_starttls_error(host, ok.error());
    // Anything that came in the clear after the OK would pass as if it came through TLS.
    if (client.stream().buffered() > 0) return no_connection();
    if (auto shaken = client.stream().start_tls(); !shaken.ok()) {
      return map_starttls_error(host, ImapError::tls_handshake(shaken.error()));
    }
  } else {
    if (auto shaken = client.stream().start_tls(); !shaken.ok()) {
      return map_tls_handshake_error(host, shaken.error());
    }
  }
  return connection;
}

Result<ImapSession> login_imap(ImapConnection connection, const std::string& login,
                               const std::string& password) {
  ImapClient& client = connection.client;
  if (connection.greeting_read) {
    if (auto logged_in = client.login(login, password); !logged_in.ok()) {
      return map_login_error(logged_in.error());
    }
  } else {
    // LOGIN goes out with the handshake's last flight instead of after the greeting; each
    // answer keeps its own error rule.
    bool greeting_failed = false;
    if (auto logged_in = client.greeting_and_login(login, password, greeting_failed);
        !logged_in.ok()) {
      return greeting_failed ? map_imap_error(logged_in.error())
                             : map_login_error(logged_in.error());
    }
  }
  client.stream().set_receive_timeout(RECEIVE_TIMEOUT);  // a refusal leaves the login timeout

  // Most servers name their capabilities in the LOGIN completion; asking again costs a round
  // trip.
  std::vector<std::string> caps;
  if (client.login_capabilities()) {
    caps = *client.login_capabilities();
  } else {
    auto asked = client.capability();
    if (!asked.ok()) return map_imap_error(asked.error());
    caps = std::move(*asked);
  }
  ImapSession session{std::move(client), std::nullopt, std::nullopt, false, false};
  for (const std::string& cap : caps) {
    if (cap == "MOVE") session.has_move = true;
    if (cap == "UIDPLUS") session.has_uidplus = true;
  }
  return session;
}

}  // namespace ormel
