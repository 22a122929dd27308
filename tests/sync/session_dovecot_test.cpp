// Opening sessions against a real Dovecot on the private loopback: both ways into TLS, refused
// logins, capabilities, an untrusted certificate; and the client's commands on a real server.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "sync/session.h"
#include "print_error.h"
#include "support/dovecot.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel {
namespace {

// Builds the smallest account that opens a session: id and email are the user name plus
// "@example.test", the provider is "custom", and the IMAP host, port and login name come from the
// arguments. The host defaults to "localhost", the name the login tests connect to over TLS and
// succeed with.
Account account_for(uint16_t port, const std::string& user = "alice",
                    const std::string& host = "localhost") {
  Account a;
  a.id = user + "@example.test";
  a.email = a.id;
  a.provider = "custom";
  a.imap_host = host;
  a.imap_port = port;
  a.username = user;
  return a;
}

// Implicit TLS first, then the plain port where the session has to upgrade with STARTTLS, so each
// test that loops over this list covers both ways into TLS.
const uint16_t kPorts[] = {test::Dovecot::kImapsPort, test::Dovecot::kImapPort};

// On either port a good login must leave a TLS stream, MOVE and UIDPLUS both seen, no mailbox
// selected, and a connection that still answers NOOP and LOGOUT.
TEST(OpenImapSession, LogsInOverImplicitTlsAndStartTls) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::Dovecot dovecot;
  dovecot.start();
  // Lives until the end of the test, so every open in the loop below is made while the test CA is
  // trusted.
  test::TrustTestCa trust;
  for (uint16_t port : kPorts) {
    // The same assertions run for both ports, so a failure names the port it came from.
    SCOPED_TRACE(port);
    auto s = open_imap_session(account_for(port), "alicepw");
    ASSERT_TRUE(s.ok()) << s.error().message;
    EXPECT_TRUE(s->has_move);
    EXPECT_TRUE(s->has_uidplus);
    EXPECT_FALSE(s->selected);
    // On the STARTTLS port this proves that the upgrade happened before the login, not only that
    // the login worked.
    EXPECT_TRUE(s->client.stream().is_tls());
    EXPECT_TRUE(s->client.noop().ok());
    EXPECT_TRUE(s->client.logout().ok());
  }
}

// A bad password is an auth error with the refused-login text on both ports, not a server error
// and not offline.
TEST(OpenImapSession, WrongPasswordIsARefusedLogin) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::Dovecot dovecot;
  dovecot.start();
  test::TrustTestCa trust;
  for (uint16_t port : kPorts) {
    SCOPED_TRACE(port);
    auto s = open_imap_session(account_for(port), "wrong");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), CommandError::auth(LOGIN_REFUSED_MESSAGE));
  }
}

TEST(OpenImapSession, PasswordWithALineBreakIsRefusedByTheClient) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::Dovecot dovecot;
  dovecot.start();
  test::TrustTestCa trust;
  // The CRLF would let a second command follow the password on the same line. The client stops it
  // itself, so the error is of kind Other with the server-error wording rather than a refused
  // login.
  auto s = open_imap_session(account_for(test::Dovecot::kImapsPort), "alicepw\r\nA2 LOGOUT");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().kind, ErrorKind::Other);
  EXPECT_TRUE(s.error().message.starts_with("E-postservern svarade med ett fel ("))
      << s.error().message;
}

TEST(OpenImapSession, LowerCaseCapabilitiesDoNotCount) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::DovecotOptions options;
  // The server advertises its capability names in lower case, and the login still succeeds.
  options.lowercase_capabilities = true;
  test::Dovecot dovecot(options);
  dovecot.start();
  test::TrustTestCa trust;
  auto s = open_imap_session(account_for(test::Dovecot::kImapsPort), "alicepw");
  ASSERT_TRUE(s.ok()) << s.error().message;
  // Capability names are matched with their exact case, so lower-case names turn off both features
  // even though the server has them.
  EXPECT_FALSE(s->has_move);
  EXPECT_FALSE(s->has_uidplus);
}

TEST(OpenImapSession, UntrustedCertificateStopsBeforeLogin) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::DovecotOptions options;
  // This certificate is not issued by the test CA, so trusting the test CA does not make it pass.
  options.cert = test::test_ca().untrusted;  // self-signed
  test::Dovecot dovecot(options);
  dovecot.start();
  test::TrustTestCa trust;
  for (uint16_t port : kPorts) {
    SCOPED_TRACE(port);
    // The host is given as an address so that the expected message can name it exactly.
    auto s = open_imap_session(account_for(port, "alice", "127.0.0.1"), "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().kind, ErrorKind::Other);
    const std::string prefix =
        "Ormel kunde inte upprätta en säker anslutning till e-postservern 127.0.0.1, så Ormel "
        "avbröt för att skydda dina uppgifter. Visa gärna det här för den som hjälper dig med "
        "datorn. (Teknisk orsak: ";
    // The message is checked in three parts: the fixed prefix with the host, the verifier's cause
    // somewhere inside it, and the closing parenthesis.
    EXPECT_TRUE(s.error().message.starts_with(prefix)) << s.error().message;
    EXPECT_NE(s.error().message.find("self-signed certificate"), std::string::npos);
    EXPECT_TRUE(s.error().message.ends_with(")"));
  }
  // Nothing was logged in: the password never reached the server.
  EXPECT_EQ(dovecot.log().find("alice"), std::string::npos) << dovecot.log();
}

TEST(OpenImapSession, NobodyListeningIsOffline) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::TrustTestCa trust;
  test::Dovecot dovecot;
  dovecot.start();
  dovecot.stop();  // the ports are ours and closed
  for (uint16_t port : kPorts) {
    auto s = open_imap_session(account_for(port), "alicepw");
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  }
  // A name that cannot be resolved ends with the same offline error as a closed port.
  auto unknown = open_imap_session(account_for(993, "alice", "no-such-host.invalid"), "x");
  ASSERT_FALSE(unknown.ok());
  EXPECT_EQ(unknown.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
}

// Returns the UID of each item in reply order, with 0 for an item that carried none. A missing UID
// therefore shows up as a mismatch instead of being dropped.
std::vector<uint32_t> uids_of(const std::vector<FetchItem>& items) {
  std::vector<uint32_t> out;
  for (const FetchItem& f : items) out.push_back(f.uid.value_or(0));
  return out;
}

// The commands the rest of the program sends, against the real server.
TEST(ImapClientOnDovecot, MailboxAndMessageCommands) {
  // One session runs the steps in order, and each step relies on the state left by the earlier
  // ones: the created mailboxes, the flags and the UIDs.
  ORMEL_REQUIRE_TEST_NETNS();
  test::Dovecot dovecot;
  dovecot.start();
  test::TrustTestCa trust;
  // The messages are stored before the login, so INBOX holds UIDs 1, 2 and 3. Only the second has
  // the non-ASCII sender that the search and the body check look for.
  for (int i = 1; i <= 3; ++i) {
    test::TestMessage m;
    m.subject = "Möte " + std::to_string(i);
    m.from = i == 2 ? "Åsa Berg <asa@example.test>" : "Per <per@example.test>";
    dovecot.save("alice", "INBOX", m.text());
  }
  auto opened = open_imap_session(account_for(test::Dovecot::kImapsPort), "alicepw");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ImapClient& c = opened->client;

  // LIST "" "*" returns every mailbox. The Sent mailbox must come back with the \Sent attribute
  // and "/" as its delimiter.
  auto listed = c.list("", "*");
  ASSERT_TRUE(listed.ok()) << listed.error().text;
  auto sent = std::find_if(listed->begin(), listed->end(),
                           [](const MailboxListEntry& e) { return e.name == "Sent"; });
  ASSERT_NE(sent, listed->end());
  EXPECT_NE(std::find(sent->attributes.begin(), sent->attributes.end(), "\\Sent"),
            sent->attributes.end());
  EXPECT_EQ(sent->delimiter, "/");

  // A name with a space and quotes tests quoting. Creating it a second time has to fail in a way
  // already_exists() recognizes.
  ASSERT_TRUE(c.create("Arkiv \"2024\"").ok());
  auto exists = c.create("Arkiv \"2024\"");
  ASSERT_FALSE(exists.ok());
  EXPECT_TRUE(exists.error().already_exists()) << exists.error().text;
  ASSERT_TRUE(c.subscribe("Arkiv \"2024\"").ok());
  // The client passes the name in IMAP's modified UTF-7 form as given; the uids check further down
  // finds the same mailbox under its UTF-8 name.
  ASSERT_TRUE(c.create("Skr&AOQ-p").ok());

  // Three saved messages give exists 3. The next UID is 4 because UIDs 1 to 3 are taken.
  auto status = c.select("INBOX");
  ASSERT_TRUE(status.ok()) << status.error().text;
  EXPECT_EQ(status->exists, 3u);
  EXPECT_TRUE(status->uid_validity);
  EXPECT_EQ(status->uid_next, 4u);

  // Sequence numbers 1:3 map to UIDs 1, 2 and 3 because nothing has been expunged yet.
  auto flags = c.fetch(SequenceSet::range(1, 3), "(UID FLAGS)");
  ASSERT_TRUE(flags.ok()) << flags.error().text;
  EXPECT_EQ(uids_of(*flags), (std::vector<uint32_t>{1, 2, 3}));

  // The UID set is given out of order (3,1), and only the count is checked. BODY.PEEK must leave
  // the messages unread, which the \Seen check confirms.
  auto headers = c.uid_fetch(SequenceSet::of({3, 1}),
                             "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])");
  ASSERT_TRUE(headers.ok()) << headers.error().text;
  ASSERT_EQ(headers->size(), 2u);
  for (const FetchItem& f : *headers) {
    ASSERT_NE(f.header(), nullptr);
    EXPECT_NE(f.header()->find("Subject: "), std::string::npos);
    EXPECT_TRUE(f.internal_date_seconds());
    EXPECT_GT(f.rfc822_size.value_or(0), 0u);
    EXPECT_FALSE(f.has_flag("\\Seen"));
  }

  auto body = c.uid_fetch(SequenceSet::of({2}), "(UID BODY.PEEK[])");
  ASSERT_TRUE(body.ok());
  ASSERT_EQ(body->size(), 1u);
  ASSERT_NE((*body)[0].full_message(), nullptr);
  // The raw message of UID 2 still contains the non-ASCII sender name, so 8-bit header bytes come
  // through the fetch unchanged.
  EXPECT_NE((*body)[0].full_message()->find("Åsa Berg"), std::string::npos);

  // OR FROM "Åsa" SUBJECT "Åsa" with non-ASCII strings, sent with the second argument set to true.
  // Only message 2 has that sender.
  auto found = c.uid_search({SearchKey::atom("OR"), SearchKey::atom("FROM"),
                             SearchKey::string("Åsa"), SearchKey::atom("SUBJECT"),
                             SearchKey::string("Åsa")},
                            true);
  ASSERT_TRUE(found.ok()) << found.error().text;
  EXPECT_EQ(*found, (std::vector<uint32_t>{2}));
  // "1:2" is passed as an atom, so it goes to the server unquoted as a UID set and matches both
  // remaining UIDs.
  auto older = c.uid_search({SearchKey::atom("UID"), SearchKey::atom("1:2")});
  ASSERT_TRUE(older.ok());
  EXPECT_EQ(*older, (std::vector<uint32_t>{1, 2}));

  // UID 1 is marked seen and copied, UID 2 is moved, and UID 3 is deleted and expunged by UID.
  // Only UID 1 is left in INBOX, which the server-side check below confirms.
  ASSERT_TRUE(c.uid_store(SequenceSet::of({1}), "+FLAGS (\\Seen)").ok());
  ASSERT_TRUE(c.uid_copy(SequenceSet::of({1}), "Arkiv \"2024\"").ok());
  ASSERT_TRUE(c.uid_move(SequenceSet::of({2}), "Skr&AOQ-p").ok());
  ASSERT_TRUE(c.uid_store(SequenceSet::of({3}), "+FLAGS (\\Deleted)").ok());
  ASSERT_TRUE(c.uid_expunge(SequenceSet::of({3})).ok());
  EXPECT_EQ(dovecot.uids("alice", "INBOX"), (std::vector<uint32_t>{1}));
  EXPECT_EQ(dovecot.uids("alice", "Arkiv \"2024\"").size(), 1u);
  EXPECT_EQ(dovecot.uids("alice", "Skräp").size(), 1u);  // doveadm names are UTF-8
  auto seen = c.uid_fetch(SequenceSet::of({1}), "(UID FLAGS)");
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_TRUE((*seen)[0].has_flag("\\Seen"));

  // Copying to a mailbox that does not exist gives NO with the TRYCREATE code. The user mapping
  // still treats it as Other, not as offline.
  auto missing = c.uid_copy(SequenceSet::of({1}), "Finns inte");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().kind, ImapErrorKind::No);
  EXPECT_TRUE(missing.error().has_code("TRYCREATE"));
  EXPECT_EQ(map_imap_error(missing.error()).kind, ErrorKind::Other);

  // Drafts is empty, so the appended message gets UID 1. The reply also carries the mailbox's UID
  // validity.
  auto appended = c.append("Drafts", {"\\Draft", "\\Seen"}, test::TestMessage{}.text());
  ASSERT_TRUE(appended.ok()) << appended.error().text;
  EXPECT_EQ(appended->uid, 1u);
  EXPECT_TRUE(appended->uid_validity);

  // A plain EXPUNGE on the selected Drafts removes every \Deleted message, which leaves the
  // mailbox empty.
  ASSERT_TRUE(c.select("Drafts").ok());
  ASSERT_TRUE(c.uid_store(SequenceSet::of({1}), "+FLAGS (\\Deleted)").ok());
  ASSERT_TRUE(c.expunge().ok());
  EXPECT_TRUE(dovecot.uids("alice", "Drafts").empty());
  EXPECT_TRUE(c.logout().ok());
}

// The server ends the logged-in session from its side. The next command fails, and map_imap_error
// reports it as offline.
TEST(ImapClientOnDovecot, KickedSessionFailsAsOffline) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::Dovecot dovecot;
  dovecot.start();
  test::TrustTestCa trust;
  auto s = open_imap_session(account_for(test::Dovecot::kImapPort), "alicepw");
  ASSERT_TRUE(s.ok()) << s.error().message;
  ASSERT_TRUE(dovecot.kick("alice"));
  auto r = s->client.select("INBOX");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(map_imap_error(r.error()), CommandError::offline(NO_CONNECTION_MESSAGE))
      << r.error().text;
}

}  // namespace
}  // namespace ormel
