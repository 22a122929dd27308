// Folder passes, older mail and bodies against a real Dovecot.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <stdexcept>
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
#include "support/seeded_store.h"
#include "support/test_message.h"

namespace ormel {
namespace {

using test::ALICE;

class FolderSync : public test::DovecotAccountTest {
 protected:
  using Row = probe::StoredMessage;

  int64_t rows(const std::string& folder = "inbox") {
    return probe::count_messages(app(), ALICE, folder);
  }
  int64_t rows_where(const std::function<bool(const Row&)>& keep) {
    return probe::count_messages_where(app(), keep);
  }
  // The uids of the rows `keep` takes, ascending.
  std::vector<int64_t> uids_where(const std::function<bool(const Row&)>& keep) {
    std::vector<int64_t> uids;
    for (const Row& m : probe::messages(app()))
      if (keep(m)) uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }
  // The lowest of them; 0 when there is none.
  int64_t lowest_uid_where(const std::function<bool(const Row&)>& keep) {
    auto uids = uids_where(keep);
    return uids.empty() ? 0 : uids.front();
  }
  // Alice's inbox row of this uid; throws when there is none.
  Row inbox_row(int64_t uid) {
    for (Row& m : probe::messages(app()))
      if (m.account == ALICE && m.folder == "inbox" && m.uid == uid) return m;
    throw std::runtime_error("no row " + std::to_string(uid));
  }
  static bool with_body(const Row& m) { return m.raw.has_value(); }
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
  auto alices = uids_where([](const Row& m) { return m.account == ALICE; });
  ASSERT_FALSE(alices.empty());
  EXPECT_EQ(alices.front(), 51);
  EXPECT_EQ(alices.back(), 250);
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
  std::vector<std::vector<std::string>> row;
  for (const Row& m : probe::messages(app())) {
    if (m.account != ALICE || m.uid != 250) continue;
    row.push_back({m.from_name, m.from_addr, m.to_json, m.subject, std::to_string(m.date),
                   std::to_string(m.seen), m.size > 0 ? "1" : "0", m.message_id,
                   std::to_string(m.transient)});
  }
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
  // Everything below the newest stored message: a gap an earlier fetch left comes first.
  EXPECT_EQ(commands_with("UID SEARCH"), std::vector<std::string>{"UID SEARCH UID 1:250"});

  f->events->clear();
  clear_commands();
  auto none = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(*none, 0u);
  EXPECT_TRUE(mail_changed().empty());
  EXPECT_TRUE(commands_with("SEARCH").empty()) << "UIDs 1 to 250 all stored: nothing to ask";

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

  auto flag = [&](int uid, int64_t Row::*column) { return inbox_row(uid).*column; };
  struct Step {
    const char* what;
    std::function<void()> on_server;
    std::function<void()> check;
  };
  const uint32_t old_validity = dovecot->uid_validity("alice", "INBOX");
  const std::vector<Step> steps = {
      {"nothing changed", [] {}, [] {}},
      {"\\Seen removed", [&] { dovecot->flags_remove("alice", "INBOX", 3, "\\Seen"); },
       [&] { EXPECT_EQ(flag(3, &Row::seen), 0); }},
      {"\\Answered added", [&] { dovecot->flags_add("alice", "INBOX", 4, "\\Answered"); },
       [&] { EXPECT_EQ(flag(4, &Row::answered), 1); }},
      {"expunged", [&] { dovecot->expunge("alice", "INBOX", 5); },
       [&] {
         EXPECT_EQ(rows(), 9);
         EXPECT_EQ(rows_where([](const Row& m) { return m.uid == 5; }), 0);
       }},
      {"new UIDVALIDITY", [&] { dovecot->set_uid_validity("alice", "INBOX", old_validity + 7); },
       [&] {
         std::vector<int64_t> validity;
         for (const auto& state : probe::folder_states(app()))
           if (state.account == ALICE && state.folder == "inbox")
             validity.push_back(state.uidvalidity);
         EXPECT_EQ(validity, std::vector<int64_t>{old_validity + 7});
         EXPECT_EQ(rows(), 9);
         EXPECT_EQ(rows_where(with_body), 0) << "the reset took the stored body along";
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
  f->with_db([](Database& db) {
    test::insert_message(db, {.account = ALICE, .folder = "u:Arkiv", .uid = 999, .transient = 1});
  });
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
  EXPECT_EQ(rows_where(with_body), 30);
  EXPECT_EQ(lowest_uid_where(with_body), 41) << "the newest by date";
  auto fetches = commands_with("BODY.PEEK[]");
  ASSERT_EQ(fetches.size(), 6u);
  EXPECT_EQ(fetches[0], "UID FETCH 70,69,68,67,66 (UID BODY.PEEK[])");
  for (size_t i = 1; i < fetches.size(); ++i) {
    EXPECT_TRUE(sent_before_answered(fetches[i - 1], fetches[i])) << "pipelined " << i;
  }
  EXPECT_TRUE(commands_with("SELECT").empty()) << "the sync left the inbox selected";

  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(rows_where(with_body), 60);
  // The stored body is the message as the server has it, and nothing became \Seen.
  EXPECT_EQ(inbox_row(70).raw.value_or(""), test::seed_message(69));
  EXPECT_EQ(dovecot->fetch("alice", "flags", "INBOX", "seen"), "");
  EXPECT_EQ(rows_where([](const Row& m) { return m.seen == 1; }), 0);
}

// A fresh session's LIST and the inbox's SELECT go out together, and the inbox is not
// selected again; the special folders' SELECTs go out together, and only a mailbox with mail
// that is no longer selected is selected again for its window.
TEST_F(FolderSync, FirstPassesSendTheirSelectsTogether) {
  dovecot->seed_maildir("alice", "INBOX", 3);
  dovecot->seed_maildir("alice", "Sent", 2);
  dovecot->seed_maildir("alice", "Trash", 1);
  dovecot->seed_maildir("alice", "Junk", 1);

  auto inbox = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(inbox.ok()) << inbox.error().message;
  EXPECT_EQ(rows(), 3);
  auto selects = commands_with("SELECT");
  ASSERT_EQ(selects, std::vector<std::string>{R"(SELECT "INBOX")"});
  auto lists = commands_with("LIST");
  ASSERT_EQ(lists.size(), 1u);
  EXPECT_TRUE(sent_before_answered(lists[0], selects[0]));

  clear_commands();
  f->events->clear();
  std::vector<std::string> announced;
  Status specials = sync_folders(app(), ALICE, {"sent", "drafts", "trash", "spam"},
                                 [&](const std::string& folder) { announced.push_back(folder); });
  ASSERT_TRUE(specials.ok()) << specials.error().message;
  // Every first pass changes its folder (its UIDVALIDITY is stored), in the folders' order.
  EXPECT_EQ(announced, (std::vector<std::string>{"sent", "drafts", "trash", "spam"}));
  EXPECT_EQ(rows("sent"), 2);
  EXPECT_EQ(rows("trash"), 1);
  EXPECT_EQ(rows("spam"), 1);
  EXPECT_EQ(commands_with("SELECT"),
            (std::vector<std::string>{R"(SELECT "Sent")", R"(SELECT "Drafts")",
                                      R"(SELECT "Trash")", R"(SELECT "Junk")", R"(SELECT "Sent")",
                                      R"(SELECT "Trash")"}));
  EXPECT_TRUE(sent_before_answered(R"(SELECT "Sent")", R"(SELECT "Junk")"));
  // Junk, still selected, went on with its answer: one window FETCH for each folder with mail.
  EXPECT_EQ(commands_with("(UID FLAGS)").size(), 3u);

  // Nothing changed: a second round announces nothing and fetches no header.
  clear_commands();
  announced.clear();
  ASSERT_TRUE(sync_folders(app(), ALICE, {"sent", "drafts", "trash", "spam"},
                           [&](const std::string& folder) { announced.push_back(folder); })
                  .ok());
  EXPECT_TRUE(announced.empty());
  EXPECT_TRUE(commands_with("BODY.PEEK[HEADER]").empty());

  // A mailbox gone from the server fails the round there; the last one's pass, made first
  // while it was selected, is still announced.
  dovecot->save("alice", "Junk", test::TestMessage{.subject = "Skräp"}.text());
  {
    std::lock_guard lock(app().folder_names_mutex);
    app().folder_names[ALICE]["drafts"] = "Borta";  // a name the server has no mailbox for
  }
  Status failed = sync_folders(app(), ALICE, {"sent", "drafts", "trash", "spam"},
                               [&](const std::string& folder) { announced.push_back(folder); });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::Other);
  EXPECT_EQ(announced, std::vector<std::string>{"spam"});
  EXPECT_EQ(rows("spam"), 2);
}

TEST_F(FolderSync, PrefetchLeavesOutLargeAndTransientRows) {
  dovecot->seed_maildir("alice", "INBOX", 4);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  probe::set_message_size(app(), ALICE, "inbox", 1, 4000000);
  probe::set_message_size(app(), ALICE, "inbox", 2, 3999999);
  probe::set_message_size(app(), ALICE, "inbox", 3, 0);
  probe::set_message_transient(app(), ALICE, "inbox", 4, true);
  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(uids_where(with_body), (std::vector<int64_t>{2, 3}));
}

TEST_F(FolderSync, FetchBodyAnswersFromTheStoreWithoutTheServer) {
  dovecot->seed_maildir("alice", "INBOX", 3);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());

  auto fetched = fetch_body(app(), ALICE, "inbox", 2);
  ASSERT_TRUE(fetched.ok()) << fetched.error().message;
  const std::string expected = test::seed_message(1);
  EXPECT_EQ(std::string(fetched->begin(), fetched->end()), expected);
  EXPECT_EQ(inbox_row(2).raw.value_or(""), expected);

  auto bogus = fetch_body(app(), ALICE, "bogus", 1);
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error(), CommandError::other("Mappen hittades inte."));
  dovecot->expunge("alice", "INBOX", 3);
  auto gone = fetch_body(app(), ALICE, "inbox", 3);
  ASSERT_FALSE(gone.ok()) << std::string(gone->begin(), gone->end());
  EXPECT_EQ(gone.error(), CommandError::other("Mejlet finns inte längre på servern."));
  EXPECT_EQ(rows_where([](const Row& m) { return m.uid == 3 && !m.raw; }), 1);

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
  EXPECT_EQ(rows_where([](const Row& m) { return m.subject.empty(); }), 0);
  EXPECT_TRUE(app().online.load());
}

}  // namespace
}  // namespace ormel
