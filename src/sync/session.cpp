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

namespace {

// What a refusal of LOGIN says, by the server's code and words.
enum class RefusalCause { LoginData, Wait, Unknown };

// Words of a server that cannot take the login now (a limit, a pause, a busy server). Read
// before the words about the login data: "Too many login attempts, try again later" names a
// password nowhere, "Too many failed logins" does, and both ask to wait.
constexpr std::array<const char*, 17> WAIT_WORDS = {
    "too many",   "limit",     "maximum",     "exceed",   "simultaneous", "concurrent",
    "busy",       "unavailable", "not available", "temporar", "later",     "throttl",
    "overload",   "maintenance", "pause",      "in use",   "slow down"};
constexpr std::array<const char*, 9> LOGIN_DATA_WORDS = {
    "password", "passwd", "credential", "authenticat", "invalid", "incorrect",
    "username", "user name", "login failed"};

template <size_t N>
bool names_any(const std::string& lower, const std::array<const char*, N>& words) {
  for (const char* w : words)
    if (lower.find(w) != std::string::npos) return true;
  return false;
}

bool is_code(const std::optional<ResponseCode>& code, const char* name) {
  return code && ascii_iequals(code->name, name);
}

// The codes that are about the login data, whatever the words.
bool login_data_code(const std::optional<ResponseCode>& code) {
  return is_code(code, "AUTHENTICATIONFAILED") || is_code(code, "AUTHORIZATIONFAILED") ||
         is_code(code, "EXPIRED");
}

RefusalCause cause_of_refusal(const std::optional<ResponseCode>& code, std::string_view words) {
  if (login_data_code(code)) return RefusalCause::LoginData;
  if (is_code(code, "LIMIT") || is_code(code, "INUSE") || is_code(code, "UNAVAILABLE") ||
      is_code(code, "SERVERBUG"))
    return RefusalCause::Wait;
  const std::string lower = ascii_lower(words);
  if (names_any(lower, WAIT_WORDS)) return RefusalCause::Wait;
  // Without a code (or with an ALERT for the user's eyes) the words decide; words that say
  // nothing else are taken as about the login data, which pauses the account's logins
  // rather than repeat a wrong password to the provider.
  if (!code || is_code(code, "ALERT") || names_any(lower, LOGIN_DATA_WORDS))
    return RefusalCause::LoginData;
  return RefusalCause::Unknown;
}

}  // namespace

CommandError map_login_error(const ImapError& error) {
  std::optional<RefusalCause> cause;
  if (error.kind == ImapErrorKind::No || error.kind == ImapErrorKind::Bad) {
    cause = cause_of_refusal(error.code, error.text);
  } else if (error.kind == ImapErrorKind::ConnectionLost && error.bye) {
    // The server ended the session in answer to the login, with its word: it is there. Only
    // a code or words about the login data (and none of a wait) make that a refusal.
    const bool about_login_data =
        login_data_code(error.bye_code) || names_any(ascii_lower(*error.bye), LOGIN_DATA_WORDS);
    cause = cause_of_refusal(error.bye_code, *error.bye) == RefusalCause::LoginData &&
                    about_login_data
                ? RefusalCause::LoginData
                : RefusalCause::Wait;
  }
  if (!cause) return map_imap_error(error);
  switch (*cause) {
    case RefusalCause::LoginData: return CommandError::auth(LOGIN_REFUSED_MESSAGE);
    case RefusalCause::Wait: return CommandError::busy(SERVER_BUSY_MESSAGE);
    case RefusalCause::Unknown: break;
  }
  // A server that answers is no outage, and a refusal that names neither the login data nor a
  // wait is no reason to drop the work it was for: it waits for a later try, told in the
  // server's own words.
  return CommandError::busy(fill_text(SERVER_ERROR_MESSAGE, {error.text}));
}

bool asks_to_wait(const CommandError& error) { return error.kind == ErrorKind::Busy; }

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
      return greeting.error().bye ? map_login_error(greeting.error())
                                  : map_imap_error(greeting.error());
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
      return greeting_failed && !logged_in.error().bye ? map_imap_error(logged_in.error())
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
