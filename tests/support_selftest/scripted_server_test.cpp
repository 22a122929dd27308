/*
 * Tests for a server that plays a text script against a client, one connection at a time: "S:"
 * lines are sent, "C:" lines must match what arrives exactly, "C~" lines match a pattern, and
 * directive lines control TLS, closing, resets, waits and raw bytes. Each test builds a server
 * from script text and drives it with a LineClient. It then reads back what the server recorded:
 * whether the script completed, the failures, the lines or raw bytes received, the transcript and
 * the number of connections.
 */
#include "support/scripted_server.h"

#include <gtest/gtest.h>

#include "support/line_client.h"

namespace ormel::test {
namespace {

TEST(ScriptedServer, RunsAConversationAndRecordsWhatTheClientSent) {
  // The "C~" pattern "?INBOX"? accepts the mailbox with or without quotes. EXPECT_CLOSED keeps the
  // script running until the client closes, so bytes sent after the last reply are still recorded.
  ScriptedServer server(R"(
    # greeting, then one exchange
    S: * OK ready
    C: A1 LOGIN alice secret
    C~ A2 SELECT "?INBOX"?
    S: A1 OK done
    EXPECT_CLOSED
  )");
  LineClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
  std::string line;
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "* OK ready");
  // Both command lines go out in one write. The reply is read only after both C lines have been
  // matched.
  c.send("A1 LOGIN alice secret\r\nA2 SELECT \"INBOX\"\r\n");
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "A1 OK done");
  // "half" has no line end, yet the expected list on the next lines shows it recorded once the
  // connection closes.
  c.send("A3 LOGOUT\r\nhalf");
  c.close();
  EXPECT_TRUE(server.completed());
  EXPECT_EQ(server.received_lines(),
            (std::vector<std::string>{"A1 LOGIN alice secret", "A2 SELECT \"INBOX\"", "A3 LOGOUT", "half"}));
  EXPECT_TRUE(server.received_contains("secret"));
  EXPECT_EQ(server.connections(), 1);
}

TEST(ScriptedServer, MismatchFailsAndEndsTheScript) {
  struct Case {
    const char* script;
    const char* client_sends;
    const char* failure;  // part of the recorded failure
  };
  // The cases cover an exact mismatch, a pattern that must match the whole line ("NOOPS" fails
  // against (NOOP|CHECK)), a close before an expected line, and plaintext sent where a TLS
  // handshake is due.
  const Case cases[] = {
      {"C: A1 NOOP\nS: never", "A1 CAPABILITY\r\n", "got 'C: A1 CAPABILITY'"},
      {"C~ A1 (NOOP|CHECK)\nS: never", "A1 NOOPS\r\n", "got 'C: A1 NOOPS'"},
      {"C: A1 NOOP\nC: A2 NOOP", "A1 NOOP\r\n", "the client closed"},
      {"C: A1 STARTTLS\nSTARTTLS", "A1 STARTTLS\r\nA2 LOGIN a b\r\n", "after STARTTLS before TLS"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    ScriptedServer server(k.script);
    LineClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
    c.send(k.client_sends);
    // Only the close case needs the client to hang up; the others fail on the line they sent.
    if (std::string(k.failure) == "the client closed") c.close();
    EXPECT_FALSE(server.completed());
    ASSERT_EQ(server.failures().size(), 1u);
    EXPECT_NE(server.failures()[0].find(k.failure), std::string::npos) << server.failures()[0];
    // The script stops at its first failure, so the "S: never" line is never played.
    EXPECT_EQ(server.transcript().find("S: never"), std::string::npos);
  }
}

TEST(ScriptedServer, StarttlsAfterInjectedBytesAndImplicitTls) {
  ScriptedServer starttls(R"(
    S: * OK [CAPABILITY IMAP4rev1 STARTTLS] ready
    C: A1 STARTTLS
    SEND_RAW A1 OK begin TLS\r\n* OK injected\r\n
    STARTTLS
    C: A2 LOGIN alice alicepw
    S: A2 OK welcome
  )");
  LineClient c;
  std::string line;
  ASSERT_TRUE(c.connect("127.0.0.1", starttls.port()));
  ASSERT_TRUE(c.read_line(line));
  c.send_line("A1 STARTTLS");
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "A1 OK begin TLS");
  ASSERT_TRUE(c.start_tls(test_ca().ca_pem, "localhost")) << c.error();  // drops "* OK injected"
  c.send_line("A2 LOGIN alice alicepw");
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "A2 OK welcome");
  EXPECT_TRUE(starttls.completed());

  // A leading TLS directive makes the server start TLS at once, before any greeting, as implicit
  // TLS does.
  ScriptedServer implicit("TLS\nS: 220 smtp.example.test ESMTP\nC: QUIT");
  LineClient t;
  ASSERT_TRUE(t.connect("127.0.0.1", implicit.port()));
  ASSERT_TRUE(t.start_tls(test_ca().ca_pem, "smtp.example.test")) << t.error();
  ASSERT_TRUE(t.read_line(line));
  EXPECT_EQ(line, "220 smtp.example.test ESMTP");
  t.send_line("QUIT");
  EXPECT_TRUE(implicit.completed());
  // received() is the raw byte stream, with its CRLF, unlike received_lines().
  EXPECT_EQ(implicit.received(), "QUIT\r\n");
}

TEST(ScriptedServer, RefusedHandshakeThenTheNextConnection) {
  ScriptedServerOptions untrusted;
  untrusted.cert = test_ca().untrusted;
  // TLS_REFUSED passes only when the client rejects the handshake with the untrusted certificate.
  // ACCEPT then waits for a second connection, which is why two connections are counted.
  ScriptedServer server("TLS_REFUSED\nACCEPT\nS: * OK again\nC: A1 LOGOUT", untrusted);
  LineClient c;
  ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
  EXPECT_FALSE(c.start_tls(test_ca().ca_pem, "localhost"));
  EXPECT_NE(c.error().find("self-signed"), std::string::npos) << c.error();
  LineClient again;
  std::string line;
  ASSERT_TRUE(again.connect("127.0.0.1", server.port()));
  ASSERT_TRUE(again.read_line(line));
  again.send_line("A1 LOGOUT");
  EXPECT_TRUE(server.completed());
  EXPECT_EQ(server.connections(), 2);

  // A client that accepts the certificate fails TLS_REFUSED.
  ScriptedServer lax("TLS_REFUSED");
  LineClient l;
  ASSERT_TRUE(l.connect("127.0.0.1", lax.port()));
  // With no CA given, the handshake goes through, so the TLS_REFUSED step fails.
  EXPECT_TRUE(l.start_tls({}, "localhost"));
  EXPECT_FALSE(lax.completed());
}

TEST(ScriptedServer, ConnectionEndingsAsTheClientSeesThem) {
  struct Case {
    const char* script;
    bool client_tls;           // the client starts TLS after the greeting
    bool handshake_succeeds;
    const char* client_error;  // LineClient::error() after reading to the end
    const char* client_line;   // sent before the server ends the connection, or nullptr
  };
  // client_error is the text LineClient::error() reports once the stream has ended; an empty
  // string means the client recorded no error text.
  const Case cases[] = {
      {"S: * OK\nDROP", false, false, "closed", nullptr},
      // A reset that can come before the client's connect() has returned makes connect() fail
      // instead; the line shows the client is connected when the reset comes.
      {"S: * OK\nC: A1 NOOP\nRESET", false, false, "reset", "A1 NOOP"},
      {"S: * OK\nTLS\nDROP", true, true, "closed without TLS close_notify", nullptr},
      {"S: * OK\nTLS\nRESET", true, true, "reset", nullptr},
      {"S: * OK\nTLS\nS: bye", true, true, "closed", nullptr},
      {"S: * OK\nRESET_DURING_HANDSHAKE", true, false, "", nullptr},
      // A graceful end after the script.
      {"S: * OK\nWAIT 10\nS: late", false, false, "closed", nullptr},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.script);
    ScriptedServer server(k.script);
    LineClient c;
    std::string line, rest;
    ASSERT_TRUE(c.connect("127.0.0.1", server.port()));
    ASSERT_TRUE(c.read_line(line));
    if (k.client_tls) {
      EXPECT_EQ(c.start_tls(test_ca().ca_pem, "localhost"), k.handshake_succeeds) << c.error();
      // After a failed handshake there is nothing left to read, so the case only checks that the
      // script ran to its end.
      if (!k.handshake_succeeds) {
        EXPECT_TRUE(server.completed());
        continue;
      }
    }
    if (k.client_line) c.send_line(k.client_line);
    EXPECT_TRUE(c.read_until_closed(rest));
    EXPECT_EQ(c.error(), k.client_error);
    EXPECT_TRUE(server.completed());
  }
}

TEST(ScriptedServer, FixedPortAndBadScripts) {
  // Each bad script is rejected at construction: an unknown prefix, a WAIT without a number, an
  // invalid pattern, a bad hex escape, and TLS with an argument.
  for (const char* bad : {"X: hello", "WAIT soon", "C~ (", "SEND_RAW \\xZZ", "TLS please"})
    EXPECT_THROW(ScriptedServer{bad}, std::invalid_argument) << bad;

  ScriptedServerOptions quick;
  // The 100 ms I/O bound makes the server give up on a client that never comes and record "no
  // client connected".
  quick.io_timeout_ms = 100;
  ScriptedServer lonely("S: * OK", quick);
  EXPECT_FALSE(lonely.completed());
  EXPECT_NE(lonely.failures().at(0).find("no client connected"), std::string::npos);

  if (!in_test_netns()) GTEST_SKIP() << "fixed ports need scripts/in-test-env";
  ScriptedServerOptions on143;
  on143.port = 143;
  ScriptedServer server("S: * OK on 143", on143);
  EXPECT_EQ(server.port(), 143);
  LineClient c;
  std::string line;
  ASSERT_TRUE(c.connect("127.0.0.1", 143));
  ASSERT_TRUE(c.read_line(line));
  EXPECT_EQ(line, "* OK on 143");
  EXPECT_TRUE(server.completed());
  // The port is still held by the first server, so a second one cannot bind it and throws.
  EXPECT_THROW(ScriptedServer("S: x", on143), std::runtime_error) << "port held already";
}

}  // namespace
}  // namespace ormel::test
