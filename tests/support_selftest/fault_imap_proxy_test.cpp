#include "support/fault_imap_proxy.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "outbox/drafts.h"
#include "sync/session.h"
#include "support/dovecot.h"
#include "support/line_client.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel::test {
namespace {

// Lines that look like protocol inside the messages: the proxy must take them as data.
std::string tricky_message(const std::string& subject) {
  TestMessage m;
  m.subject = subject;
  m.body = "A line that ends like a literal {12}\nA9 APPEND Sent {3}\nA1 OK looks like a completion\n"
           "+ go ahead\n";
  return m.text();
}

// Reads lines up to the one that starts with `tag` + " "; that line, or "" when none came.
std::string tagged_reply(LineClient& c, const std::string& tag) {
  std::string line;
  while (c.read_line(line, 20000)) {
    if (line.rfind(tag + " ", 0) == 0) return line;
  }
  return {};
}

TEST(FaultImapProxy, CarriesTheProgramsSessionAndFailsItsAppends) {
  ORMEL_REQUIRE_TEST_NETNS();
  Dovecot dovecot;
  dovecot.start();
  TrustTestCa trust;
  const std::string seeded = tricky_message("Seeded");
  dovecot.save("alice", "INBOX", seeded);
  FaultImapProxy proxy;
  std::mutex mutex;
  std::vector<std::pair<ImapPoint, std::string>> points;
  proxy.set_hook([&](ImapPoint p, const std::string& user) {
    std::lock_guard lock(mutex);
    points.emplace_back(p, user);
  });
  auto open = [&] { return open_imap_session_as("127.0.0.1", proxy.port(), "alice", "alicepw"); };

  // LOGIN (sent before the greeting), SELECT, and a FETCH answered with a literal.
  auto session = open();
  ASSERT_TRUE(session.ok()) << session.error().message;
  auto selected = session->client.select("INBOX");
  ASSERT_TRUE(selected.ok()) << selected.error().text;
  EXPECT_EQ(selected->exists, 1u);
  auto fetched = session->client.fetch(SequenceSet::range(1, 1), "(UID BODY.PEEK[])");
  ASSERT_TRUE(fetched.ok()) << fetched.error().text;
  ASSERT_EQ(fetched->size(), 1u);
  ASSERT_NE((*fetched)[0].full_message(), nullptr);
  EXPECT_EQ(*(*fetched)[0].full_message(), seeded);

  // The program's APPEND of a copy in Sent (synchronising literal), fault by fault.
  struct Case {
    AppendFault fault;
    const char* code;  // of the NO the client gets; "" for none, nullptr when it is no NO
    bool stored;       // Dovecot has the copy
    bool dropped;      // the client's connection is gone afterwards
  };
  const Case cases[] = {
      {AppendFault::None, nullptr, true, false},
      {AppendFault::RefuseLimit, "LIMIT", false, false},
      {AppendFault::RefuseOverQuota, "OVERQUOTA", false, false},
      {AppendFault::RefuseServerBug, "SERVERBUG", false, false},
      {AppendFault::RefuseNoCode, "", false, false},
      {AppendFault::RefuseForGood, "NOPERM", false, false},
      {AppendFault::TryCreate, "TRYCREATE", false, false},
      {AppendFault::DropAfterStored, nullptr, true, true},
      {AppendFault::DropAtAppend, nullptr, false, true},
      {AppendFault::NoAfterStored, "SERVERBUG", true, false},
  };
  size_t in_sent = 0;
  int stored = 0, refused = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(append_fault_name(c.fault));
    {
      std::lock_guard lock(mutex);
      points.clear();
    }
    proxy.add_faults({c.fault});
    const auto appended =
        imap_append_raw(*session, "Sent", tricky_message(append_fault_name(c.fault)), false);
    in_sent += c.stored;
    stored += c.stored;
    refused += c.code != nullptr && !c.stored;
    if (c.fault == AppendFault::None) {
      EXPECT_TRUE(appended.ok()) << appended.error().text;
    } else if (c.code) {
      ASSERT_FALSE(appended.ok());
      EXPECT_EQ(appended.error().kind, ImapErrorKind::No) << appended.error().text;
      ASSERT_EQ(appended.error().code.has_value(), *c.code != '\0') << appended.error().text;
      if (*c.code) {
        EXPECT_TRUE(appended.error().has_code(c.code)) << appended.error().text;
      }
    } else {
      ASSERT_FALSE(appended.ok());
      EXPECT_TRUE(is_dropped_connection(appended.error())) << appended.error().text;
    }
    EXPECT_EQ(dovecot.uids("alice", "Sent").size(), in_sent);
    EXPECT_EQ(proxy.appends_stored(), stored);
    EXPECT_EQ(proxy.appends_refused(), refused);
    {
      std::lock_guard lock(mutex);
      std::vector<std::pair<ImapPoint, std::string>> want = {{ImapPoint::AppendSeen, "alice"}};
      if (c.stored) want.emplace_back(ImapPoint::AppendStored, "alice");
      EXPECT_EQ(points, want);
    }
    if (c.dropped) {
      session = open();
      ASSERT_TRUE(session.ok()) << session.error().message;
    }
    // Refused or not, the session goes on in step.
    EXPECT_TRUE(session->client.noop().ok());
  }
  EXPECT_EQ(proxy.appends_forwarded(), 3);
  EXPECT_EQ(proxy.faults_left(), 0u);
  {
    const auto records = proxy.append_records();
    ASSERT_EQ(records.size(), std::size(cases));
    for (size_t i = 0; i < records.size(); ++i) {
      EXPECT_EQ(records[i].user, "alice");
      EXPECT_EQ(records[i].fault, cases[i].fault);
      EXPECT_EQ(records[i].stored, cases[i].stored);
    }
  }

  // A SEARCH (the one that guards a second APPEND) dropped; the next one goes through.
  proxy.add_search_faults({SearchFault::DropAtSearch});
  const std::vector<SearchKey> keys = {SearchKey::atom("HEADER"), SearchKey::atom("Message-ID"),
                                       SearchKey::string("<none@example.test>")};
  auto dropped = session->client.uid_search(keys);
  ASSERT_FALSE(dropped.ok());
  EXPECT_TRUE(is_dropped_connection(dropped.error())) << dropped.error().text;
  EXPECT_EQ(proxy.search_faults_left(), 0u);
  session = open();
  ASSERT_TRUE(session.ok()) << session.error().message;
  ASSERT_TRUE(session->client.select("Sent").ok());
  EXPECT_TRUE(session->client.uid_search(keys).ok());

  // A refused LOGIN is on record with its name.
  EXPECT_EQ(proxy.login_refusals("alice"), 0);
  EXPECT_FALSE(open_imap_session_as("127.0.0.1", proxy.port(), "alice", "wrong").ok());
  EXPECT_EQ(proxy.login_refusals("alice"), 1);

  // LITERAL+: a refused APPEND's literal is read and dropped before the answer; the LOGIN
  // name comes from a literal too.
  {
    LineClient c;
    ASSERT_TRUE(c.connect("127.0.0.1", proxy.port()));
    ASSERT_TRUE(c.start_tls(test_ca().ca_pem, "127.0.0.1")) << c.error();
    std::string greeting;
    ASSERT_TRUE(c.read_line(greeting, 20000));
    ASSERT_NE(greeting.find("LITERAL+"), std::string::npos) << greeting;
    c.send("a LOGIN {5+}\r\nalice alicepw\r\n");
    EXPECT_EQ(tagged_reply(c, "a").rfind("a OK", 0), 0u);
    proxy.add_faults({AppendFault::RefuseOverQuota, AppendFault::None});
    const std::string copy = tricky_message("Literal plus");
    const std::string append = " APPEND Sent {" + std::to_string(copy.size()) + "+}\r\n" + copy + "\r\n";
    c.send("b" + append + "c" + append);
    EXPECT_EQ(tagged_reply(c, "b"), "b NO [OVERQUOTA] Quota exceeded");
    EXPECT_EQ(tagged_reply(c, "c").rfind("c OK", 0), 0u);
    EXPECT_EQ(dovecot.uids("alice", "Sent").size(), in_sent + 1);
    std::lock_guard lock(mutex);
    EXPECT_EQ(points.back(), std::make_pair(ImapPoint::AppendStored, std::string("alice")));
  }

  // Open connections dropped; new ones refused while unreachable.
  ASSERT_TRUE(proxy.wait_for([&] { return proxy.open_connections() == 1; }));
  proxy.drop_all();
  const auto noop = session->client.noop();
  ASSERT_FALSE(noop.ok());
  EXPECT_TRUE(is_dropped_connection(noop.error())) << noop.error().text;
  proxy.set_unreachable(true);
  const int before = proxy.connections();
  auto refused_session = open();
  ASSERT_FALSE(refused_session.ok());
  EXPECT_EQ(refused_session.error().kind, ErrorKind::Offline) << refused_session.error().message;
  EXPECT_EQ(proxy.connections(), before + 1);
  proxy.set_unreachable(false);
  EXPECT_TRUE(open().ok());
}

}  // namespace
}  // namespace ormel::test
