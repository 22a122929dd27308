// A server may report flag changes of other messages (unsolicited FETCH responses) in the
// middle of the answer to a FETCH. Only answers for what was asked may count: such a report
// must neither lower the window floor (deleting stored mail below the window) nor create a
// row with empty headers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sync/session.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/probe/probe.h"
#include "support/scripted_server.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"

namespace ormel {
namespace unsolicited_fetch_test {

const std::string A = "anna@example.test";

// CR and LF written as the script's SEND_RAW escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\r') out += "\\r";
    else if (c == '\n') out += "\\n";
    else out += c;
  }
  return out;
}

TEST(UnsolicitedFetch, NeitherLowersTheWindowFloorNorMakesBlankRows) {
  test::AppStateFixture f;
  // The mailbox holds 201 messages, sequence number s having UID 100 + s. The store has the
  // window's UIDs 102..300 (301 is new) and two older rows below the window: 60 and 101.
  ASSERT_TRUE(
      f.with_db([](Database& db) { return store_uid_validity(db, A, "inbox", 9); }).ok());
  f.with_db([](Database& db) {
    for (int uid : {60, 101})
      test::insert_message(db, {.account = A, .uid = uid, .subject = "old", .seen = 1});
    for (int uid = 102; uid <= 300; ++uid)
      test::insert_message(db, {.account = A, .uid = uid, .subject = "kept", .seen = 1});
  });

  const std::string header = "From: Bo <bo@example.test>\r\nSubject: New\r\n\r\n";
  std::string script =
      "C: A1 SELECT \"INBOX\"\n"
      "S: * 201 EXISTS\n"
      "S: * OK [UIDVALIDITY 9] ok\n"
      "S: A1 OK [READ-WRITE] selected\n"
      "C: A2 FETCH 2:201 (UID FLAGS)\n"
      // Not asked for (sequence number 1 is below the window) and naming a low UID.
      "S: * 1 FETCH (UID 50 FLAGS (\\Seen))\n";
  for (int seq = 2; seq <= 201; ++seq)
    script += "S: * " + std::to_string(seq) + " FETCH (UID " + std::to_string(100 + seq) +
              " FLAGS (\\Seen))\n";
  script +=
      "S: A2 OK done\n"
      "C: A3 UID FETCH 301 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])\n"
      // A flag change of another message, reported on the side.
      "S: * 7 FETCH (UID 77 FLAGS (\\Seen \\Answered))\n"
      "SEND_RAW * 201 FETCH (UID 301 FLAGS () INTERNALDATE \"01-Jan-2024 10:00:00 +0000\" "
      "RFC822.SIZE 42 BODY[HEADER] {" +
      std::to_string(header.size()) + "}\\r\\n" + escaped(header) + ")\\r\\n\n" +
      "S: A3 OK done\n"
      "EXPECT_CLOSED\n";

  test::ScriptedServer server(script);
  {
    auto stream = TlsStream::connect("127.0.0.1", server.port());
    ASSERT_TRUE(stream.ok());
    ImapSession session{ImapClient(std::move(*stream))};
    auto changed = sync_mailbox(f.app(), session, A, "inbox", "INBOX");
    EXPECT_TRUE(changed.ok() && *changed) << (changed.ok() ? "" : changed.error().message);
  }
  EXPECT_TRUE(server.completed());

  auto stored = probe::messages(f.app());
  std::vector<int64_t> outside;
  for (const auto& m : stored)
    if (m.uid < 102 || m.uid > 300) outside.push_back(m.uid);
  EXPECT_EQ(outside, (std::vector<int64_t>{60, 101, 301}))
      << "rows below the window stay; no rows for UIDs 50 or 77";
  EXPECT_EQ(stored.size(), 202u);
  std::vector<std::vector<std::string>> fetched;
  for (const auto& m : stored)
    if (m.uid == 301) fetched.push_back({m.subject, m.from_addr, std::to_string(m.seen)});
  EXPECT_EQ(fetched, (std::vector<std::vector<std::string>>{{"New", "bo@example.test", "0"}}));
}

}  // namespace unsolicited_fetch_test
}  // namespace ormel
