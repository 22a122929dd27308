// The SMTP client, transport and error mapping against scripted servers: the faults a real
// server will not produce on demand.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <optional>

#include "sync/session.h"
#include "smtp/smtp_client.h"
#include "smtp/smtp_text.h"
#include "outbox/smtp_transport.h"
#include "support/scripted_server.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

using namespace std::string_literals;

const std::string HOST = "127.0.0.1";  // on the test certificate as an IP name
const std::string USER = "anna@example.test";
const std::string PASSWORD = "hemligt ord";

std::string plain_token() { return base64_encode("\0"s + USER + "\0"s + PASSWORD); }

// Greeting, EHLO, STARTTLS, EHLO inside TLS.
std::string secured() {
  return "S: 220 smtp.example.test ESMTP\n"
         "C~ EHLO .*\n"
         "S: 250-smtp.example.test\n"
         "S: 250-PIPELINING\n"
         "S: 250 STARTTLS\n"
         "C: STARTTLS\n"
         "S: 220 Ready to start TLS\n"
         "TLS\n"
         "C~ EHLO .*\n"
         "S: 250-smtp.example.test\n"
         "S: 250-8BITMIME\n"
         "S: 250 AUTH LOGIN PLAIN\n";
}

std::string logged_in() {
  return secured() + "C: AUTH PLAIN " + plain_token() + "\nS: 235 2.7.0 Authentication successful\n";
}

// After its last step the server waits for the client to hang up (unless the script drops
// the connection), so the client never meets a reset for bytes it has not read, and every
// line it sent is on record.
test::ScriptedServer serve(const std::string& script, const test::CertKey& cert) {
  test::ScriptedServerOptions options;
  options.cert = cert;
  const bool closes = script.ends_with("DROP\n") || script.ends_with("RESET\n");
  return test::ScriptedServer(closes ? script : script + "EXPECT_CLOSED\n", options);
}

Account account_for(uint16_t port) {
  Account a;
  a.id = a.email = USER;
  a.provider = "custom";
  a.smtp_host = HOST;
  a.smtp_port = port;
  return a;
}

const CommandError OFFLINE = CommandError::offline(NO_CONNECTION_MESSAGE);
const CommandError AUTH = CommandError::auth(SMTP_LOGIN_MESSAGE);

class ScriptedSmtp : public ::testing::Test {
 protected:
  ScriptedSmtp() {
    const auto& ca = test::test_ca();
    cert_ = ca.server;
    untrusted_ = ca.untrusted;
  }
  test::TrustTestCa trust_;
  test::CertKey cert_, untrusted_;
};

std::string secure_text_start() {
  return "Ormel kunde inte upprätta en säker anslutning till e-postservern " + HOST +
         ", så Ormel avbröt för att skydda dina uppgifter. Visa gärna det här för den som "
         "hjälper dig med datorn. (Teknisk orsak: ";
}

TEST_F(ScriptedSmtp, LoginTestOutcomes) {
  struct Case {
    const char* what;
    std::string script;
    std::optional<CommandError> expected;  // none: success
  };
  const std::string noop_quit = "C: NOOP\nS: 250 2.0.0 OK\nC: QUIT\nS: 221 2.0.0 Bye\n";
  const std::vector<Case> cases = {
      {"working login", logged_in() + noop_quit, std::nullopt},
      {"535 refused login",
       secured() + "C~ AUTH PLAIN .*\nS: 535 5.7.8 Authentication credentials invalid\n", AUTH},
      {"534 also a refused login", secured() + "C~ AUTH PLAIN .*\nS: 534 5.7.9 Please log in with your web browser\n",
       AUTH},
      {"530 also a refused login", secured() + "C~ AUTH PLAIN .*\nS: 530 5.7.0 Authentication required\n", AUTH},
      {"NOOP 502 counts as unreachable",
       logged_in() + "C: NOOP\nS: 502 5.5.1 Not implemented\nC: QUIT\nS: 221 Bye\n", OFFLINE},
      {"NOOP 251 is not the 250 asked for", logged_in() + "C: NOOP\nS: 251 odd\nC: QUIT\nS: 221 Bye\n",
       OFFLINE},
      {"greeting 421", "S: 421 4.3.2 Service not available\n", OFFLINE},
      {"transient 454 on AUTH", secured() + "C~ AUTH PLAIN .*\nS: 454 4.7.0 Temporary failure\n", OFFLINE},
      {"connection dropped after the greeting", "S: 220 hi\nDROP\n", OFFLINE},
      {"connection dropped in the middle of a login", secured() + "C~ AUTH PLAIN .*\nDROP\n", OFFLINE},
      {"unreadable reply", "S: 220 hi\nC~ EHLO .*\nS: hello there\n", OFFLINE},
      {"no usable login mechanism",
       "S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nTLS\nC~ EHLO .*\nS: 250-hi\nS: 250 AUTH XOAUTH2\n",
       OFFLINE},
      {"QUIT refused after a good NOOP", logged_in() + "C: NOOP\nS: 250 OK\nC: QUIT\nS: 500 nope\n",
       CommandError::other("Mejlet kunde inte skickas. Servern svarade: ”500 nope”")},
  };
  for (const auto& c : cases) {
    auto server = serve(c.script, cert_);
    const Status got = test_smtp_login(account_for(server.port()), PASSWORD);
    if (c.expected) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error(), *c.expected) << c.what;
    } else {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().message;
    }
    EXPECT_TRUE(server.completed()) << c.what;  // the client stopped exactly where expected
  }
}

TEST_F(ScriptedSmtp, LoginByAuthLoginWhenPlainIsNotOffered) {
  auto server = serve(
      "S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nTLS\nC~ EHLO .*\n"
      "S: 250-x\nS: 250 AUTH=LOGIN\n"
      "C: AUTH LOGIN\nS: 334 VXNlcm5hbWU6\nC: " + base64_encode(USER) + "\nS: 334 UGFzc3dvcmQ6\nC: " +
          base64_encode(PASSWORD) + "\nS: 235 ok\nC: NOOP\nS: 250 ok\nC: QUIT\nS: 221 bye\n", cert_);
  const Status got = test_smtp_login(account_for(server.port()), PASSWORD);
  EXPECT_TRUE(got.ok()) << got.error().message;
  EXPECT_TRUE(server.completed());
}

TEST_F(ScriptedSmtp, NeverTalksInTheClearAboutAnythingButStartTls) {
  struct Case {
    const char* what;
    std::string script;
    test::CertKey cert;
  };
  const std::vector<Case> cases = {
      {"untrusted certificate",
       "S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nTLS\n", untrusted_},
      {"STARTTLS not offered", "S: 220 hi\nC~ EHLO .*\nS: 250-x\nS: 250 AUTH PLAIN\n", cert_},
      {"bytes injected after the STARTTLS reply",
       "S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nSEND_RAW 220 go\\r\\n250-AUTH PLAIN\\r\\n250 injected\\r\\n\nTLS\n",
       cert_},
  };
  for (const auto& c : cases) {
    auto server = serve(c.script, c.cert);
    const Status got = test_smtp_login(account_for(server.port()), PASSWORD);
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().kind, ErrorKind::Other) << c.what;
    EXPECT_EQ(got.error().message.rfind(secure_text_start(), 0), 0u) << c.what << ": " << got.error().message;
    EXPECT_EQ(got.error().message.back(), ')') << c.what;
    if (std::string(c.what).find("injected") != std::string::npos) {
      EXPECT_NE(got.error().message.find("unencrypted data"), std::string::npos) << got.error().message;
    }
    // Nothing but EHLO and STARTTLS ever went out in the clear, and no login at all.
    ASSERT_TRUE(server.wait()) << c.what;
    for (const auto& line : server.received_lines()) {
      EXPECT_EQ(line.find("AUTH"), std::string::npos) << c.what << ": " << line;
    }
  }
}

TEST_F(ScriptedSmtp, UntrustedCertificateNamesTheHostAndTheCause) {
  auto server = serve("S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nTLS\n", untrusted_);
  const Status got = test_smtp_login(account_for(server.port()), PASSWORD);
  ASSERT_FALSE(got.ok());
  EXPECT_NE(got.error().message.find("e-postservern 127.0.0.1,"), std::string::npos);
  EXPECT_NE(got.error().message.find("certificate verify failed"), std::string::npos) << got.error().message;
}

TEST_F(ScriptedSmtp, ImplicitTlsSpeaksTlsFromTheFirstByte) {
  auto server = serve("TLS\nS: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 AUTH PLAIN\nC: AUTH PLAIN " + plain_token() +
                          "\nS: 235 ok\nC: NOOP\nS: 250 ok\nC: QUIT\nS: 221 bye\n",
                      cert_);
  SmtpSettings s{HOST, server.port(), SmtpTlsMode::Implicit, USER, PASSWORD, {std::chrono::seconds(20)}, ""};
  auto client = SmtpClient::open(s);
  ASSERT_TRUE(client.ok()) << client.error().debug();
  auto noop = client->noop();
  ASSERT_TRUE(noop.ok());
  EXPECT_EQ(noop->code, 250);
  EXPECT_TRUE(client->quit().ok());
  EXPECT_TRUE(server.completed());
}

// --- sending -------------------------------------------------------------------------------

// The in-doubt text with its cause.
CommandError in_doubt(const char* cause) {
  return CommandError::other(fill_text(IN_DOUBT_MESSAGE, {cause}));
}

struct SendCase {
  const char* what;
  std::string after_login;  // the script from MAIL on
  std::optional<CommandError> expected;
  bool deferred = false;
  bool in_doubt = false;
};

TEST_F(ScriptedSmtp, SendOutcomes) {
  const std::string mail_rcpt = "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n";
  const std::string accepted = "S: 250 ok\nC: DATA\nS: 354 go ahead\nDATA\nS: 250 2.0.0 queued as 42\n";
  const auto refused = [](const std::string& text) {
    return CommandError::other("Mejlet kunde inte skickas. Servern svarade: " + text);
  };
  // Put off: said as such, and sent again by itself.
  const auto deferred = [](const std::string& reply) {
    return CommandError::other(fill_text(SEND_DEFERRED_MESSAGE, {reply}));
  };
  const std::vector<SendCase> cases = {
      {"delivered", mail_rcpt + accepted + "C: QUIT\nS: 221 bye\n", std::nullopt},
      {"delivered, then QUIT refused", mail_rcpt + accepted + "C: QUIT\nS: 554 what\n", std::nullopt},
      {"delivered, then the connection dropped", mail_rcpt + accepted + "DROP\n", std::nullopt},
      {"550 on RCPT", mail_rcpt + "S: 550 5.1.1 No such user here\nC: QUIT\nS: 221 bye\n",
       refused("”550 5.1.1 No such user here”")},
      {"multi-line 550 joins its lines",
       mail_rcpt + "S: 550-5.1.1 The account\nS: 550 5.1.1 does not exist\nC: QUIT\nS: 221 bye\n",
       refused("”550 5.1.1 The account 5.1.1 does not exist”")},
      // A server that asks to come back later is put off, never "offline".
      {"451 on RCPT", mail_rcpt + "S: 451 4.3.0 Try again later\nC: QUIT\nS: 221 bye\n",
       deferred("”451 4.3.0 Try again later”"), true},
      {"421 on MAIL", "C: MAIL FROM:<anna@example.test>\nS: 421 4.7.0 closing\nC: QUIT\nS: 221 bye\n",
       deferred("”421 4.7.0 closing”"), true},
      {"530 on MAIL", "C: MAIL FROM:<anna@example.test>\nS: 530 5.7.0 Authentication required\nC: QUIT\nS: 221\n",
       AUTH},
      // Once the message's data has begun, a failure gets no QUIT: the connection is aborted.
      {"552 after the message", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: 552 too big\n",
       refused("”552 too big”")},
      // A reply that makes no sense is the server's fault, not the network's.
      {"unreadable reply to MAIL", "C: MAIL FROM:<anna@example.test>\nS: what?\n",
       CommandError::other(SEND_UNREADABLE_REPLY_MESSAGE)},
      {"354 where 250 belongs", mail_rcpt + "S: 354 odd\n", CommandError::other(fill_text(SEND_UNEXPECTED_REPLY_MESSAGE, {"”354 odd”"}))},
      {"over-long reply line", "C: MAIL FROM:<anna@example.test>\nREPEAT 1 250-" + std::string(9000, 'x') + "\\r\\n\n",
       std::nullopt},
      // The whole message went out: the server may have it, so it is neither offline nor
      // refused; so too when the answer to its end is no reply, or one that makes no sense.
      // The cause is said in the user's words.
      {"dropped before the final reply", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nDROP\n",
       in_doubt("e-postservern stängde anslutningen"), false, true},
      {"a line that is no reply to the end", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: OK THANKS\n",
       in_doubt("svaret från e-postservern gick inte att förstå"), false, true},
      {"an unexpected code to the end", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: 354 more?\n",
       in_doubt("svaret från e-postservern gick inte att förstå"), false, true},
      // A server that read the whole message and then reset the connection (or a firewall in
      // front of it that did) may well have stored it: in doubt too, not a retry in 20 s (this
      // case asserted that retry before). One that answers the end with a refusal did not take it.
      {"reset after the message", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nRESET\n",
       in_doubt("anslutningen bröts"), false, true},
      {"451 after the message", mail_rcpt + "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: 451 4.3.0 later\n",
       deferred("”451 4.3.0 later”"), true},
  };
  for (const auto& c : cases) {
    auto server = serve(logged_in() + c.after_login, cert_);
    const SendStatus got = send_outbox_message(account_for(server.port()), PASSWORD, USER, "bo@example.test",
                                               "Subject: hi\r\n\r\nhello\r\n");
    if (std::string(c.what) == "over-long reply line") {
      // The line's own text is the client's, whatever it says: only the kind matters.
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().error.kind, ErrorKind::Other) << c.what << ": " << got.error().error.message;
      EXPECT_FALSE(got.error().deferred) << c.what;
    } else if (c.expected) {
      ASSERT_FALSE(got.ok()) << c.what;
      EXPECT_EQ(got.error().error, *c.expected) << c.what;
      EXPECT_EQ(got.error().deferred, c.deferred) << c.what;
      EXPECT_EQ(got.error().in_doubt, c.in_doubt) << c.what;
    } else {
      EXPECT_TRUE(got.ok()) << c.what << ": " << got.error().error.message;
    }
    EXPECT_TRUE(server.completed()) << c.what;  // the client stopped exactly where expected
  }
}

// What a send that failed says is the program's own Swedish; only the server's reply is quoted in
// its words. Before, the client's English came through ("unexpected reply (250): ok", "the
// server's reply cannot be read", "TLS-fel: the server name cannot be used for TLS").
TEST_F(ScriptedSmtp, SendFailuresAreToldInTheProgramsOwnWords) {
  {
    auto server = serve("S: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 STARTTLS\nC: STARTTLS\nS: 220 go\nTLS\n"
                        "C~ EHLO .*\nS: 250-hi\nS: 250 AUTH XOAUTH2\nC: QUIT\nS: 221 bye\n",
                        cert_);
    const SendStatus got = send_outbox_message(account_for(server.port()), PASSWORD, USER,
                                               "bo@example.test", "Subject: hi\r\n\r\nhello\r\n");
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().error, CommandError::other(SEND_NO_LOGIN_MECHANISM_MESSAGE));
  }
  Account broken = account_for(465);
  broken.smtp_host = "smtp.example.test\nRSET";
  const SendStatus got = send_outbox_message(broken, PASSWORD, USER, "bo@example.test", "x");
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().error,
            CommandError::other("Namnet på servern för utgående e-post går inte att använda för en "
                                "säker anslutning. Rätta serverns namn i kontots inställningar."));
}

// A message of ordinary lines of at least `bytes` bytes.
std::string message_of(size_t bytes) {
  std::string b = "Subject: big\r\n\r\n";
  const std::string line = std::string(76, 'x') + "\r\n";
  while (b.size() < bytes) b += line;
  return b;
}

// A server that refuses the message in the middle of its data and closes: its word decides,
// with its text, after a KeyUpdate of its own too, however much of the message was still to go
// (here far more than the two sides' socket buffers hold, so that the client's next write fails
// on the reset before it would have come to read a reply). Before, a refusal so became "offline" and the message was
// uploaded again every 20 s.
TEST_F(ScriptedSmtp, ARefusalInTheMiddleOfTheDataIsTheServersWord) {
  const auto refused = [](const std::string& text) {
    return CommandError::other("Mejlet kunde inte skickas. Servern svarade: " + text);
  };
  // Put off: said as such, and sent again by itself.
  const auto deferred = [](const std::string& reply) {
    return CommandError::other(fill_text(SEND_DEFERRED_MESSAGE, {reply}));
  };
  struct Case {
    const char* reply;
    CommandError expected;
    bool deferred;
  };
  const Case cases[] = {
      {"552 5.3.4 Message size exceeds fixed limit",
       refused("”552 5.3.4 Message size exceeds fixed limit”"), false},
      {"554 5.7.1 Message rejected", refused("”554 5.7.1 Message rejected”"), false},
      {"452 4.3.1 Insufficient system storage",
       deferred("”452 4.3.1 Insufficient system storage”"), true},
      {"421 4.4.2 Timeout, closing", deferred("”421 4.4.2 Timeout, closing”"), true},
  };
  const std::string message = message_of(size_t{12} << 20);
  for (const Case& c : cases) for (const char* before : {"", "KEY_UPDATE\n"}) {
    SCOPED_TRACE(c.reply);
    SCOPED_TRACE(before);
    auto server = serve(logged_in() +
                            "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n"
                            "S: 250 ok\nC: DATA\nS: 354 go\nDATA_PART 200000\n" + before + "S: " +
                            c.reply + "\nDROP\n",
                        cert_);
    const SendStatus got =
        send_outbox_message(account_for(server.port()), PASSWORD, USER, "bo@example.test", message);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().error, c.expected);
    EXPECT_EQ(got.error().deferred, c.deferred);
    EXPECT_FALSE(got.error().in_doubt);
    EXPECT_TRUE(server.completed());
  }
}

// TLS 1.3 housekeeping is not the server's word: a KeyUpdate (which the client answers with one
// of its own) or a NewSessionTicket in the middle of the data, or after the end before the
// reply, stops neither the upload nor the wait for the reply, and the answer to a KeyUpdate
// written while the 250 is already there does not lose that 250. Before, any readable byte
// stopped the data (then the wait for a reply that never came made it "offline"), and after
// the end it cut the wait for the reply to the time-out of a single read (then "in doubt").
TEST_F(ScriptedSmtp, TlsRecordsOfTheServerAreNotItsWord) {
  struct Case {
    const char* what;
    std::string data;  // the script from the 354 on
    size_t size;       // of the message
  };
  const std::string after = "C: QUIT\nS: 221 bye\n";
  // The server stops reading a while each time, so that the client waits for room when they
  // come (a message larger than the two sides' socket buffers): KeyUpdates that come while a
  // record of the client is half written, too.
  std::string key_updates = "DATA_PART 1000000\n";
  for (int i = 0; i < 20; ++i) key_updates += "WAIT 20\nKEY_UPDATE\nDATA_PART 100000\n";
  const size_t large = size_t{6} << 20;
  const std::vector<Case> cases = {
      {"KeyUpdates in the middle of the data", key_updates + "DATA\nS: 250 2.0.0 queued\n" + after,
       large},
      {"a session ticket in the middle of the data",
       "DATA_PART 1000000\nWAIT 300\nTICKET\nWAIT 300\nDATA\nS: 250 2.0.0 queued\n" + after, large},
      // The reply comes later than a single read may take, well within the reply's bound.
      {"a KeyUpdate after the end", "DATA\nKEY_UPDATE\nWAIT 1500\nS: 250 2.0.0 queued\n" + after,
       100000},
      {"a session ticket after the end", "DATA\nTICKET\nWAIT 1500\nS: 250 2.0.0 queued\n" + after,
       100000},
      // Both in one segment: the client's answer goes out with the 250 already readable.
      {"a KeyUpdate with the 250",
       "DATA\nCORK\nKEY_UPDATE\nS: 250 2.0.0 queued\nUNCORK\n" + after, 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedServerOptions options;
    options.cert = cert_;
    options.receive_buffer = 65536;
    test::ScriptedServer server("TLS\nS: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 AUTH PLAIN\n"
                                "C: AUTH PLAIN " + plain_token() +
                                    "\nS: 235 ok\nC: MAIL FROM:<anna@example.test>\nS: 250 ok\n"
                                    "C: RCPT TO:<bo@example.test>\nS: 250 ok\nC: DATA\n"
                                    "S: 354 go\n" + c.data + "EXPECT_CLOSED\n",
                                options);
    SmtpSettings s{HOST, server.port(), SmtpTlsMode::Implicit, USER, PASSWORD, {}, ""};
    s.bounds.timeout = std::chrono::seconds(1);
    s.bounds.deadline = std::chrono::seconds(30);
    s.bounds.final_reply = std::chrono::seconds(30);
    auto client = SmtpClient::open(s);
    ASSERT_TRUE(client.ok()) << client.error().debug();
    auto sent = client->send_mail(USER, {"bo@example.test"}, message_of(c.size));
    EXPECT_TRUE(sent.ok()) << sent.error().debug();
    EXPECT_TRUE(client->quit().ok());
    EXPECT_TRUE(server.completed());
    ASSERT_EQ(server.messages().size(), 1u);
  }
}

// This process's descriptor of the connection to 127.0.0.1:port (the client's side); -1 when
// there is none.
int client_socket_to(uint16_t port) {
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 &&
        peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
      return fd;
  }
  return -1;
}

// Whether the message's end has left is asked of the end itself, not of what TLS writes after
// it: here the alert the client's TLS sends for a record after the end that it cannot read
// stays in the system (corked, as a link that has not acknowledged the end holds a small
// write back). The server read the end, so the mail is in doubt. Before, any byte unsent made
// the end count as unsent: "waiting", and sent again by itself.
TEST_F(ScriptedSmtp, TheEndHasLeftWhateverTlsWritesAfterIt) {
  auto server = serve("TLS\nS: 220 hi\nC~ EHLO .*\nS: 250-hi\nS: 250 AUTH PLAIN\nC: AUTH PLAIN " +
                          plain_token() +
                          "\nS: 235 ok\nC: MAIL FROM:<anna@example.test>\nS: 250 ok\n"
                          "C: RCPT TO:<bo@example.test>\nS: 250 ok\nC: DATA\nS: 354 go\nDATA\n"
                          "HOLD\nBAD_RECORD\n",
                      cert_);
  SmtpSettings s{HOST, server.port(), SmtpTlsMode::Implicit, USER, PASSWORD, {}, ""};
  s.bounds.timeout = std::chrono::seconds(5);
  s.bounds.final_reply = std::chrono::seconds(30);
  auto client = SmtpClient::open(s);
  ASSERT_TRUE(client.ok()) << client.error().debug();
  std::optional<SmtpStatus> sent;
  std::thread sending([&] { sent = client->send_mail(USER, {"bo@example.test"}, message_of(20000)); });
  // The end was read; nothing the client writes from here on leaves.
  ASSERT_TRUE(server.wait_held());
  const int fd = client_socket_to(server.port());
  const int on = 1;
  EXPECT_EQ(::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &on, sizeof on), 0);
  server.release();
  sending.join();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->ok());
  EXPECT_TRUE(sent->error().in_doubt()) << sent->error().debug();
  EXPECT_EQ(server.messages().size(), 1u);
  EXPECT_TRUE(server.completed());
}

// A server that announces the largest message it takes (RFC 1870) is told each message's size
// in MAIL FROM, and a message over its limit is refused before anything of it is sent, in
// words that name the limit.
TEST_F(ScriptedSmtp, TheServersSizeLimitIsOfferedTheSizeAndALargerMailNeverGoes) {
  std::string announcing = logged_in();
  const std::string offers = "S: 250-8BITMIME\n";
  announcing.insert(announcing.find(offers) + offers.size(), "S: 250-SIZE 5242880\n");
  const std::string large = message_of(6000000);
  {
    auto server = serve(announcing + "C: QUIT\nS: 221 bye\n", cert_);
    const SendStatus got =
        send_outbox_message(account_for(server.port()), PASSWORD, USER, "bo@example.test", large);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().error,
              CommandError::other("Mejlet är för stort för e-postservern: den tar emot mejl på högst "
                                  "5,0 MB, och det här mejlet är 5,8 MB (bilagor tar ungefär en "
                                  "tredjedel mer plats när de skickas). Ta bort någon bilaga och "
                                  "försök igen."));
    EXPECT_FALSE(got.error().deferred);
    EXPECT_TRUE(server.completed());  // after the login, only QUIT
  }
  const std::string small = "Subject: hi\r\n\r\nhello\r\n";
  auto server = serve(announcing + "C: MAIL FROM:<anna@example.test> SIZE=" + std::to_string(small.size()) +
                          "\nS: 250 ok\nC: RCPT TO:<bo@example.test>\nS: 250 ok\nC: DATA\nS: 354 go\n"
                          "DATA\nS: 250 ok\nC: QUIT\nS: 221 bye\n",
                      cert_);
  const SendStatus got =
      send_outbox_message(account_for(server.port()), PASSWORD, USER, "bo@example.test", small);
  EXPECT_TRUE(got.ok()) << got.error().error.message;
  EXPECT_TRUE(server.completed());
}

// A send from USER to bo@example.test through the scripted server, the session bounded by
// `bounds`.
struct ScriptedSend {
  SmtpTransport transport;
  SmtpEnvelope envelope;
};
ScriptedSend send_to_bo(uint16_t port, const SmtpBounds& bounds) {
  auto transport = build_smtp_transport(account_for(port), PASSWORD, bounds);
  auto envelope = outbox_envelope(USER, "bo@example.test");
  if (!transport.ok() || !envelope.ok()) throw std::runtime_error("no transport or envelope");
  return {std::move(*transport), std::move(*envelope)};
}

// From the data's start until the reply the connection ends only abortively, however it
// ends: a quit or an update that ends the process while the message's end waits in the system
// to be sent must not let the system deliver it (a graceful close would, once the link moves
// again). After the reply the goodbye closes gracefully.
TEST_F(ScriptedSmtp, TheConnectionIsArmedToResetFromTheDataUntilTheReply) {
  auto server = serve(logged_in() +
                          "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n"
                          "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: 250 2.0.0 queued\nC: QUIT\n"
                          "S: 221 bye\n",
                      cert_);
  ScriptedSend send = send_to_bo(server.port(), SMTP_SEND_BOUNDS);
  // SO_LINGER of the client's socket: whether a close resets the connection.
  auto resets_on_close = [&] {
    linger how{};
    socklen_t len = sizeof how;
    const int fd = client_socket_to(server.port());
    EXPECT_EQ(::getsockopt(fd, SOL_SOCKET, SO_LINGER, &how, &len), 0);
    return how.l_onoff == 1 && how.l_linger == 0;
  };
  std::optional<bool> armed_at_end, armed_after_reply;
  SubmitHooks hooks;
  hooks.before_end = [&] {
    armed_at_end = resets_on_close();
    return true;
  };
  hooks.accepted = [&] { armed_after_reply = resets_on_close(); };
  const SendStatus got =
      submit_message(send.transport, send.envelope, "Subject: hi\r\n\r\nhello\r\n", hooks);
  EXPECT_TRUE(got.ok()) << got.error().error.message;
  EXPECT_EQ(armed_at_end, std::optional<bool>(true));
  EXPECT_EQ(armed_after_reply, std::optional<bool>(false));
  EXPECT_TRUE(server.completed());
}

// The delivery is on record before the goodbye, and a server that then keeps silent does not
// hold the session beyond the QUIT bound.
TEST_F(ScriptedSmtp, AcceptanceComesBeforeQuitAndQuitIsBounded) {
  auto server = serve(logged_in() +
                          "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n"
                          "S: 250 ok\nC: DATA\nS: 354 go\nDATA\nS: 250 2.0.0 queued\nC: QUIT\nHOLD\n",
                      cert_);
  ScriptedSend send = send_to_bo(server.port(), SMTP_SEND_BOUNDS);
  send.transport.settings.bounds.quit_timeout = std::chrono::milliseconds(300);
  std::optional<bool> quit_seen_at_acceptance;
  std::optional<bool> message_seen_at_end;
  SubmitHooks hooks;
  // The message's end goes out only after its caller has marked it.
  hooks.before_end = [&] {
    message_seen_at_end = server.received_contains("hello");
    return true;
  };
  hooks.accepted = [&] { quit_seen_at_acceptance = server.received_contains("QUIT"); };
  const auto started = std::chrono::steady_clock::now();
  const SendStatus got =
      submit_message(send.transport, send.envelope, "Subject: hi\r\n\r\nhello\r\n", hooks);
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_TRUE(got.ok()) << got.error().error.message;
  ASSERT_TRUE(message_seen_at_end.has_value());
  EXPECT_FALSE(*message_seen_at_end);
  ASSERT_TRUE(quit_seen_at_acceptance.has_value());
  EXPECT_FALSE(*quit_seen_at_acceptance);
  EXPECT_TRUE(server.wait_held());
  EXPECT_LT(took, std::chrono::seconds(3));
  server.release();
  EXPECT_TRUE(server.completed());
}

// A mark that cannot be written before the message's end stops the send there: the server gets
// the message without its end and throws it away, so the failure is no doubt.
TEST_F(ScriptedSmtp, SendStopsBeforeTheEndWhenItCannotBeMarked) {
  auto server = serve(logged_in() +
                          "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n"
                          "S: 250 ok\nC: DATA\nS: 354 go\n",
                      cert_);
  ScriptedSend send = send_to_bo(server.port(), SMTP_SEND_BOUNDS);
  SubmitHooks hooks;
  hooks.before_end = [] { return false; };
  const SendStatus got =
      submit_message(send.transport, send.envelope, "Subject: hi\r\n\r\nhello\r\n", hooks);
  ASSERT_FALSE(got.ok());
  EXPECT_FALSE(got.error().in_doubt);
  EXPECT_EQ(got.error().error.kind, ErrorKind::Other);
  EXPECT_TRUE(server.completed());
  EXPECT_FALSE(server.received_contains("hello"));
}

// A session that does not move on ends by the bound of its phase, and the next message gets
// its turn: the talk before the message at the session's deadline, however the server trickles
// it; the message when its bytes stop moving; the reply to its end some time after the server
// took every byte. Only the last may have delivered the message. The bounds of the message's
// phases are timed from lines the server read (see `Case`), so that a slow start (TLS and login
// on a busy machine) does not count against them.
TEST_F(ScriptedSmtp, SessionEndsByTheBoundOfItsPhase) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  struct Case {
    const char* what;
    std::string script;
    std::string message;
    SmtpBounds bounds;
    milliseconds at_least, below;
    bool in_doubt;
    // Where each bound's clock starts: when the server read this line (none: the start of the
    // send). The lower bound counts from a line read before the phase began, so a server slow
    // to read cannot shorten it; the upper one from a line read once the phase had begun, so
    // a slow start of the send (TLS, login, a large message under the sanitizers) does not
    // count against it.
    const char* at_least_from;
    const char* below_from;
  };
  // A body of ordinary lines, sent (and dot-stuffed) a piece at a time.
  auto body = [](size_t bytes) {
    std::string b = "Subject: big\r\n\r\n";
    const std::string line = std::string(76, 'x') + "\r\n";
    while (b.size() < bytes) b += line;
    return b;
  };
  std::string drip;  // the greeting a byte at a time, each well within the read time-out
  for (char c : std::string("220 slow")) drip += "SEND_RAW " + std::string(1, c) + "\nWAIT 400\n";
  const std::string envelope =
      "C: MAIL FROM:<anna@example.test>\nS: 250 ok\nC: RCPT TO:<bo@example.test>\n"
      "S: 250 ok\nC: DATA\nS: 354 go\n";
  SmtpBounds long_message = SMTP_SEND_BOUNDS;  // a deadline the message alone would pass
  long_message.deadline = seconds(1);
  const std::vector<Case> cases = {
      {"a greeting dripped byte by byte", drip, "Subject: hi\r\n\r\nhello\r\n",
       {.timeout = SMTP_SEND_TIMEOUT, .deadline = seconds(2)}, milliseconds(1900),
       milliseconds(2900), false, nullptr, nullptr},
      // Each write waits at most the stall bound: one that took a few bytes, then the next.
      {"a server that stops taking the message", logged_in() + envelope + "HOLD\n",
       body(24 << 20),
       {.timeout = SMTP_SEND_TIMEOUT, .deadline = seconds(60), .data_stall = seconds(2)},
       milliseconds(1900), milliseconds(4900), false, "DATA", "DATA"},
      {"a server that takes the message and keeps silent", logged_in() + envelope + "DATA\nHOLD\n",
       body(4 << 20),
       {.timeout = SMTP_SEND_TIMEOUT, .deadline = seconds(1), .final_reply = seconds(2)},
       milliseconds(1900), milliseconds(4900), true, "DATA", "."},
  };
  for (const auto& c : cases) {
    test::ScriptedServerOptions options;
    options.cert = cert_;
    test::ScriptedServer server(c.script, options);
    const ScriptedSend send = send_to_bo(server.port(), c.bounds);
    const auto started = std::chrono::steady_clock::now();
    const SendStatus got = submit_message(send.transport, send.envelope, c.message);
    const auto ended = std::chrono::steady_clock::now();
    // The lines the clocks start from come before the script's HOLD; a server thread that
    // lags behind the client reads them late, but reads them.
    if (c.at_least_from) {
      ASSERT_TRUE(server.wait_held()) << c.what;
    }
    auto since = [&](const char* line) -> std::chrono::steady_clock::duration {
      if (!line) return ended - started;
      const auto read_at = server.line_read_at(line);
      EXPECT_TRUE(read_at.has_value()) << c.what << ": the server never read " << line;
      return read_at ? ended - *read_at : std::chrono::steady_clock::duration::zero();
    };
    ASSERT_FALSE(got.ok()) << c.what;
    if (c.in_doubt) {
      EXPECT_EQ(got.error().error, in_doubt("inget svar kom")) << c.what;
    } else {
      EXPECT_EQ(got.error().error, OFFLINE) << c.what;
    }
    EXPECT_EQ(got.error().in_doubt, c.in_doubt) << c.what;
    EXPECT_GE(since(c.at_least_from), c.at_least) << c.what;
    EXPECT_LT(since(c.below_from), c.below) << c.what;
    server.release();
  }
}

TEST_F(ScriptedSmtp, SendsTheEnvelopeInOrderAndTheMessageDotStuffed) {
  auto server = serve(logged_in() +
                          "C: MAIL FROM:<anna@example.test>\nS: 250 ok\n"
                          "C: RCPT TO:<bo@example.test>\nS: 250 ok\n"
                          "C: RCPT TO:<cia@example.test>\nS: 251 will forward\n"
                          "C: DATA\nS: 354 go\nDATA\nS: 250 ok\nC: QUIT\nS: 221 bye\n",
                      cert_);
  // A malformed piece and an empty one are left out of the envelope.
  const SendStatus got = send_outbox_message(account_for(server.port()), PASSWORD, USER,
                                             "bo@example.test\nnot an address\n\ncia@example.test",
                                             "Subject: x\r\n\r\n.leading dot\nbare LF\r\n.\r\nend");
  ASSERT_TRUE(got.ok()) << got.error().error.message;
  ASSERT_EQ(server.messages().size(), 1u);
  EXPECT_EQ(server.messages()[0], "Subject: x\r\n\r\n..leading dot\r\nbare LF\r\n..\r\nend\r\n");
  EXPECT_TRUE(server.completed());
}

TEST_F(ScriptedSmtp, OutsideTextCannotAddCommands) {
  // The envelope of an outbox row: broken addresses never reach the server.
  struct Case {
    const char* what;
    std::string from, to;
    CommandError expected;
  };
  const std::vector<Case> cases = {
      {"CR LF in the sender", "anna@example.test>\r\nRCPT TO:<evil@example.com", "bo@example.test",
       CommandError::other(INVALID_SENDER_MESSAGE)},
      {"NUL in the sender", "anna@example.test\0"s, "bo@example.test", CommandError::other(INVALID_SENDER_MESSAGE)},
      {"CR in the only recipient", USER, "bo@example.test\rRSET", CommandError::input(NO_RECIPIENTS_MESSAGE)},
      {"injected command as the only recipient", USER, "bo@example.test>\r\nDATA",
       CommandError::input(NO_RECIPIENTS_MESSAGE)},
      {"nothing at all", USER, "", CommandError::input(NO_RECIPIENTS_MESSAGE)},
  };
  for (const auto& c : cases) {
    // No server: these must fail before any connection is tried.
    const SendStatus got = send_outbox_message(account_for(1), PASSWORD, c.from, c.to, "x");
    ASSERT_FALSE(got.ok()) << c.what;
    EXPECT_EQ(got.error().error, c.expected) << c.what;
  }

  // The client itself refuses such addresses before MAIL, whoever calls it.
  auto server = serve(logged_in() + "C: QUIT\nS: 221 bye\n", cert_);
  SmtpSettings s{HOST, server.port(), SmtpTlsMode::StartTlsRequired, USER, PASSWORD, {std::chrono::seconds(20)}, ""};
  auto client = SmtpClient::open(s);
  ASSERT_TRUE(client.ok()) << client.error().debug();
  for (const auto& bad : {"bo@example.test\r\nDATA"s, "bo@example.test\n"s, "bo\0@example.test"s}) {
    auto sent = client->send_mail(USER, {"ok@example.test", bad}, "x");
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, SmtpError::Kind::Client);
  }
  auto sent = client->send_mail("anna@example.test\r\nRSET", {"ok@example.test"}, "x");
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(client->quit().ok());
  EXPECT_TRUE(server.completed());  // the next line the server saw after AUTH was QUIT
}

// A loopback TCP port that nothing listens on (bound a moment ago, then closed).
uint16_t closed_tcp_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), len);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(SmtpUnreachable, RefusedOrUnknownServerIsOffline) {
  Account refused = account_for(closed_tcp_port());
  const Status got = test_smtp_login(refused, PASSWORD);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error(), OFFLINE);
  const SendStatus send = send_outbox_message(refused, PASSWORD, USER, "bo@example.test", "x");
  ASSERT_FALSE(send.ok());
  EXPECT_EQ(send.error().error, OFFLINE);

  // Without a network the resolver answers at once; elsewhere it might ask the real DNS.
  if (!test::in_test_netns()) GTEST_SKIP() << "name resolution only checked in the test namespace";
  Account unknown = account_for(587);
  unknown.smtp_host = "no-such-host.invalid";
  const Status none = test_smtp_login(unknown, PASSWORD);
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error(), OFFLINE);
}

TEST(SmtpTransport, LoginNameAndTlsModeByAccount) {
  struct Case {
    const char* what;
    std::string provider, username;
    uint16_t port;
    std::string login;
    SmtpTlsMode mode;
  };
  const std::vector<Case> cases = {
      {"preset ignores the username", "gmail", "someone.else", 465, "Anna@Example.test", SmtpTlsMode::Implicit},
      {"custom trims its username", "custom", " \t kalle \xC2\xA0", 587, "kalle", SmtpTlsMode::StartTlsRequired},
      {"custom without username uses the email", "custom", "", 25, "Anna@Example.test",
       SmtpTlsMode::StartTlsRequired},
      {"custom with a blank username uses the email", "custom", "   ", 2525, "Anna@Example.test",
       SmtpTlsMode::StartTlsRequired},
      {"unknown key counts as custom", "Gmail", "kalle", 465, "kalle", SmtpTlsMode::Implicit},
  };
  for (const auto& c : cases) {
    Account a;
    a.id = a.email = "Anna@Example.test";
    a.provider = c.provider;
    a.username = c.username;
    a.smtp_host = "smtp.example.test";
    a.smtp_port = c.port;
    auto t = build_smtp_transport(a, "pw", SMTP_SEND_BOUNDS);
    ASSERT_TRUE(t.ok()) << c.what;
    EXPECT_EQ(t->settings.login, c.login) << c.what;
    EXPECT_EQ(t->settings.tls_mode, c.mode) << c.what;
    EXPECT_EQ(t->settings.host, "smtp.example.test") << c.what;
    EXPECT_EQ(t->settings.port, c.port) << c.what;
    EXPECT_EQ(t->settings.password, "pw") << c.what;
    EXPECT_EQ(t->settings.bounds.timeout, SMTP_SEND_TIMEOUT) << c.what;
    EXPECT_EQ(t->settings.bounds.deadline, SMTP_SEND_DEADLINE) << c.what;
  }
}

}  // namespace
}  // namespace ormel
