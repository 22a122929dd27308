/*
 * Drives the test SMTP server over real sockets with LineClient, one protocol line at a time, then
 * checks what the server recorded through deliveries() and auth_attempts(). The helpers build on
 * each other: say sends one command, and reply collects that command's answer until it reaches a
 * line without a '-' after the three-digit code. The first test covers the STARTTLS port with
 * authentication and refusal options. The second covers the implicit-TLS port across two sessions,
 * and the third covers freely chosen ports outside the test network namespace, ending with stop().
 */
#include "support/smtp_server.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "support/line_client.h"
#include "support/test_message.h"

namespace ormel::test {
namespace {

std::string base64(const std::string& s) {
  // EVP_EncodeBlock writes 4 characters for each started 3-byte group plus a terminating NUL. For
  // 5 input bytes that is 4*((5+2)/3)+1 = 9 bytes.
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  // Cutting to the returned length drops the NUL and any unused tail.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Reads one (possibly multi-line) SMTP reply; returns all its lines joined with '\n'.
std::string reply(LineClient& c) {
  std::string all, line;
  while (c.read_line(line, 10000)) {
    all += line + "\n";
    // A line like "250-SIZE" continues the reply, while "250 OK" or any line shorter than four
    // characters ends it. A failed read also ends the loop, returning whatever was read so far.
    if (line.size() < 4 || line[3] != '-') break;
  }
  return all;
}

std::string say(LineClient& c, const std::string& line) {
  c.send_line(line);
  return reply(c);
}

// The first test relies on each of these: its bad-user and later recipients get 550 and 451, and
// NOOP answers 502.
SmtpServerOptions refusing_options() {
  SmtpServerOptions o;
  o.reject_rcpt_550 = {"bad"};
  o.reject_rcpt_451 = {"later"};
  o.noop_502 = true;
  return o;
}

TEST(SmtpServer, StarttlsPortRequiresTlsThenAuthAndStoresTheMessage) {
  ORMEL_REQUIRE_TEST_NETNS();
  SmtpServer smtp(refusing_options());
  smtp.start();
  ASSERT_EQ(smtp.starttls_port(), 587);
  LineClient c;
  ASSERT_TRUE(c.connect("::1", 587));
  EXPECT_EQ(reply(c).substr(0, 4), "220 ");
  std::string ehlo = say(c, "EHLO client.example.test");
  EXPECT_NE(ehlo.find("STARTTLS"), std::string::npos) << ehlo;
  // Before TLS the EHLO must not offer AUTH, and MAIL is refused with 530.
  EXPECT_EQ(ehlo.find("AUTH"), std::string::npos) << ehlo;
  EXPECT_EQ(say(c, "MAIL FROM:<alice@example.test>").substr(0, 3), "530");
  EXPECT_EQ(say(c, "STARTTLS").substr(0, 3), "220");
  // The name checked must be one that the test CA's server certificate covers.
  ASSERT_TRUE(c.start_tls(smtp.ca_file(), "smtp.example.test")) << c.error();
  ehlo = say(c, "EHLO client.example.test");
  EXPECT_NE(ehlo.find("AUTH LOGIN PLAIN"), std::string::npos) << ehlo;
  EXPECT_EQ(say(c, "MAIL FROM:<alice@example.test>").substr(0, 3), "530") << "auth required";
  // AUTH PLAIN carries NUL, user, NUL, password. The explicit length keeps the embedded NULs,
  // which a plain literal would cut at the first one: "\0alice\0wrong" is 1+5+1+5 = 12 bytes.
  EXPECT_EQ(say(c, "AUTH PLAIN " + base64(std::string("\0alice\0wrong", 12))).substr(0, 3), "535");
  // Here 1+5+1+7 = 14 bytes.
  EXPECT_EQ(say(c, "AUTH PLAIN " + base64(std::string("\0alice\0alicepw", 14))).substr(0, 3), "235");
  // This 502 comes from noop_502 in refusing_options.
  EXPECT_EQ(say(c, "NOOP").substr(0, 4), "502 ");
  EXPECT_EQ(say(c, "MAIL FROM:<alice@example.test> BODY=8BITMIME").substr(0, 3), "250");
  struct Rcpt {
    const char* address;
    const char* code;
  };
  // Only recipients answered with 250 are kept, so the delivery checked below lists bob and carol
  // alone.
  for (const Rcpt& r : {Rcpt{"bob@example.test", "250"}, Rcpt{"bad-user@example.test", "550"},
                        Rcpt{"later@example.test", "451"}, Rcpt{"carol@example.test", "250"}})
    EXPECT_EQ(say(c, std::string("RCPT TO:<") + r.address + ">").substr(0, 3), r.code) << r.address;
  EXPECT_EQ(say(c, "DATA").substr(0, 3), "354");
  TestMessage m;
  m.body = "Hej!\n.leading dot\n";
  std::string wire = m.text();
  // The body line ".leading dot" is doubled to "..leading", as SMTP dot-stuffing requires; 10 is
  // the length of the replaced "\r\n.leading". The server must undo this, since the stored data is
  // compared with the unstuffed m.text().
  wire.replace(wire.find("\r\n.leading"), 10, "\r\n..leading");  // dot-stuffed on the wire
  // A lone "." line ends DATA and is not part of the stored data.
  c.send(wire + ".\r\n");
  EXPECT_EQ(reply(c).substr(0, 3), "250");
  say(c, "QUIT");

  auto deliveries = smtp.deliveries();
  ASSERT_EQ(deliveries.size(), 1u);
  const SmtpDelivery& d = deliveries[0];
  EXPECT_EQ(d.port, 587);
  EXPECT_TRUE(d.tls);
  EXPECT_EQ(d.auth_user, "alice");
  EXPECT_EQ(d.helo, "client.example.test");
  EXPECT_EQ(d.mail_from, "alice@example.test");
  EXPECT_EQ(d.mail_options, std::vector<std::string>{"BODY=8BITMIME"});
  EXPECT_EQ(d.rcpt_to, (std::vector<std::string>{"bob@example.test", "carol@example.test"}));
  EXPECT_EQ(d.data, m.text());
  auto attempts = smtp.auth_attempts();
  // The failed wrong-password attempt is recorded too, ahead of the successful one.
  ASSERT_EQ(attempts.size(), 2u);
  EXPECT_FALSE(attempts[0].ok);
  EXPECT_TRUE(attempts[1].ok);
  EXPECT_EQ(attempts[1].mechanism, "PLAIN");
  EXPECT_TRUE(attempts[1].tls);
}

TEST(SmtpServer, ImplicitTlsPortAcceptsLoginAndKeepsDeliveriesInOrder) {
  ORMEL_REQUIRE_TEST_NETNS();
  SmtpServer smtp;
  smtp.start();
  for (int i = 0; i < 2; ++i) {
    LineClient c;
    // Port 465 speaks TLS from the first byte, so TLS starts before the greeting is read.
    ASSERT_TRUE(c.connect("127.0.0.1", 465));
    ASSERT_TRUE(c.start_tls(smtp.ca_file(), "localhost")) << c.error();
    EXPECT_EQ(reply(c).substr(0, 3), "220");
    EXPECT_NE(say(c, "EHLO x").find("AUTH"), std::string::npos);
    // AUTH LOGIN prompts with 334 for the user name and then for the password, each sent as base64
    // alone on a line.
    EXPECT_EQ(say(c, "AUTH LOGIN").substr(0, 3), "334");
    EXPECT_EQ(say(c, base64("bob")).substr(0, 3), "334");
    EXPECT_EQ(say(c, base64("bobpw")).substr(0, 3), "235");
    // With default options NOOP answers 250.
    EXPECT_EQ(say(c, "NOOP").substr(0, 3), "250");
    say(c, "MAIL FROM:<bob@example.test>");
    say(c, "RCPT TO:<alice@example.test>");
    say(c, "DATA");
    c.send("Subject: " + std::to_string(i) + "\r\n\r\nx\r\n.\r\n");
    EXPECT_EQ(reply(c).substr(0, 3), "250");
  }
  auto d = smtp.deliveries();
  ASSERT_EQ(d.size(), 2u);
  // Deliveries appear in the order they were sent, without the terminating ".\r\n".
  EXPECT_EQ(d[0].data, "Subject: 0\r\n\r\nx\r\n");
  EXPECT_EQ(d[1].data, "Subject: 1\r\n\r\nx\r\n");
  EXPECT_EQ(d[1].port, 465);
  EXPECT_TRUE(d[1].tls);
  EXPECT_EQ(d[1].auth_user, "bob");
  EXPECT_EQ(smtp.auth_attempts()[0].mechanism, "LOGIN");
}

TEST(SmtpServer, FreePortsWorkOutsideTheTestNamespace) {
  SmtpServerOptions o;
  // Port 0 lets the system choose free ports, and starttls_port() and tls_port() report the chosen
  // ones after start().
  o.starttls_port = 0;
  o.tls_port = 0;
  o.require_auth = false;
  SmtpServer smtp(o);
  smtp.start();
  ASSERT_NE(smtp.starttls_port(), 0);
  ASSERT_NE(smtp.tls_port(), smtp.starttls_port());
  LineClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", smtp.tls_port()));
  ASSERT_TRUE(c.start_tls(smtp.ca_file(), "127.0.0.1")) << c.error();
  reply(c);
  say(c, "EHLO x");
  // The empty reverse path is accepted, with no auth required, and stored as an empty mail_from.
  say(c, "MAIL FROM:<>");
  say(c, "RCPT TO:<alice@example.test>");
  say(c, "DATA");
  c.send("\r\nbody\r\n.\r\n");
  EXPECT_EQ(reply(c).substr(0, 3), "250");
  ASSERT_EQ(smtp.deliveries().size(), 1u);
  EXPECT_EQ(smtp.deliveries()[0].auth_user, "");
  EXPECT_EQ(smtp.deliveries()[0].mail_from, "");
  smtp.stop();
  EXPECT_FALSE(smtp.running());
  // After stop(), either the send fails or the reply is not 250.
  EXPECT_FALSE(c.send_line("NOOP") && reply(c).starts_with("250"));
}

}  // namespace
}  // namespace ormel::test
