// Folder passes, older mail and bodies against a real Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dovecot_account.h"
#include "sync/bodies.h"
#include "sync/older_mail.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/queries.h"
#include "support/test_message.h"

namespace ormel {
namespace {

using test::ALICE;

class FolderSync : public test::DovecotAccountTest {
 protected:
  int64_t rows(const std::string& folder = "inbox") {
    return count("SELECT COUNT(*) FROM messages WHERE account=?1 AND folder=?2", {ALICE, folder});
  }
  std::vector<std::string> mail_changed() { return f->events->payloads("mail-changed"); }
  std::string changed_payload(const std::string& folder) {
    return R"({"account":")" + ALICE + R"(","folder":")" + folder + R"("})";
  }
};

TEST_F(FolderSync, FirstPassStoresTheNewestTwoHundredAndLoadMoreTheRest) {
  dovecot->seed_maildir("alice", "INBOX", 250);

  auto first = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(rows(), 200);
  EXPECT_EQ(count("SELECT MIN(uid) FROM messages WHERE account=?1", {ALICE}), 51);
  EXPECT_EQ(count("SELECT MAX(uid) FROM messages WHERE account=?1", {ALICE}), 250);
  // The window went out by sequence numbers; headers newest first, 50 at a time.
  EXPECT_EQ(commands_with("FETCH 51:250 "), std::vector<std::string>{"FETCH 51:250 (UID FLAGS)"});
  auto header_fetches = commands_with("BODY.PEEK[HEADER]");
  ASSERT_EQ(header_fetches.size(), 4u);
  EXPECT_EQ(header_fetches[0].rfind("UID FETCH 250,249,248,", 0), 0u) << header_fetches[0];
  EXPECT_NE(header_fetches[3].find(",52,51 (UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])"),
            std::string::npos)
      << header_fetches[3];
  // The LOGIN completion named the capabilities: no CAPABILITY command after it.
  EXPECT_TRUE(commands_with("CAPABILITY").empty());
  // Pipelined: each chunk went out before the one ahead of it was answered.
  for (size_t i = 1; i < header_fetches.size(); ++i) {
    EXPECT_TRUE(sent_before_answered(header_fetches[i - 1], header_fetches[i])) << i;
  }

  // A stored row as the list shows it (message i has UID i + 1, INTERNALDATE a minute apart).
  auto row = f->query_rows(
      "SELECT from_name, from_addr, to_json, subject, date, seen, size>0, message_id, transient "
      "FROM messages WHERE account=?1 AND uid=250",
      {ALICE});
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0], (std::vector<std::string>{"Seed Sender", "seed@example.test",
                                              R"([["Alice","alice@example.test"]])",
                                              "Message 249", std::to_string(1704067200 + 249 * 60),
                                              "1", "1", "seed-249@example.test", "0"}));

  f->events->clear();
  auto more = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(more.ok()) << more.error().message;
  EXPECT_EQ(*more, 50u);
  EXPECT_EQ(rows(), 250);
  EXPECT_EQ(mail_changed(), std::vector<std::string>{changed_payload("inbox")});
  EXPECT_EQ(commands_with("UID SEARCH"), std::vector<std::string>{"UID SEARCH UID 1:50"});

  f->events->clear();
  clear_commands();
  auto none = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(mail_changed().empty());
  EXPECT_TRUE(commands_with("SEARCH").empty()) << "the lowest UID is 1: nothing to ask";

  // A second pass with nothing changed changes nothing and stores nothing anew.
  auto again = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  EXPECT_EQ(rows(), 250) << "rows below the window stay";
  EXPECT_TRUE(commands_with("BODY.PEEK").empty());
}

TEST_F(FolderSync, ChangesBehindTheProgramsBackReachTheNextRefresh) {
  dovecot->seed_maildir("alice", "INBOX", 10);
  ASSERT_TRUE(refresh(app(), ALICE, "inbox").ok());
  ASSERT_EQ(rows(), 10);
  // A body, so the reset can be seen to take it along.
  ASSERT_TRUE(fetch_body(app(), ALICE, "inbox", 2).ok());

  auto flag = [&](int uid, const char* column) {
    return count(std::string("SELECT ") + column +
                     " FROM messages WHERE account=?1 AND folder='inbox' AND uid=?2",
                 {ALICE, std::to_string(uid)});
  };
  struct Step {
    const char* what;
    std::function<void()> on_server;
    std::function<void()> check;
  };
  const uint32_t old_validity = dovecot->uid_validity("alice", "INBOX");
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, [] {}},
      {"\\Seen removed", [&] { dovecot->flags_remove("alice", "INBOX", 3, "\\Seen"); },
       [&] { EXPECT_EQ(flag(3, "seen"), 0); }},
      {"\\Answered added", [&] { dovecot->flags_add("alice", "INBOX", 4, "\\Answered"); },
       [&] { EXPECT_EQ(flag(4, "answered"), 1); }},
      {"expunged", [&] { dovecot->expunge("alice", "INBOX", 5); },
       [&] {
         EXPECT_EQ(rows(), 9);
         EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE uid=5"), 0);
       }},
      {"new UIDVALIDITY", [&] { dovecot->set_uid_validity("alice", "INBOX", old_validity + 7); },
       [&] {
         EXPECT_EQ(count("SELECT uidvalidity FROM folder_state WHERE account=?1 AND folder='inbox'",
                         {ALICE}),
                   old_validity + 7);
         EXPECT_EQ(rows(), 9);
         EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE raw IS NOT NULL"), 0)
             << "the reset took the stored body along";
       }},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    step.on_server();
    f->events->clear();
    auto done = refresh(app(), ALICE, "inbox");
    ASSERT_TRUE(done.ok()) << done.error().message;
    const bool expect_event = std::string(step.what) != "nothing changed";
    EXPECT_EQ(mail_changed(), expect_event ? std::vector<std::string>{changed_payload("inbox")}
                                           : std::vector<std::string>{});
    step.check();
  }
  EXPECT_EQ(f->events->count("net"), 0u);
}

TEST_F(FolderSync, SelectionRulesAndFoldersWithoutAMailbox) {
  dovecot->seed_maildir("alice", "Arkiv", 2);
  // A key the server has no mailbox for: no error, no SELECT.
  auto unmapped = sync_folder(app(), ALICE, "bogus");
  ASSERT_TRUE(unmapped.ok()) << unmapped.error().message;
  EXPECT_FALSE(*unmapped);
  EXPECT_TRUE(commands_with("SELECT").empty());

  // ensure_selected sends SELECT only for another name (compared byte for byte); a pass
  // always selects afresh.
  auto selects = with_session(app(), ALICE, LANE_SYNC, [&](ImapSession& s) -> Result<int> {
    for (const char* name : {"INBOX", "INBOX", "inbox", "inbox"}) {
      if (auto r = ensure_selected(s, name); !r) return r.take_error();
    }
    return static_cast<int>(s.selected == std::optional<std::string>("inbox"));
  });
  ASSERT_TRUE(selects.ok()) << selects.error().message;
  EXPECT_EQ(*selects, 1);
  EXPECT_EQ(commands_with("SELECT"),
            (std::vector<std::string>{"SELECT \"INBOX\"", "SELECT \"inbox\""}));

  // An own folder whose mailbox empties loses every row, transient ones too.
  auto first = sync_folder(app(), ALICE, "u:Arkiv");
  ASSERT_TRUE(first.ok()) << first.error().message;
  EXPECT_TRUE(*first);
  EXPECT_EQ(rows("u:Arkiv"), 2);
  f->exec("INSERT INTO messages(account, folder, uid, transient) VALUES('" + ALICE +
          "','u:Arkiv',999,1)");
  dovecot->expunge("alice", "Arkiv", 1);
  dovecot->expunge("alice", "Arkiv", 2);
  auto emptied = sync_folder(app(), ALICE, "u:Arkiv");
  ASSERT_TRUE(emptied.ok());
  EXPECT_TRUE(*emptied);
  EXPECT_EQ(rows("u:Arkiv"), 0);
  auto still_empty = sync_folder(app(), ALICE, "u:Arkiv");
  ASSERT_TRUE(still_empty.ok());
  EXPECT_FALSE(*still_empty);
}

TEST_F(FolderSync, PrefetchStoresThirtyNewestBodiesInSixFetchesWithoutMarkingThemRead) {
  dovecot->seed_maildir("alice", "INBOX", 70, test::seed_message, "");  // all unread
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  clear_commands();

  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE raw IS NOT NULL"), 30);
  EXPECT_EQ(count("SELECT MIN(uid) FROM messages WHERE raw IS NOT NULL"), 41) << "the newest by date";
  auto fetches = commands_with("BODY.PEEK[]");
  ASSERT_EQ(fetches.size(), 6u);
  EXPECT_EQ(fetches[0], "UID FETCH 70,69,68,67,66 (UID BODY.PEEK[])");
  for (size_t i = 1; i < fetches.size(); ++i) {
    EXPECT_TRUE(sent_before_answered(fetches[i - 1], fetches[i])) << "pipelined " << i;
  }
  EXPECT_TRUE(commands_with("SELECT").empty()) << "the sync left the inbox selected";

  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE raw IS NOT NULL"), 60);
  // The stored body is the message as the server has it, and nothing became \Seen.
  auto raw = f->query_rows("SELECT raw FROM messages WHERE uid=70");
  EXPECT_EQ(raw[0][0], test::seed_message(69));
  EXPECT_EQ(dovecot->fetch("alice", "flags", "INBOX", "seen"), "");
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE seen=1"), 0);
}

TEST_F(FolderSync, PrefetchLeavesOutLargeAndTransientRows) {
  dovecot->seed_maildir("alice", "INBOX", 4);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  f->exec("UPDATE messages SET size=4000000 WHERE uid=1");
  f->exec("UPDATE messages SET size=3999999 WHERE uid=2");
  f->exec("UPDATE messages SET size=0 WHERE uid=3");
  f->exec("UPDATE messages SET transient=1 WHERE uid=4");
  prefetch_bodies(app(), ALICE, "inbox");
  auto stored = f->query_rows("SELECT uid FROM messages WHERE raw IS NOT NULL ORDER BY uid");
  EXPECT_EQ(stored, (std::vector<std::vector<std::string>>{{"2"}, {"3"}}));
}

TEST_F(FolderSync, FetchBodyAnswersFromTheStoreWithoutTheServer) {
  dovecot->seed_maildir("alice", "INBOX", 3);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());

  auto fetched = fetch_body(app(), ALICE, "inbox", 2);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  const std::string expected = test::seed_message(1);
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), expected);
  EXPECT_EQ(f->query_rows("SELECT raw FROM messages WHERE uid=2")[0][0], expected);

  auto bogus = fetch_body(app(), ALICE, "bogus", 1);
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error(), CommandError::other("Mappen hittades inte."));
  dovecot->expunge("alice", "INBOX", 3);
  auto gone = fetch_body(app(), ALICE, "inbox", 3);
  ASSERT_FALSE(gone.ok()) << std::string(gone->begin(), gone->end());
  EXPECT_EQ(gone.error(), CommandError::other("Mejlet finns inte längre på servern."));
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE uid=3 AND raw IS NULL"), 1);

  dovecot->kick("alice");  // sessions of a stopped master can linger
  dovecot->stop();
  f->events->clear();
  auto stored = fetch_body(app(), ALICE, "inbox", 2);
  ASSERT_TRUE(stored.ok()) << stored.error().message;
  EXPECT_EQ(std::string(stored->begin(), stored->end()), expected);
  EXPECT_TRUE(app().online.load());
  EXPECT_TRUE(f->events->events().empty());
  // A body that is not stored needs the server, which is gone now.
  auto unreachable = fetch_body(app(), ALICE, "inbox", 1);
  ASSERT_FALSE(unreachable.ok());
  EXPECT_EQ(unreachable.error().kind, ErrorKind::Offline);
}

TEST_F(FolderSync, AKickInTheMiddleOfAPassIsRecoveredByTheNextRound) {
  // Heavy headers so the pass takes a while and the kick lands inside it.
  dovecot->seed_maildir("alice", "INBOX", 200, [](size_t i) {
    test::TestMessage m;
    m.subject = "Tung " + std::to_string(i);
    m.headers.push_back({"X-Filler", std::string(60000, 'x')});
    return m.text();
  });
  std::atomic<bool> done{false};
  Result<bool> first = false;
  std::thread pass([&] {
    first = sync_folder(app(), ALICE, "inbox");
    done = true;
  });
  bool kicked = false;
  while (!done) {
    if (!kicked && rows() > 0) kicked = dovecot->kick("alice");
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pass.join();
  EXPECT_TRUE(kicked) << "the kick should land while headers were being fetched";

  auto next = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(next.ok()) << next.error().message;
  EXPECT_EQ(rows(), 200);
  EXPECT_EQ(count("SELECT COUNT(*) FROM messages WHERE subject=''"), 0);
  EXPECT_TRUE(app().online.load());
}

}  // namespace
}  // namespace ormel
