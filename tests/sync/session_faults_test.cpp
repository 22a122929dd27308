// Opening a session against scripted servers, for the faults a real server does not produce:
// refused STARTTLS, plaintext injected before TLS, resets mid-handshake, drops, odd replies.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/session.h"
#include "print_error.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

using test::ScriptedServer;
using test::ScriptedServerOptions;

// The result expected for every connection-level failure in this file.
const CommandError kOffline = CommandError::offline(NO_CONNECTION_MESSAGE);

// Options with only the port set, for scripts that must listen on the fixed STARTTLS port.
ScriptedServerOptions on_port(uint16_t port) {
  ScriptedServerOptions o;
  o.port = port;
  return o;
}

// Port 143 is the STARTTLS port; it needs the private network namespace.
class StartTlsFaults : public ::testing::Test {
 protected:
  // Port 143 is fixed and privileged, so these tests run only inside the private namespace and
  // skip elsewhere.
  void SetUp() override {
    if (!test::in_test_netns()) GTEST_SKIP() << "needs scripts/in-test-env as root";
  }
  // Lives as long as each test, so the scripted server's certificate is trusted for every
  // connection the test makes.
  test::TrustTestCa trust_;
};

TEST_F(StartTlsFaults, RefusedStartTlsIsOfflineAndNothingIsSentInClear) {
  // A NO answer and a BAD answer to STARTTLS must both end as offline, with the connection closed
  // and the password never sent in clear.
  for (const char* answer : {"A1 NO STARTTLS is not available", "A1 BAD unknown command"}) {
    SCOPED_TRACE(answer);
    // The refusal is spliced into the script between the raw-string halves.
    ScriptedServer server(std::string(R"(
      S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready
      C: A1 STARTTLS
      S: )") + answer + R"(
      EXPECT_CLOSED
    )", on_port(143));
    auto s = open_imap_session_as("127.0.0.1", 143, "alice", "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kOffline);
    EXPECT_TRUE(server.completed());
    EXPECT_FALSE(server.received_contains("alicepw"));
  }
}

// SEND_RAW sends the OK and an extra plaintext CAPABILITY line in one write. The client must not
// go on to TLS with that line still pending: it fails as offline and closes without sending the
// password.
TEST_F(StartTlsFaults, PlaintextAfterTheStartTlsAnswerIsOffline) {
  ScriptedServer server(R"(
    S: * OK ready
    C: A1 STARTTLS
    SEND_RAW A1 OK Begin TLS negotiation now\r\n* CAPABILITY IMAP4rev1 AUTH=PLAIN\r\n
    EXPECT_CLOSED
  )", on_port(143));
  auto s = open_imap_session_as("127.0.0.1", 143, "alice", "alicepw");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kOffline);
  EXPECT_TRUE(server.completed());
  EXPECT_FALSE(server.received_contains("alicepw"));
}

// A reset during the handshake, a drop before the greeting, and a drop instead of the STARTTLS
// answer all end as offline.
TEST_F(StartTlsFaults, ResetOrDropAroundTheHandshakeIsOffline) {
  const std::vector<std::string> scripts = {
      // Reset in the middle of the handshake.
      R"(S: * OK ready
         C: A1 STARTTLS
         S: A1 OK Begin TLS negotiation now
         RESET_DURING_HANDSHAKE)",
      // The greeting never comes: the server goes away at once.
      "DROP",
      // Dropped instead of answering STARTTLS.
      R"(S: * OK ready
         C: A1 STARTTLS
         DROP)",
  };
  for (const std::string& script : scripts) {
    SCOPED_TRACE(script);
    ScriptedServer server(script, on_port(143));
    auto s = open_imap_session_as("127.0.0.1", 143, "alice", "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), kOffline);
    EXPECT_TRUE(server.completed());
  }
}

// The successful STARTTLS path: after the upgrade comes the login, and since the LOGIN OK carries
// no capability code, the client asks with CAPABILITY.
TEST_F(StartTlsFaults, UpgradedConnectionLogsIn) {
  ScriptedServer server(R"(
    S: * OK ready
    C: A1 STARTTLS
    S: A1 OK Begin TLS negotiation now
    STARTTLS
    C: A2 LOGIN "alice" "alicepw"
    S: A2 OK Logged in
    C: A3 CAPABILITY
    S: * CAPABILITY IMAP4rev1 MOVE UIDPLUS
    S: A3 OK done
    EXPECT_CLOSED
  )", on_port(143));
  {
    auto s = open_imap_session_as("127.0.0.1", 143, "alice", "alicepw");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(s->has_move);
    EXPECT_TRUE(s->has_uidplus);
  }
  EXPECT_TRUE(server.completed());
}

// These servers pick their own port, so unlike the STARTTLS fixture they need no namespace.
class ImplicitTlsFaults : public ::testing::Test {
 protected:
  test::TrustTestCa trust_;
};

TEST_F(ImplicitTlsFaults, ResetDuringTheHandshakeIsOffline) {
  ScriptedServer server("RESET_DURING_HANDSHAKE");
  auto s = open_imap_session_as("127.0.0.1", server.port(), "alice", "alicepw");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error(), kOffline);
  EXPECT_TRUE(server.completed());
}

// A self-signed certificate and a certificate for another name both fail as Other, with the secure
// message naming "localhost" and the verifier's cause inside it.
TEST_F(ImplicitTlsFaults, CertificateNotForTheHostNamesTheHost) {
  struct Case {
    const char* what;
    test::CertKey cert;
    const char* cause;
  };
  const Case cases[] = {
      {"self-signed", test::test_ca().untrusted, "self-signed certificate"},
      {"other name", test::wrong_name_server_cert(), "hostname mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ScriptedServerOptions options;
    options.cert = c.cert;
    ScriptedServer server("TLS_REFUSED", options);
    auto s = open_imap_session_as("localhost", server.port(), "alice", "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Other);
    const std::string prefix =
        "Ormel kunde inte upprätta en säker anslutning till e-postservern localhost, så Ormel "
        "avbröt för att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med "
        "datorn. (Teknisk orsak: ";
    EXPECT_TRUE(s.error().message.starts_with(prefix)) << s.error().message;
    EXPECT_NE(s.error().message.find(c.cause), std::string::npos) << s.error().message;
    EXPECT_TRUE(server.completed());
  }
}

TEST_F(ImplicitTlsFaults, PasswordWithALineBreakIsNeverSent) {
  // CRLF, a lone LF and a lone CR are each refused before anything is written, so the server
  // receives nothing and the error has the server-error form.
  for (const char* password : {"alicepw\r\nA2 LOGOUT", "alice\npw", "alice\rpw"}) {
    ScriptedServer server(R"(
      TLS
      S: * OK ready
      EXPECT_CLOSED
    )");
    auto s = open_imap_session_as("127.0.0.1", server.port(), "alice", password);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Other);
    EXPECT_TRUE(s.error().message.starts_with("E-postservern svarade med ett fel ("))
        << s.error().message;
    EXPECT_TRUE(s.error().message.ends_with(")."));
    EXPECT_TRUE(server.completed());
    EXPECT_EQ(server.received(), "");
  }
}

// Walks each step of opening a session, from greeting and login to capabilities, and checks the
// error each failure turns into. A BYE, whether as the greeting or in answer to LOGIN, becomes
// busy rather than offline. Replies that cannot be read become server errors with the client's own
// Swedish text.
TEST_F(ImplicitTlsFaults, EachStepFailsTheWayItShould) {
  struct Case {
    const char* what;
    std::string script;
    std::string kind;
    std::string message;  // empty: only the kind is checked
  };
  const std::vector<Case> cases = {
      {"login refused with NO",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 NO [AUTHENTICATIONFAILED] Authentication failed.)",
       "auth", LOGIN_REFUSED_MESSAGE},
      {"login refused with BAD",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 BAD Plaintext authentication disallowed)",
       "auth", LOGIN_REFUSED_MESSAGE},
      {"dropped during login",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          DROP)",
       "offline", NO_CONNECTION_MESSAGE},
      {"reset after the greeting",
       R"(TLS
          S: * OK ready
          RESET)",
       "offline", NO_CONNECTION_MESSAGE},
      // The server is there and ends the session over the login: it asks to wait.
      {"BYE instead of a login answer",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: * BYE Too many connections
          DROP)",
       "busy", SERVER_BUSY_MESSAGE},
      {"BYE as the greeting",
       R"(TLS
          S: * BYE [UNAVAILABLE] Server busy, try again later
          DROP)",
       "busy", SERVER_BUSY_MESSAGE},
      {"capability refused",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 OK Logged in
          C: A2 CAPABILITY
          S: A2 NO not now
          EXPECT_CLOSED)",
       "other", "E-postservern svarade med ett fel (NO not now)."},
      {"dropped before the capabilities",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 OK Logged in
          C: A2 CAPABILITY
          DROP)",
       "offline", NO_CONNECTION_MESSAGE},
      {"unreadable capability answer",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 OK Logged in
          C: A2 CAPABILITY
          S: * 99999999999 EXISTS
          S: A2 OK done
          EXPECT_CLOSED)",
       "other", "E-postservern svarade med ett fel (svaret från e-postservern gick inte att förstå)."},
      // The client's own words, in Swedish (they were English).
      {"a literal announced with a length that is no number",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 OK Logged in
          C: A2 CAPABILITY
          S: * CAPABILITY {99999999999999999999999999}
          EXPECT_CLOSED)",
       "other", "E-postservern svarade med ett fel (e-postservern angav en felaktig längd för sina data)."},
      {"a literal larger than a reply may be",
       R"(TLS
          S: * OK ready
          C: A1 LOGIN "alice" "alicepw"
          S: A1 OK Logged in
          C: A2 CAPABILITY
          S: * CAPABILITY {4000000000}
          EXPECT_CLOSED)",
       "other", "E-postservern svarade med ett fel (e-postservern skickade mer data än tillåtet)."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case gets a fresh server, so one case's leftover state cannot affect the next.
    ScriptedServer server(c.script);
    auto s = open_imap_session_as("127.0.0.1", server.port(), "alice", "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(error_kind_text(s.error().kind), c.kind) << s.error().message;
    // An empty expected message means only the kind is checked.
    if (!c.message.empty()) {
      EXPECT_EQ(s.error().message, c.message);
    }
    EXPECT_TRUE(server.completed());
  }
}

// Only exact, case-sensitive atoms count: MOVED and XUIDPLUS do not. Several untagged CAPABILITY
// lines add up, so MOVE on a later line counts. A CAPABILITY code inside an untagged OK does not
// count.
TEST_F(ImplicitTlsFaults, CapabilitiesCountOnlyAsExactAtoms) {
  // The capabilities come from the LOGIN completion's code when it has one (no CAPABILITY
  // command then), else from the CAPABILITY reply.
  struct Case {
    std::string login_code;  // "[CAPABILITY ...] " or empty
    std::string lines;       // the CAPABILITY reply, when asked
    bool move;
    bool uidplus;
  };
  const std::vector<Case> cases = {
      {"[CAPABILITY IMAP4rev1 MOVE UIDPLUS] ", "", true, true},
      {"[CAPABILITY IMAP4rev1 Move uidplus] ", "", false, false},
      {"[CAPABILITY IMAP4rev1 MOVED XUIDPLUS] ", "", false, false},
      {"", "S: * CAPABILITY IMAP4rev1 MOVE UIDPLUS", true, true},
      {"", "S: * CAPABILITY IMAP4rev1 Move uidplus", false, false},
      {"", "S: * CAPABILITY IMAP4rev1\nS: * 3 EXISTS\nS: * CAPABILITY MOVE", true, false},
      {"", "S: * OK [CAPABILITY MOVE UIDPLUS] only a code", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.login_code + c.lines);
    std::string script = R"(TLS
      S: * OK ready
      C: A1 LOGIN "alice" "alicepw"
      S: A1 OK )" + c.login_code + "Logged in\n";
    // Without a code on the LOGIN OK, the script expects A2 CAPABILITY, sends the case's lines,
    // then completes the command.
    if (c.login_code.empty()) script += "C: A2 CAPABILITY\n" + c.lines + "\nS: A2 OK done\n";
    script += "EXPECT_CLOSED";
    ScriptedServer server(script);
    {
      // The session is closed at the end of this block, so the EXPECT_CLOSED step has finished
      // when completed() is checked.
      auto s = open_imap_session_as("127.0.0.1", server.port(), "alice", "alicepw");
      ASSERT_TRUE(s.ok()) << s.error().message;
      EXPECT_EQ(s->has_move, c.move);
      EXPECT_EQ(s->has_uidplus, c.uidplus);
      EXPECT_FALSE(s->selected);
    }
    EXPECT_TRUE(server.completed());
  }
}

}  // namespace
}  // namespace ormel
