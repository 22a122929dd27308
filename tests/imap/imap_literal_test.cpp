// Texts with 8-bit bytes go out as literals, never inside quotes; a tagged completion the
// client cannot read ends the command at once; the response limits count every byte.
#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>

#include "imap/imap_client.h"
#include "net/tls_stream.h"
#include "support/scripted_server.h"

namespace ormel {
namespace imap_literal_test {

// Connects a TlsStream to the scripted server's local port and hands the open stream to the
// caller; a failed connect becomes an exception, which fails the test.
TlsStream connect_to(const test::ScriptedServer& server) {
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  if (!stream.ok()) throw std::runtime_error("cannot reach the scripted server");
  return std::move(stream).value();
}

// The password "lösenå" is eight bytes because ö and å take two bytes each in UTF-8, so it is
// announced as {8} and sent only after the server's "+" continuation.
TEST(ImapLiterals, EightBitPasswordIsASynchronisingLiteral) {
  test::ScriptedServer server(R"(
    S: * OK ready
    C: A1 LOGIN "alice" {8}
    S: + go ahead
    C: lösenå
    S: A1 OK logged in
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    ASSERT_TRUE(client.read_greeting().ok());
    auto r = client.login("alice", "lösenå");
    EXPECT_TRUE(r.ok()) << r.error().text;
  }
  // Checked after the inner block has destroyed the client, so the script's final EXPECT_CLOSED
  // step can be met.
  EXPECT_TRUE(server.completed());
}

// With LITERAL+ in the greeting's capability code, both literals use the {n+} form and go out
// without waiting: "åsa" is 4 bytes and "ö" is 2.
TEST(ImapLiterals, LiteralPlusFromTheGreetingSendsAtOnce) {
  test::ScriptedServer server(R"(
    S: * OK [CAPABILITY IMAP4rev1 LITERAL+] ready
    C: A1 LOGIN {4+}
    C: åsa {2+}
    C: ö
    S: A1 OK logged in
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    ASSERT_TRUE(client.read_greeting().ok());
    auto r = client.login("åsa", "ö");
    EXPECT_TRUE(r.ok()) << r.error().text;
  }
  EXPECT_TRUE(server.completed());
}

TEST(ImapLiterals, RefusalInsteadOfContinuationSendsNoPassword) {
  test::ScriptedServer server(R"(
    S: * OK ready
    C: A1 LOGIN "alice" {8}
    S: A1 NO [AUTHENTICATIONFAILED] no
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    ASSERT_TRUE(client.read_greeting().ok());
    auto r = client.login("alice", "lösenå");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, ImapErrorKind::No);
  }
  EXPECT_TRUE(server.completed());
  // The server answered the {8} announcement with a tagged NO instead of "+", so the password
  // bytes must never have been written.
  EXPECT_FALSE(server.received_contains("lösen"));
}

TEST(ImapLiterals, SearchForANameWithEightBitBytes) {
  test::ScriptedServer server(R"(
    C: A1 UID SEARCH CHARSET UTF-8 FROM {4}
    S: + more
    C: Åsa SINCE 1-Jan-2026
    S: * SEARCH 4 9
    S: A1 OK done
    EXPECT_CLOSED
  )");
  {
    ImapClient client(connect_to(server));
    auto r = client.uid_search({SearchKey::atom("FROM"), SearchKey::string("Åsa"),
                                SearchKey::atom("SINCE"), SearchKey::atom("1-Jan-2026")},
                               true);
    ASSERT_TRUE(r.ok()) << r.error().text;
    EXPECT_EQ(*r, (std::vector<uint32_t>{4, 9}));
  }
  EXPECT_TRUE(server.completed());
}

// The time bound shows the command failed as soon as the unreadable "XYZ" completion arrived,
// rather than waiting on the server.
TEST(ImapLiterals, UnreadableCompletionFailsTheCommandAtOnce) {
  test::ScriptedServer server(R"(
    C: A1 NOOP
    S: A1 XYZ what is this
    WAIT 10000
  )");
  ImapClient client(connect_to(server));
  auto started = std::chrono::steady_clock::now();
  auto r = client.noop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::Parse);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

TEST(ImapLimitsTest, LinesCountTowardTheResponseLimit) {
  // Lines that each announce an empty literal are one response: their bytes add up.
  ImapLimits limits;
  // Each repeated line is about fifty bytes, far below max_line, so the line limit is not what
  // ends the command.
  limits.max_line = 1000;
  limits.max_response = 100000;
  test::ScriptedServer server(R"(
    C: A1 NOOP
    REPEAT 200 * OK ........................................ {0}\r\n
    S: A1 OK done
  )");
  ImapClient client(connect_to(server), limits);
  auto r = client.noop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::Parse);
}

// The server streams untagged lines without end, yet the command must fail with a timeout soon
// after the 800 ms deadline, so received lines do not extend it.
TEST(ImapLimitsTest, ACommandEndsAtItsDeadlineWhateverTheServerSends) {
  ImapLimits limits;
  limits.short_deadline = std::chrono::milliseconds(800);
  test::ScriptedServer server(R"(
    C: A1 NOOP
    REPEAT 1000000000 * OK still working\r\n
  )");
  ImapClient client(connect_to(server), limits);
  auto started = std::chrono::steady_clock::now();
  auto r = client.noop();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ImapErrorKind::Io);
  ASSERT_TRUE(r.error().net);
  EXPECT_EQ(r.error().net->kind, NetErrorKind::TimedOut);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

}  // namespace imap_literal_test
}  // namespace ormel
