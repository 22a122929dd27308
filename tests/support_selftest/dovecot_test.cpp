/*
 * Self-tests for the Dovecot fixture and TestMessage, speaking IMAP to the server through
 * LineClient. Each server test starts its own server and logs in over TLS from the start on the
 * IMAPS port, or with STARTTLS on the plain port. The tests check what clients see against what
 * the fixture's mailbox helpers report and change: capabilities per variant, folder layout, flag
 * and expunge changes reaching a live session, persistence across restart, and seeded maildirs.
 */
#include "support/dovecot.h"

#include <gtest/gtest.h>

#include "support/line_client.h"
#include "support/test_message.h"

namespace ormel::test {
namespace {

// Sends one tagged command and returns every line up to and including the tagged reply.
std::vector<std::string> command(LineClient& c, const std::string& tag, const std::string& cmd) {
  std::vector<std::string> lines;
  // On a failed send or when no line comes within 10 s, the lines so far are returned, so the last
  // one is the tagged reply only on success.
  if (!c.send_line(tag + " " + cmd)) return lines;
  std::string line;
  while (c.read_line(line, 10000)) {
    lines.push_back(line);
    // Untagged lines start with "* "; the tag followed by a space marks the final reply.
    if (line.starts_with(tag + " ")) break;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (auto& l : lines) s += l + "\n";
  return s;
}

// Connects to 993 (or 143 with STARTTLS), verifying the test CA and `name`, and logs in.
::testing::AssertionResult login(LineClient& c, uint16_t port, const std::string& host,
                                 const std::string& name, const std::string& user,
                                 const std::string& password) {
  std::string line;
  if (!c.connect(host, port)) return ::testing::AssertionFailure() << "connect: " << c.error();
  // On the IMAPS port TLS starts at once and the greeting arrives encrypted. On the plain port the
  // greeting and the STARTTLS reply are read in clear, and no second greeting follows the TLS
  // start.
  if (port == Dovecot::kImapsPort) {
    if (!c.start_tls(test_ca().ca_pem, name)) return ::testing::AssertionFailure() << c.error();
    if (!c.read_line(line) || !line.starts_with("* OK"))
      return ::testing::AssertionFailure() << "greeting: " << line;
  } else {
    if (!c.read_line(line) || !line.starts_with("* OK"))
      return ::testing::AssertionFailure() << "greeting: " << line;
    auto r = command(c, "s", "STARTTLS");
    if (r.empty() || !r.back().starts_with("s OK")) return ::testing::AssertionFailure() << joined(r);
    if (!c.start_tls(test_ca().ca_pem, name)) return ::testing::AssertionFailure() << c.error();
  }
  // The password is sent unquoted, so a caller whose password has a space quotes it itself, as the
  // erin test does.
  auto r = command(c, "l", "LOGIN " + user + " " + password);
  if (r.empty() || !r.back().starts_with("l OK")) return ::testing::AssertionFailure() << joined(r);
  return ::testing::AssertionSuccess();
}

TEST(Dovecot, ServesBothPortsOnBothLoopbacksWithTheTestCertificate) {
  ORMEL_REQUIRE_TEST_NETNS();
  Dovecot dovecot;
  dovecot.start();
  struct Case {
    uint16_t port;
    const char* host;
    const char* name;  // verified against the certificate
  };
  // The verified name need not match the host dialled: IPv4, IPv6 and DNS names must each pass
  // verification against the test certificate.
  const Case cases[] = {
      {Dovecot::kImapsPort, "127.0.0.1", "127.0.0.1"}, {Dovecot::kImapsPort, "::1", "::1"},
      {Dovecot::kImapsPort, "127.0.0.1", "imap.example.test"},
      {Dovecot::kImapPort, "127.0.0.1", "localhost"}, {Dovecot::kImapPort, "::1", "mail.example.test"},
  };
  for (const auto& c : cases) {
    LineClient client;
    ASSERT_TRUE(login(client, c.port, c.host, c.name, "bob", "bobpw")) << c.port << " " << c.host;
    const std::string caps = joined(command(client, "c", "CAPABILITY"));
    // The leading space keeps a capability from matching inside a longer word.
    for (const char* cap : {" MOVE", " UIDPLUS", " SPECIAL-USE", " CONDSTORE", " QRESYNC", " IDLE"})
      EXPECT_NE(caps.find(cap), std::string::npos) << cap << " in " << caps;
  }
  LineClient wrong;
  // Wrong password: TLS succeeds and login fails at the LOGIN reply.
  EXPECT_FALSE(login(wrong, Dovecot::kImapsPort, "127.0.0.1", "localhost", "alice", "nope"));
}

TEST(Dovecot, ServerVariantsChangeCapabilitiesAndLayout) {
  ORMEL_REQUIRE_TEST_NETNS();
  struct Case {
    const char* what;
    DovecotOptions options;
    const char* capability_line;  // exact post-login CAPABILITY
    const char* sent_list;        // the LIST line of the Sent folder
  };
  DovecotOptions lower;
  lower.lowercase_capabilities = true;
  DovecotOptions courier;
  courier.courier_namespace = true;
  const Case cases[] = {
      {"lower-case capabilities", lower,
       "* CAPABILITY IMAP4rev1 LITERAL+ SASL-IR NAMESPACE SPECIAL-USE move uidplus",
       "* LIST (\\HasNoChildren \\Sent) \"/\" Sent"},
      {"courier namespace", courier, nullptr, "* LIST (\\HasNoChildren \\Sent) \".\" INBOX.Sent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Dovecot dovecot(c.options);
    dovecot.start();
    LineClient client;
    ASSERT_TRUE(login(client, Dovecot::kImapsPort, "127.0.0.1", "localhost", "alice", "alicepw"));
    auto caps = command(client, "c", "CAPABILITY");
    // A null capability_line skips the exact check; front() is the untagged CAPABILITY line.
    if (c.capability_line) {
      EXPECT_EQ(caps.front(), c.capability_line);
    }
    const std::string list = joined(command(client, "l", "LIST \"\" \"*\""));
    EXPECT_NE(list.find(c.sent_list), std::string::npos) << list;
    // The fixture's mailbox helpers use the variant's names.
    const std::string archive = dovecot.folder("Archive");
    dovecot.create_mailbox("alice", archive);
    dovecot.save("alice", archive, TestMessage{}.text());
    // A new mailbox starts its UIDs at 1.
    EXPECT_EQ(dovecot.uids("alice", archive), std::vector<uint32_t>{1});
    EXPECT_TRUE(std::filesystem::exists(dovecot.maildir("alice", archive) / "cur"));
  }
}

TEST(Dovecot, DoveadmChangesReachALiveSession) {
  ORMEL_REQUIRE_TEST_NETNS();
  Dovecot dovecot;
  dovecot.start();
  for (int i = 1; i <= 3; ++i) {
    TestMessage m;
    m.subject = "Number " + std::to_string(i);
    m.message_id = "<n" + std::to_string(i) + "@example.test>";
    // Saved in order, the three messages get UIDs 1, 2 and 3.
    dovecot.save("alice", "INBOX", m.text());
  }
  EXPECT_EQ(dovecot.uids("alice", "INBOX"), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_NE(dovecot.fetch("alice", "hdr.subject", "INBOX", "uid 2").find("Number 2"), std::string::npos);

  dovecot.flags_add("alice", "INBOX", 2, "\\Flagged $Label1");
  dovecot.flags_remove("alice", "INBOX", 2, "$Label1");
  const std::string flags = dovecot.fetch("alice", "flags", "INBOX", "uid 2");
  EXPECT_NE(flags.find("\\Flagged"), std::string::npos) << flags;
  EXPECT_EQ(flags.find("$Label1"), std::string::npos) << flags;

  LineClient client;
  ASSERT_TRUE(login(client, Dovecot::kImapsPort, "127.0.0.1", "localhost", "alice", "alicepw"));
  // SELECT first, so the session has INBOX open and is told of later expunges.
  ASSERT_TRUE(command(client, "s", "SELECT INBOX").back().starts_with("s OK"));
  dovecot.expunge("alice", "INBOX", 1);
  EXPECT_EQ(dovecot.uids("alice", "INBOX"), (std::vector<uint32_t>{2, 3}));
  const std::string noop = joined(command(client, "n", "NOOP"));
  // Expunging UID 1 removes sequence number 1; the live session learns of it at the next NOOP.
  EXPECT_NE(noop.find("* 1 EXPUNGE"), std::string::npos) << noop;

  dovecot.set_uid_validity("alice", "Trash", 4242);
  EXPECT_EQ(dovecot.uid_validity("alice", "Trash"), 4242u);

  EXPECT_TRUE(dovecot.kick("alice"));
  std::string rest;
  EXPECT_TRUE(client.read_until_closed(rest, 10000));
  // The first kick ended alice's only session (this client's), so the second finds none.
  EXPECT_FALSE(dovecot.kick("alice"));
}

TEST(Dovecot, RestartKeepsMailAndUsersAddedWhileRunningCanLogIn) {
  ORMEL_REQUIRE_TEST_NETNS();
  Dovecot dovecot;
  dovecot.start();
  dovecot.add_user("erin", "erin pw");
  dovecot.save("erin", "INBOX", TestMessage{}.text());
  const uint32_t validity = dovecot.uid_validity("erin", "INBOX");
  dovecot.restart();
  EXPECT_EQ(dovecot.uids("erin", "INBOX"), std::vector<uint32_t>{1});
  // UID validity must stay the same across the restart, or IMAP clients would discard their cached
  // UIDs.
  EXPECT_EQ(dovecot.uid_validity("erin", "INBOX"), validity);
  LineClient client;
  // The plain port exercises the STARTTLS path, and the quotes keep the space inside the password.
  EXPECT_TRUE(login(client, Dovecot::kImapPort, "127.0.0.1", "localhost", "erin", "\"erin pw\""));
}

TEST(Dovecot, SeededMaildirGetsUidsInSeedOrder) {
  ORMEL_REQUIRE_TEST_NETNS();
  Dovecot dovecot;
  dovecot.seed_maildir("carol", "INBOX", 5);  // before start: straight to disk
  dovecot.start();
  // The checks below expect every seeded Archive message to carry \Flagged and \Seen.
  dovecot.seed_maildir("carol", "Archive", 1500, seed_message, "FS");
  EXPECT_EQ(dovecot.uids("carol", "INBOX").size(), 5u);
  const auto uids = dovecot.uids("carol", "Archive");
  ASSERT_EQ(uids.size(), 1500u);
  EXPECT_EQ(uids.back(), 1500u);
  for (uint32_t uid : {1u, 2u, 750u, 1500u}) {
    const std::string out =
        dovecot.fetch("carol", "hdr.subject flags", "Archive", "uid " + std::to_string(uid));
    // Seeds count from zero: UID n holds "Message n-1". The newline stops "Message 1" from
    // matching inside "Message 15".
    EXPECT_NE(out.find("Message " + std::to_string(uid - 1) + "\n"), std::string::npos) << out;
    EXPECT_NE(out.find("\\Flagged"), std::string::npos) << out;
    EXPECT_NE(out.find("\\Seen"), std::string::npos) << out;
  }
  LineClient client;
  ASSERT_TRUE(login(client, Dovecot::kImapsPort, "127.0.0.1", "localhost", "carol", "carolpw"));
  ASSERT_TRUE(command(client, "e", "EXAMINE Archive").back().starts_with("e OK"));
  // The file's time is the received date: message i arrives i minutes after 2024-01-01.
  const std::string fetched = joined(command(client, "f", "UID FETCH 1500 INTERNALDATE"));
  // UID 1500 is seed 1499; 1499 minutes is 24 h 59 min after midnight of 1 January, hence 02-Jan
  // 00:59.
  EXPECT_NE(fetched.find("INTERNALDATE \"02-Jan-2024 00:59:00 +0000\""), std::string::npos)
      << fetched;
  const std::string status = joined(command(client, "s", "STATUS Archive (MESSAGES UNSEEN)"));
  // UNSEEN is 0 because every seeded Archive message is \Seen.
  EXPECT_NE(status.find("MESSAGES 1500 UNSEEN 0"), std::string::npos) << status;
}

TEST(TestMessage, BuildsCrlfTextWithTheGivenHeaders) {
  TestMessage m;
  m.subject = "Re: Hej";
  m.message_id = "<b@example.test>";
  m.in_reply_to = "<a@example.test>";
  m.headers = {{"X-Test", "1"}};
  m.body = "line one\nline two\r\nend";
  // Cc and References are empty and so omitted, X-Test follows the MIME fields, and the body gets
  // its missing final CRLF.
  EXPECT_EQ(m.text(),
            "From: Alice <alice@example.test>\r\n"
            "To: Bob <bob@example.test>\r\n"
            "Subject: Re: Hej\r\n"
            "Date: Mon, 01 Jan 2024 10:00:00 +0000\r\n"
            "Message-ID: <b@example.test>\r\n"
            "In-Reply-To: <a@example.test>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "X-Test: 1\r\n"
            "\r\n"
            "line one\r\nline two\r\nend\r\n");
  // A lone CR, a lone LF and a CRLF each become exactly one CRLF.
  EXPECT_EQ(to_crlf("a\rb\n\r\nc"), "a\r\nb\r\n\r\nc");
  // Seed 1441 is 1441 minutes, or 24 h 1 min, after midnight of 1 January, so its Date is 2
  // January 00:01.
  EXPECT_NE(seed_message(1441).find("Date: Tue, 02 Jan 2024 00:01:00 +0000\r\n"), std::string::npos);
}

}  // namespace
}  // namespace ormel::test
