#pragma once
// Opening a logged-in IMAP session over TLS, and the one rule by which every error of the
// IMAP client and of the TLS layer becomes a CommandError: "offline" for an unreachable
// server (retried quietly), "auth" for a refused login, "busy" for a server that asks to
// wait, "other" for everything else.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/account.h"
#include "core/error.h"
#include "imap/imap_client.h"
#include "net/net_error.h"
#include "sync/texts.h"

namespace ormel {

// One open, logged-in connection of one account. Used by one thread at a time (the holder of
// its lane lock). Destroying it closes the connection at once; no LOGOUT is sent.
class ImapSession {
 public:
  ImapClient client;
  std::optional<std::string> selected;  // server name of the mailbox last selected
  // The SELECT answer of `selected`, when it came with the session's opening and nothing
  // used it yet: the first select_folder of that mailbox takes it instead of asking again.
  std::optional<MailboxStatus> fresh_status;
  bool has_move = false;                // CAPABILITY holds the atom MOVE (exact case)
  bool has_uidplus = false;             // CAPABILITY holds the atom UIDPLUS (exact case)
};

// What a new connection of an account is for, which decides how much of the account's logins
// lately it may take (sync/logins.h).
enum class LoginUse {
  Session,  // a session for the work in hand: a lane's first, or one in place of a broken one
  GoOn,     // going on with a fetch, where one more drop would cost one more login
  Probe,    // asking again for a message whose answer was cut off, to tell whose doing it was
};

// For work that goes on after the server dropped the connection in its middle: opens a new
// connection in place of the work's session (the same ImapSession object, so the work's
// reference to it stays valid), with nothing selected on it. with_session hands it to work
// that takes it. `may` tells whether the account's logins leave room for a step that may cost
// one more login (GoOn, Probe); the work leaves such steps to a later call when not.
class Reconnect {
 public:
  Reconnect(std::function<Status()> connect, std::function<bool(LoginUse)> may)
      : connect_(std::move(connect)), may_(std::move(may)) {}

  Status operator()() const { return connect_(); }
  bool may(LoginUse use) const { return may_(use); }

 private:
  std::function<Status()> connect_;
  std::function<bool(LoginUse)> may_;
};

// A TLS connection to an IMAP server, not logged in yet: on port 143 the greeting was read
// before STARTTLS; on any other port it is still to come (LOGIN goes out without waiting).
struct ImapConnection {
  ImapClient client;
  bool greeting_read = false;
};

// The connect steps of open_imap_session: address, TCP connection, TLS settings, STARTTLS or
// implicit TLS. Errors as open_imap_session gives them.
Result<ImapConnection> connect_imap(const std::string& host, uint16_t port);
// The login steps on a connection from connect_imap: greeting, LOGIN, raised receive timeout,
// capabilities (from the LOGIN completion when the server gave them there).
Result<ImapSession> login_imap(ImapConnection connection, const std::string& login,
                               const std::string& password);

// Connects to the account's IMAP server (STARTTLS on port 143, implicit TLS on any other),
// logs in with imap_login_name(account) and the password as given, and reads the
// capabilities. Blocks for the whole connect and login; touches no shared state.
Result<ImapSession> open_imap_session(const Account& account, const std::string& password);
// The same with the server and login name given directly.
Result<ImapSession> open_imap_session_as(const std::string& host, uint16_t port,
                                         const std::string& login, const std::string& password);

// The server closed the connection, or it broke, while a command was being answered; a
// timeout is not such a drop. A server that cannot read a message it is asked for may end
// the session this way (Dovecot, for a damaged message file).
bool is_dropped_connection(const ImapError& error);
// Any error of the IMAP client: connection failures → "offline", NO_CONNECTION_MESSAGE;
// everything else → "other", "E-postservern svarade med ett fel ({})." with the client's text.
CommandError map_imap_error(const ImapError& error);
// A refused LOGIN, told in the server's own words:
//  - the server asks to wait → "busy", SERVER_BUSY_MESSAGE: a code of a limit, a pause or a
//    busy server (LIMIT, INUSE, UNAVAILABLE, SERVERBUG), or words that name one ("Too many
//    login attempts, try again later", "[ALERT] Too many simultaneous connections"), or a BYE
//    in answer to the login (also as the greeting) whose code or words say nothing about the
//    login data;
//  - the login data → "auth", LOGIN_REFUSED_MESSAGE: AUTHENTICATIONFAILED,
//    AUTHORIZATIONFAILED, EXPIRED, or a NO or BAD without a code (or with ALERT) whose words
//    say nothing else;
//  - any other code → "busy" (a later try), SERVER_ERROR_MESSAGE with the server's text;
//  - the rest (the connection failed) → map_imap_error. Only that is ever "offline".
CommandError map_login_error(const ImapError& error);
// Kind "busy": the server asked to wait (SERVER_BUSY_MESSAGE), or the account's logins wait
// for room (LOGINS_PAUSED_MESSAGE): nothing is wrong with the work, it is for a later try.
bool asks_to_wait(const CommandError& error);
// STARTTLS and the handshake after it: TLS failures → classify_connection_error; everything
// else (I/O, NO, BAD, unreadable reply, lost connection) → "offline".
CommandError map_starttls_error(const std::string& host, const ImapError& error);
// The implicit-TLS handshake: would have blocked → "offline"; else classify_connection_error.
CommandError map_tls_handshake_error(const std::string& host, const NetError& error);
// A TLS or socket error: "offline" when its diagnostic or display text names a network kind,
// else "other" with SECURE_CONNECTION_MESSAGE naming the host and the display text.
CommandError classify_connection_error(const std::string& host, const NetError& error);
// The text contains one of the eleven network kind names (case-sensitive).
bool is_network_error_text(std::string_view text);

}  // namespace ormel
