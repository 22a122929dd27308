// Which answers to LOGIN count as a refused login: only the ones that say the login data is
// wrong. A server that asks to wait (too many connections, the mailbox in use, maintenance)
// is busy: told so, tried again later, never taken for unreachable, never a wrong password.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/session.h"
#include "print_error.h"

namespace ormel {
namespace {

ImapError no_with_code(const char* code) {
  ImapError e;
  e.kind = ImapErrorKind::No;
  e.text = "NO login";
  if (code) e.code = ResponseCode{code, {}};
  return e;
}

TEST(LoginRefusal, OnlyCodesAboutTheLoginDataAreARefusal) {
  struct Case {
    const char* code;  // none: NO without a response code
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {nullptr, ErrorKind::Auth},
      {"AUTHENTICATIONFAILED", ErrorKind::Auth},
      {"AUTHORIZATIONFAILED", ErrorKind::Auth},
      {"EXPIRED", ErrorKind::Auth},
      {"UNAVAILABLE", ErrorKind::Other},
      {"INUSE", ErrorKind::Other},
      {"LIMIT", ErrorKind::Other},
      {"SERVERBUG", ErrorKind::Offline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code ? c.code : "no code");
    CommandError e = map_login_error(no_with_code(c.code));
    EXPECT_EQ(e.kind, c.kind);
    if (c.kind == ErrorKind::Offline) {
      EXPECT_EQ(e.message, NO_CONNECTION_MESSAGE);
    }
    // A server that asks to wait is busy, not out of reach.
    if (c.kind == ErrorKind::Other) {
      EXPECT_EQ(e.message, SERVER_BUSY_MESSAGE);
      EXPECT_TRUE(asks_to_wait(e));
    }
  }
}

}  // namespace
}  // namespace ormel
