// Login tests and sends against a real SMTP server (aiosmtpd) on 587 (STARTTLS) and 465
// (implicit TLS) of the test namespace.
#include <gtest/gtest.h>

#include "sync/session.h"
#include "outbox/smtp_transport.h"
#include "outbox/texts.h"
#include "util/utf8_text.h"
#include "support/smtp_server.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

// The username has spaces around it, so each test that checks the server saw user "alice" also
// checks that the login name is trimmed.
Account alice(uint16_t port) {
  Account a;
  a.id = a.email = "alice@example.test";
  a.name = "Alice";
  a.provider = "custom";
  a.username = " alice ";  // the login name is the trimmed username
  a.smtp_host = "localhost";
  a.smtp_port = port;
  return a;
}

// The fixture holds a TrustTestCa for the whole test. A test starts the server itself through
// start(), so it can pass its own options first.
class RealSmtp : public ::testing::Test {
 protected:
  void start(test::SmtpServerOptions options = {}) {
    server_ = std::make_unique<test::SmtpServer>(std::move(options));
    server_->start();
  }
  test::SmtpServer& server() { return *server_; }

  // Each test is skipped or stopped unless it runs in the test network namespace, where the real
  // server's ports 587 and 465 are.
  void SetUp() override { ORMEL_REQUIRE_TEST_NETNS(); }

  test::TrustTestCa trust_;
  std::unique_ptr<test::SmtpServer> server_;
};

// Each port gets one right and one wrong password, giving four attempts in this order: 587 good,
// 587 wrong, 465 good, 465 wrong. That is why indices 0 and 2 name the ports.
TEST_F(RealSmtp, LoginTestOverStartTlsAndImplicitTls) {
  start();
  for (uint16_t port : {server().starttls_port(), server().tls_port()}) {
    const Status ok = test_smtp_login(alice(port), "alicepw");
    EXPECT_TRUE(ok.ok()) << port << ": " << ok.error().message;
    const Status refused = test_smtp_login(alice(port), "wrong");
    ASSERT_FALSE(refused.ok()) << port;
    EXPECT_EQ(refused.error(), CommandError::auth(SMTP_LOGIN_MESSAGE)) << port;
  }
  const auto attempts = server().auth_attempts();
  ASSERT_EQ(attempts.size(), 4u);
  for (const auto& a : attempts) {
    EXPECT_TRUE(a.tls);
    EXPECT_EQ(a.mechanism, "PLAIN");
    EXPECT_EQ(a.user, "alice");
  }
  EXPECT_EQ(attempts[0].port, 587);
  EXPECT_EQ(attempts[2].port, 465);
}

TEST_F(RealSmtp, SendDeliversTheMessageUnchangedAfterDotStuffing) {
  start();
  // Holds lines starting with one and two dots and a lone "." line that would end the data if not
  // stuffed. The server must hand back exactly `raw`.
  const std::string raw =
      "From: Alice <alice@example.test>\r\n"
      "To: bob@example.test\r\n"
      "Subject: Punkter\r\n"
      "\r\n"
      ".en rad som b\xC3\xB6rjar med punkt\r\n"
      ".\r\n"
      "..två punkter\r\n"
      "sista raden\r\n";
  for (uint16_t port : {server().starttls_port(), server().tls_port()}) {
    // Two recipients are given as one newline-separated string. The server must see them as two
    // RCPT TO addresses.
    const SendStatus sent = send_outbox_message(alice(port), "alicepw", "alice@example.test",
                                                "bob@example.test\ncarl@example.test", raw);
    ASSERT_TRUE(sent.ok()) << port << ": " << sent.error().error.message;
  }
  const auto deliveries = server().deliveries();
  // One delivery per port, in the loop's order, which the port checks below rely on.
  ASSERT_EQ(deliveries.size(), 2u);
  for (const auto& d : deliveries) {
    EXPECT_TRUE(d.tls);
    EXPECT_EQ(d.auth_user, "alice");
    EXPECT_EQ(d.mail_from, "alice@example.test");
    EXPECT_EQ(d.rcpt_to, (std::vector<std::string>{"bob@example.test", "carl@example.test"}));
    EXPECT_EQ(d.data, raw);
  }
  EXPECT_EQ(deliveries[0].port, 587);
  EXPECT_EQ(deliveries[1].port, 465);
}

TEST_F(RealSmtp, BareLineFeedsGoOutAsCrLf) {
  start();
  const SendStatus sent = send_outbox_message(alice(server().starttls_port()), "alicepw",
                                              "alice@example.test", "bob@example.test",
                                              "Subject: x\n\n.dot\nend");
  ASSERT_TRUE(sent.ok()) << sent.error().error.message;
  ASSERT_EQ(server().deliveries().size(), 1u);
  // Bare LFs become CR LF, and the last line, which had no break at all, gets one too.
  EXPECT_EQ(server().deliveries()[0].data, "Subject: x\r\n\r\n.dot\r\nend\r\n");
}

// A large message goes out in pieces cut after line feeds: lines starting with a dot and every
// kind of line break keep their meaning wherever a piece ends.
TEST_F(RealSmtp, ALargeMessageArrivesWholeWhateverItsLines) {
  start();
  std::string raw = "Subject: Stor\r\n\r\n";
  std::string want = raw;
  const char* const breaks[] = {"\r\n", "\n", "\r"};
  // Line i is "." plus i % 211 copies of one letter, ended by CR LF, LF or CR in turn. For
  // example, i = 4 gives ".eeee\n". `want` always has CR LF. The loop stops once raw reaches
  // 300000 bytes.
  for (size_t i = 0; raw.size() < 300000; ++i) {
    const std::string line = "." + std::string(i % 211, static_cast<char>('a' + i % 26));
    raw += line + breaks[i % 3];
    want += line + "\r\n";
  }
  raw += ".sista utan radslut";
  want += ".sista utan radslut\r\n";
  const SendStatus sent = send_outbox_message(alice(server().tls_port()), "alicepw",
                                              "alice@example.test", "bob@example.test", raw);
  ASSERT_TRUE(sent.ok()) << sent.error().error.message;
  ASSERT_EQ(server().deliveries().size(), 1u);
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing both 300 kB strings.
  EXPECT_TRUE(server().deliveries()[0].data == want);
}

TEST_F(RealSmtp, RefusalsMapToTheirKinds) {
  test::SmtpServerOptions options;
  // Recipients whose names are listed here are refused with 550 or 451. noop_502 makes the login
  // test's NOOP fail.
  options.reject_rcpt_550 = {"nobody"};
  options.reject_rcpt_451 = {"later"};
  options.noop_502 = true;
  start(options);
  const uint16_t port = server().starttls_port();

  const SendStatus permanent =
      send_outbox_message(alice(port), "alicepw", "alice@example.test", "nobody@example.test", "Subject: x\r\n\r\n");
  ASSERT_FALSE(permanent.ok());
  EXPECT_EQ(permanent.error().error.kind, ErrorKind::Other);
  EXPECT_FALSE(permanent.error().deferred);
  // Only the start of the text is fixed. The size check after it asserts that the server's own
  // words follow the code.
  const std::string prefix = "Mejlet kunde inte skickas. Servern svarade: ”550 ";
  EXPECT_EQ(permanent.error().error.message.rfind(prefix, 0), 0u) << permanent.error().error.message;
  EXPECT_GT(permanent.error().error.message.size(), prefix.size());

  // "Try again later" is put off, not offline: the network is fine.
  const SendStatus transient =
      send_outbox_message(alice(port), "alicepw", "alice@example.test", "later@example.test", "Subject: x\r\n\r\n");
  ASSERT_FALSE(transient.ok());
  EXPECT_TRUE(transient.error().deferred);
  EXPECT_EQ(transient.error().error,
            CommandError::other(fill_text(SEND_DEFERRED_MESSAGE, {"”451 4.3.0 Try again later”"})));
  // Besides the "put off" text, a deferred error carries given_up, the plain refusal text.
  EXPECT_EQ(transient.error().given_up,
            CommandError::other("Mejlet kunde inte skickas. Servern svarade: ”451 4.3.0 Try again later”"));

  // The same login that succeeds elsewhere counts as offline when NOOP gets 502.
  const Status noop = test_smtp_login(alice(port), "alicepw");
  ASSERT_FALSE(noop.ok());
  EXPECT_EQ(noop.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  EXPECT_TRUE(server().deliveries().empty());
}

// aiosmtpd announces the largest message it takes (SIZE): each message's size goes with MAIL
// FROM, and one over the limit is refused before it is uploaded, naming the limit (aiosmtpd
// would take it whole and then refuse it with a 552 of its own).
TEST_F(RealSmtp, AServerThatAnnouncesItsSizeLimitIsToldTheSizeAndALargerMailStaysHere) {
  test::SmtpServerOptions options;
  // The limit is 200000 bytes. The 150000-byte mail fits, and its MAIL FROM must carry SIZE with
  // its exact byte count.
  options.size_limit = 200000;
  start(options);
  const uint16_t port = server().starttls_port();
  auto mail = [](size_t size) {
    std::string raw = "Subject: Storlek\r\n\r\n";
    while (raw.size() < size) raw += "En rad i ett mejl av en viss storlek.\r\n";
    return raw;
  };
  const std::string fits = mail(150000);
  const SendStatus sent = send_outbox_message(alice(port), "alicepw", "alice@example.test",
                                              "bob@example.test", fits);
  ASSERT_TRUE(sent.ok()) << sent.error().error.message;
  ASSERT_EQ(server().deliveries().size(), 1u);
  EXPECT_EQ(server().deliveries()[0].mail_options,
            std::vector<std::string>{"SIZE=" + std::to_string(fits.size())});

  const SendStatus refused = send_outbox_message(alice(port), "alicepw", "alice@example.test",
                                                 "bob@example.test", mail(300000));
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.error().deferred);
  // The figures use 1 MB = 1048576 bytes. 200000 bytes shows as 0,19, and mail(300000), at most 39
  // bytes over 300000, shows as 0,29.
  EXPECT_EQ(refused.error().error,
            CommandError::other("Mejlet är för stort för e-postservern: den tar emot mejl på högst "
                                "0,19 MB, och det här mejlet är 0,29 MB (bilagor tar ungefär en "
                                "tredjedel mer plats när de skickas). Ta bort någon bilaga och "
                                "försök igen."));
  // Still the single earlier delivery: the oversized mail never reached the server.
  EXPECT_EQ(server().deliveries().size(), 1u);
}

TEST_F(RealSmtp, CertificateOfAnUntrustedAuthorityStopsBeforeLogin) {
  start();
  // The system's roots only: the test authority is unknown there.
  test::ScopedEnv file("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  test::ScopedEnv dir("SSL_CERT_DIR", "/etc/ssl/certs");
  for (uint16_t port : {server().starttls_port(), server().tls_port()}) {
    const Status got = test_smtp_login(alice(port), "alicepw");
    ASSERT_FALSE(got.ok()) << port;
    EXPECT_EQ(got.error().kind, ErrorKind::Other) << port;
    EXPECT_EQ(got.error().message.rfind(
                  "Ormel kunde inte upprätta en säker anslutning till e-postservern localhost, så Ormel", 0),
              0u)
        << got.error().message;
  }
  // The failure must come before any AUTH, so the server recorded no login attempt on either port.
  EXPECT_TRUE(server().auth_attempts().empty());
}

}  // namespace
}  // namespace ormel
