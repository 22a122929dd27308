// Which answers to LOGIN count as a refused login: only the ones that say the login data is
// wrong. A server that asks to wait (too many connections, the mailbox in use, maintenance),
// by its code, its words or a BYE in answer to the login, is busy: told so, tried again
// later, never taken for unreachable, never a wrong password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/session.h"
#include "util/utf8_text.h"
#include "print_error.h"

namespace ormel {
namespace {

ImapError refusal(ImapErrorKind kind, const char* code, const char* words) {
  ImapError e;
  e.kind = kind;
  e.text = std::string(kind == ImapErrorKind::No ? "NO " : "BAD ") +
           (code ? std::string("[") + code + "] " : "") + words;
  if (code) e.code = ResponseCode{code, {}};
  return e;
}

// The server ended the connection in answer to the login, with or without its BYE.
ImapError bye(const char* code, const char* words) {
  ImapError e;
  e.kind = ImapErrorKind::ConnectionLost;
  e.text = "the server closed the connection";
  if (words) e.bye = words;
  if (code) e.bye_code = ResponseCode{code, {}};
  return e;
}

TEST(LoginRefusal, EveryRefusalIsToldInItsOwnWords) {
  const CommandError password = CommandError::auth(LOGIN_REFUSED_MESSAGE);
  const CommandError busy = CommandError::busy(SERVER_BUSY_MESSAGE);
  const CommandError offline = CommandError::offline(NO_CONNECTION_MESSAGE);
  struct Case {
    ImapError error;
    CommandError told;
  };
  using K = ImapErrorKind;
  const std::vector<Case> cases = {
      // The login data.
      {refusal(K::No, nullptr, "login"), password},
      {refusal(K::No, nullptr, "Authentication failed."), password},
      {refusal(K::No, "AUTHENTICATIONFAILED", "Invalid credentials (Failure)"), password},
      {refusal(K::No, "AUTHORIZATIONFAILED", "No such user"), password},
      {refusal(K::No, "EXPIRED", "Password expired"), password},
      {refusal(K::No, "ALERT", "Invalid credentials (Failure)"), password},
      {refusal(K::No, "ALERT", "Please log in via your web browser"), password},
      {refusal(K::No, "WEBALERT", "Invalid password for this account"), password},
      {refusal(K::Bad, nullptr, "Invalid characters in atom"), password},
      {bye(nullptr, "Authentication failed"), password},
      // A limit, a pause or a busy server.
      {refusal(K::No, "UNAVAILABLE", "Internal error occurred"), busy},
      {refusal(K::No, "INUSE", "Mailbox in use"), busy},
      {refusal(K::No, "LIMIT", "Maximum number of connections from user+IP exceeded"), busy},
      {refusal(K::No, "SERVERBUG", "Internal error"), busy},
      {refusal(K::No, nullptr, "Too many login attempts, try again later"), busy},
      {refusal(K::No, nullptr, "Too many failed logins, account paused"), busy},
      {refusal(K::No, "ALERT", "Too many simultaneous connections. (Failure)"), busy},
      {refusal(K::No, "ALERT", "Server is busy, please try again in a few minutes"), busy},
      {bye("UNAVAILABLE", "Too many logins. Try again later."), busy},
      {bye(nullptr, "Too many connections from your IP"), busy},
      {bye("ALERT", "System is under maintenance"), busy},
      {bye(nullptr, "Server shutting down."), busy},
      // Of the server's own.
      {refusal(K::No, "CONTACTADMIN", "Account disabled, contact support"),
       CommandError::busy(fill_text(SERVER_ERROR_MESSAGE,
                                     {"NO [CONTACTADMIN] Account disabled, contact support"}))},
      // Only a server out of reach is offline.
      {bye(nullptr, nullptr), offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error.text + (c.error.bye ? " / BYE " + *c.error.bye : ""));
    const CommandError told = map_login_error(c.error);
    EXPECT_EQ(told, c.told);
    EXPECT_EQ(asks_to_wait(told), c.told.kind == ErrorKind::Busy);
  }
}

}  // namespace
}  // namespace ormel
