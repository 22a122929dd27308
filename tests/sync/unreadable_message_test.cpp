// A message the server cannot read against a real Dovecot: a maildir file whose name gives a
// larger size than the file holds makes Dovecot end the session when the message is fetched
// ("Cached message size larger than expected"). The rest of the folder must still arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <string>
#include <unordered_set>
#include <vector>

#include "dovecot_account.h"
#include "sync/bodies.h"
#include "sync/headers.h"
#include "sync/chunked_fetch.h"
#include "sync/logins.h"
#include "sync/older_mail.h"
#include "sync/search.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "mime/texts.h"
#include "net/tls_stream.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/queries.h"
#include "support/fault_imap_proxy.h"
#include "support/scripted_server.h"
#include "support/test_message.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
using test::ALICE;

class UnreadableMessage : public test::DovecotAccountTest {
 protected:
  using Row = probe::StoredMessage;

  // Seeds the inbox with `count` messages (UIDs 1..count) and damages the file of `uid`
  // before the server has seen any of them.
  void seed_with_damaged(size_t count, uint32_t uid) {
    dovecot->seed_maildir("alice", "INBOX", count);
    damage(uid);
  }
  // Damages the file of seeded message `uid` (the server has not seen the folder yet).
  void damage(uint32_t uid, const std::string& mailbox = "INBOX") {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dovecot->maildir("alice", mailbox) / "cur"))
      files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_GE(files.size(), uid);
    const fs::path file = files.at(uid - 1);
    std::smatch m;
    const std::string name = file.filename().string();
    static const std::regex size_in_name(",S=([0-9]+)");
    ASSERT_TRUE(std::regex_search(name, m, size_in_name)) << name;
    const std::string larger =
        m.prefix().str() + ",S=" + std::to_string(std::stoul(m[1].str()) + 500) + m.suffix().str();
    fs::rename(file, file.parent_path() / larger);
  }

  // The folder's list as the page gets it.
  std::vector<int64_t> listed(const std::string& folder = "inbox") {
    std::lock_guard lock(app().db_mutex);
    auto rows = query_message_list(app().db, ALICE, folder);
    if (!rows.ok()) throw std::runtime_error(rows.error().message);
    std::vector<int64_t> uids;
    for (const MessageSummary& m : *rows) uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }
  std::vector<int64_t> inbox_uids() {
    std::vector<int64_t> uids;
    for (const Row& m : probe::messages(app()))
      if (m.account == ALICE && m.folder == "inbox") uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }
  // 1..count without `gaps`.
  static std::vector<int64_t> all_but(int64_t count, const std::vector<uint32_t>& gaps) {
    std::vector<int64_t> uids;
    for (int64_t u = 1; u <= count; ++u)
      if (std::find(gaps.begin(), gaps.end(), u) == gaps.end()) uids.push_back(u);
    return uids;
  }
  // Fetches of `items` whose command line matches `pattern`.
  size_t fetches_matching(const std::string& pattern, const std::string& items) {
    size_t n = 0;
    const std::regex matching(pattern);
    for (const std::string& c : commands_with(items))
      if (std::regex_search(c, matching)) ++n;
    return n;
  }
  size_t fetches_naming(uint32_t uid, const std::string& items) {
    return fetches_matching("UID FETCH ([0-9]+,)*" + std::to_string(uid) + "[ ,]", items);
  }
  size_t fetches_alone(uint32_t uid, const std::string& items) {
    return fetches_matching("UID FETCH " + std::to_string(uid) + " ", items);
  }
  // A row for the damaged message, as a server that still gives its header would leave it,
  // dated among the newest; a day on, the header fetch's note no longer keeps it out.
  void store_damaged_row(uint32_t uid) {
    Row damaged;
    damaged.account = ALICE;
    damaged.folder = "inbox";
    damaged.uid = uid;
    damaged.subject = "Message " + std::to_string(uid - 1);
    for (const Row& m : probe::messages(app()))
      if (m.folder == "inbox" && m.uid == uid - 1) damaged.date = m.date + 1;
    probe::insert_message_row(app(), damaged);
    f->clock->advance(UNREADABLE_RETRY_SECONDS + 1);
  }
  // Logins of alice so far, as the server logged them: the connections the program made.
  size_t logins() {
    const std::string log = dovecot->log();
    size_t n = 0;
    for (size_t at = log.find("Login: user=<alice>"); at != std::string::npos;
         at = log.find("Login: user=<alice>", at + 1))
      ++n;
    return n;
  }
  std::unordered_set<uint32_t> noted(const std::string& folder = "inbox") {
    return messages_left_out(app(), ALICE, folder);
  }
  // Passes of `folder` as the sync loop makes them, a round apart, until `done` (at most 20
  // rounds): the account's logins are spread out, so a window with damaged messages takes a
  // few rounds. A pass may find no room for a login yet; any other failure ends the test.
  template <class Done>
  void rounds_until(Done done, const std::string& folder = "inbox") {
    for (int round = 0; round < 20 && !done(); ++round) {
      if (round > 0) f->clock->advance(30);
      auto pass = sync_folder(app(), ALICE, folder);
      ASSERT_TRUE(pass.ok() || asks_to_wait(pass.error())) << pass.error().message;
    }
  }
  // Spends `n` logins of the account over the last minutes, at most MAX_SYNC_LOGINS_PER_MINUTE
  // a minute, the last a minute ago.
  void spend_logins(size_t n) {
    for (size_t i = 0; i < n; ++i) {
      note_login(app(), ALICE);
      f->clock->advance(PACE_SECONDS / MAX_SYNC_LOGINS_PER_MINUTE + 1);
    }
    f->clock->advance(PACE_SECONDS);
  }
  void expect_never_offline() {
    EXPECT_TRUE(app().online.load());
    EXPECT_EQ(f->events->payloads("net"), std::vector<std::string>{});
  }
};

TEST_F(UnreadableMessage, TheFolderKeepsEveryOtherMessageAndStaysOnline) {
  seed_with_damaged(300, 150);

  rounds_until([&] { return inbox_uids().size() == 199; });
  // The window is the newest 200 (101..300); all but the damaged one are stored.
  EXPECT_EQ(inbox_uids().size(), 199u);
  EXPECT_NE(dovecot->log().find("Cached message size larger than expected"), std::string::npos)
      << "the damaged file should have made the server drop the session";

  f->clock->advance(PACE_SECONDS);
  auto older = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(older.ok()) << older.error().message;
  EXPECT_EQ(*older, 100u);
  EXPECT_EQ(inbox_uids(), all_but(300, {150}));
  expect_never_offline();
}

TEST_F(UnreadableMessage, TheMessageLeftOutIsTriedAgainOnlyAfterADay) {
  seed_with_damaged(120, 60);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(inbox_uids(), all_but(120, {60}));

  // The next passes within the day do not ask for it.
  clear_commands();
  f->clock->advance(UNREADABLE_RETRY_SECONDS - 60);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  EXPECT_EQ(fetches_naming(60, "BODY.PEEK[HEADER]"), 0u);

  // A day later it is asked for again; still unreadable, it is left out once more.
  f->clock->advance(120);
  auto again = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_GE(fetches_naming(60, "BODY.PEEK[HEADER]"), 1u);
  EXPECT_EQ(inbox_uids(), all_but(120, {60}));
  clear_commands();
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  EXPECT_EQ(fetches_naming(60, "BODY.PEEK[HEADER]"), 0u);
  expect_never_offline();
}

TEST_F(UnreadableMessage, ThePrefetchStoresEveryOtherBody) {
  seed_with_damaged(40, 38);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(inbox_uids(), all_but(40, {38}));
  // Among the newest, so the first prefetch asks for its body.
  store_damaged_row(38);

  prefetch_bodies(app(), ALICE, "inbox");
  prefetch_bodies(app(), ALICE, "inbox");
  auto with_body = [&] {
    std::vector<int64_t> uids;
    for (const Row& m : probe::messages(app()))
      if (m.folder == "inbox" && m.raw) uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  };
  EXPECT_EQ(with_body(), all_but(40, {38}));

  clear_commands();
  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(fetches_naming(38, "BODY.PEEK[]"), 0u);
  expect_never_offline();
}

// Five damaged messages among fifty: the pass lists every readable one, finding each damaged
// message at one connection (the server ends the session while it answers the chunk: what
// came before tells which message it was on, and the rest of the chunk goes on) and noting it
// at one more (asked again alone, it is cut off at the same place, with the server's BYE);
// every one is noted within the rounds the account's pace of logins takes, and the next pass
// logs in no more.
TEST_F(UnreadableMessage, EachDamagedMessageCostsAConnectionToFindAndOneToNote) {
  const std::vector<uint32_t> damaged = {10, 20, 30, 40, 50};
  dovecot->seed_maildir("alice", "INBOX", 50);
  for (uint32_t uid : damaged) damage(uid);

  size_t before = logins();
  rounds_until([&] { return noted().size() == damaged.size(); });
  // Its own connection and two for each damaged message, spread over the rounds the
  // account's pace takes.
  EXPECT_EQ(logins() - before, 1 + 2 * damaged.size());
  EXPECT_EQ(inbox_uids(), all_but(50, damaged));
  EXPECT_EQ(noted(), std::unordered_set<uint32_t>(damaged.begin(), damaged.end()));
  for (uint32_t uid : damaged) {
    SCOPED_TRACE(uid);
    // Alone only when asked again.
    EXPECT_EQ(fetches_alone(uid, "BODY.PEEK[HEADER]"), 1u);
  }

  before = logins();
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  EXPECT_EQ(logins() - before, 0u);
  expect_never_offline();
}

// A mailbox of five folders with one damaged message in each, the first, a middle or the
// last of its folder, synced in rounds of one session for all: each costs one connection to
// find it and one to note it, and every readable message is listed.
TEST_F(UnreadableMessage, InAMailboxOfFoldersEachDamagedMessageCostsTwoConnections) {
  struct Case {
    const char* mailbox;
    const char* folder;
    size_t messages;
    uint32_t damaged;
  };
  const std::vector<Case> cases = {{"INBOX", "inbox", 30, 12},
                                   {"Sent", "sent", 30, 1},
                                   {"Drafts", "drafts", 10, 10},
                                   {"Trash", "trash", 10, 5},
                                   {"Junk", "spam", 60, 30}};
  std::vector<std::string> folders;
  for (const Case& c : cases) {
    dovecot->seed_maildir("alice", c.mailbox, c.messages);
    damage(c.damaged, c.mailbox);
    folders.push_back(c.folder);
  }
  auto all_noted = [&] {
    for (const Case& c : cases)
      if (noted(c.folder).size() != 1) return false;
    return true;
  };

  const size_t before = logins();
  for (int round = 0; round < 20 && !all_noted(); ++round) {
    if (round > 0) f->clock->advance(30);
    Status pass = sync_folders(app(), ALICE, folders, nullptr);
    ASSERT_TRUE(pass.ok() || asks_to_wait(pass.error())) << pass.error().message;
  }
  EXPECT_EQ(logins() - before, 1 + 2 * cases.size());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    EXPECT_EQ(listed(c.folder), all_but(static_cast<int64_t>(c.messages), {c.damaged}));
    EXPECT_EQ(noted(c.folder), (std::unordered_set<uint32_t>{c.damaged}));
  }
  expect_never_offline();
}

// The first sync's round of the special folders, one session for all, at a time when the
// account has logged in often lately: Sent's damaged messages cannot be looked for now, Drafts
// has one more. The round still syncs every folder with what it can reach (the readable
// messages of Sent's clean chunks among them), and once the logins of those ten minutes are
// past, the next round brings in the rest.
TEST_F(UnreadableMessage, ARoundOfFoldersGoesOnPastMessagesThatWaitForLogins) {
  const std::vector<uint32_t> damaged = {60, 70, 80, 90, 100};
  dovecot->seed_maildir("alice", "Sent", 100);
  for (uint32_t uid : damaged) damage(uid, "Sent");
  dovecot->seed_maildir("alice", "Drafts", 3);
  damage(1, "Drafts");
  dovecot->seed_maildir("alice", "Trash", 2);
  dovecot->seed_maildir("alice", "Junk", 2);
  const std::vector<std::string> specials = {"sent", "drafts", "trash", "spam"};
  spend_logins(MAX_LOGINS_TO_GO_ON);

  size_t before = logins();
  Status first = sync_folders(app(), ALICE, specials, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Its own connection, and one for each chunk whose answer was cut off.
  EXPECT_LE(logins() - before, 3u);
  // The clean chunk of the older fifty, and what came of the other before the cut at 60.
  EXPECT_EQ(listed("sent"), all_but(59, {}));
  EXPECT_EQ(listed("trash"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(listed("spam"), (std::vector<int64_t>{1, 2}));
  EXPECT_LE(recent_logins(app(), ALICE), MAX_LOGINS_PER_WINDOW);

  f->clock->advance(LOGIN_WINDOW_SECONDS);
  for (int round = 0; round < 20 && noted("sent").size() + noted("drafts").size() < 6; ++round) {
    if (round > 0) f->clock->advance(30);
    Status next = sync_folders(app(), ALICE, specials, nullptr);
    ASSERT_TRUE(next.ok() || asks_to_wait(next.error())) << next.error().message;
  }
  EXPECT_EQ(listed("sent"), all_but(100, damaged));
  EXPECT_EQ(listed("drafts"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(noted("drafts"), (std::unordered_set<uint32_t>{1}));
  EXPECT_EQ(noted("sent"), std::unordered_set<uint32_t>(damaged.begin(), damaged.end()));
  expect_never_offline();
}

// Ten damaged messages among 300: seven in the newest 200 (two of them side by side), three
// among the older hundred. A server search whose hits hold four of them answers with
// readable ones; "Hämta nya" lists every readable message of the newest 200 (pressed again
// while the account's pace of logins holds it back); "Visa äldre mejl" lists the rest. All of
// it within the logins one account may make in ten minutes, and the server is never taken
// for unreachable.
TEST_F(UnreadableMessage, ManyInOneFolderLeaveEveryReadableMessageListed) {
  const std::vector<uint32_t> damaged = {300, 271, 270, 199, 180, 140, 101, 100, 60, 2};
  dovecot->seed_maildir("alice", "INBOX", 300);
  for (uint32_t uid : damaged) damage(uid);
  const std::vector<int64_t> readable = all_but(300, damaged);
  // The newest 200: UIDs 101..300.
  auto in_window = [](std::vector<int64_t> uids) {
    std::erase_if(uids, [](int64_t uid) { return uid < 101; });
    return uids;
  };

  // "Message 1" is the subject of UIDs 2, 11..20 and 101..200; the newest hundred of them,
  // 101..200, hold four damaged ones.
  auto found = search_server(app(), ALICE, "inbox", "Message 1");
  EXPECT_TRUE(found.ok()) << found.error().message;
  if (found.ok()) {
    std::vector<int64_t> hits;
    for (const MessageSummary& m : *found) hits.push_back(m.uid);
    std::sort(hits.begin(), hits.end());
    EXPECT_FALSE(hits.empty());
    EXPECT_TRUE(std::includes(readable.begin(), readable.end(), hits.begin(), hits.end()));
    EXPECT_TRUE(std::binary_search(hits.begin(), hits.end(), 200));
  }

  // "Hämta nya", again a round later while the account's pace holds the logins back.
  for (int press = 0; press < 20 && in_window(listed()) != in_window(readable); ++press) {
    f->clock->advance(30);
    auto pass = refresh(app(), ALICE, "inbox");
    EXPECT_TRUE(pass.ok() || asks_to_wait(pass.error())) << pass.error().message;
  }
  EXPECT_EQ(in_window(listed()), in_window(readable));

  for (int call = 1; call <= 20; ++call) {
    f->clock->advance(30);
    auto older = load_more(app(), ALICE, "inbox");
    EXPECT_TRUE(older.ok() || asks_to_wait(older.error())) << older.error().message;
    if (older.ok() && *older == 0) break;
  }
  EXPECT_EQ(listed(), readable);
  EXPECT_LE(logins(), MAX_LOGINS_PER_WINDOW);
  expect_never_offline();
}

// Twenty damaged messages among 300 (thirteen in the newest 200), met by every kind of work as
// the program does it: the sync of the inbox and the prefetch every 30 s, "Visa äldre mejl"
// until it answers that nothing is older, a search, and the user opening a message while the
// damaged ones are being looked for. In no ten minutes does the account log in more than
// MAX_LOGINS_PER_WINDOW times, nor more than MAX_LOGINS_PER_MINUTE in any minute; every
// readable message of the window is listed within a few rounds, the older ones by "Visa äldre
// mejl"; the opened message is shown; the damaged ones are noted as the logins allow, and
// once they all are, a round logs in no more.
TEST_F(UnreadableMessage, LoginsStayBoundedOverTimeAcrossEveryKindOfWork) {
  std::vector<uint32_t> damaged;
  for (uint32_t uid = 7; uid <= 300; uid += 15) damaged.push_back(uid);
  dovecot->seed_maildir("alice", "INBOX", 300);
  for (uint32_t uid : damaged) damage(uid);
  const std::vector<int64_t> readable = all_but(300, damaged);
  auto in_window = [](std::vector<int64_t> uids) {
    std::erase_if(uids, [](int64_t uid) { return uid < 101; });
    return uids;
  };

  // The logins of each step, at the (program's) time it ran.
  std::vector<std::pair<int64_t, size_t>> steps;
  size_t so_far = 0;
  auto step = [&] {
    const size_t now = logins();
    steps.emplace_back(app().now(), now - so_far);
    so_far = now;
  };
  int round = 0, window_listed = 0;
  bool older_done = false;
  while (++round <= 60 && (noted().size() < damaged.size() || !older_done)) {
    SCOPED_TRACE(round);
    auto pass = sync_folder(app(), ALICE, "inbox");
    ASSERT_TRUE(pass.ok() || asks_to_wait(pass.error())) << pass.error().message;
    step();
    if (!window_listed && in_window(listed()) == in_window(readable)) window_listed = round;
    prefetch_bodies(app(), ALICE, "inbox");
    step();
    if (round >= 2 && !older_done) {
      auto older = load_more(app(), ALICE, "inbox");
      ASSERT_TRUE(older.ok() || asks_to_wait(older.error())) << older.error().message;
      older_done = older.ok() && *older == 0;
      step();
    }
    if (round == 12) {
      // The user opens an older message, whose body no prefetch fetched.
      auto opened = fetch_body(app(), ALICE, "inbox", 1);
      EXPECT_TRUE(opened.ok()) << opened.error().message;
      step();
      auto found = search_server(app(), ALICE, "inbox", "Message 2");
      EXPECT_TRUE(found.ok()) << found.error().message;
      step();
    }
    EXPECT_LE(logins_this_minute(app(), ALICE), MAX_LOGINS_PER_MINUTE);
    f->clock->advance(30);
  }
  EXPECT_GT(window_listed, 0);
  EXPECT_LE(window_listed, 10);
  EXPECT_TRUE(older_done);
  EXPECT_EQ(noted(), std::unordered_set<uint32_t>(damaged.begin(), damaged.end()));
  EXPECT_EQ(listed(), readable);

  // The most logins within any ten minutes.
  size_t most = 0, within = 0;
  for (size_t first = 0, last = 0; last < steps.size(); ++last) {
    within += steps[last].second;
    while (steps[last].first - steps[first].first >= LOGIN_WINDOW_SECONDS)
      within -= steps[first++].second;
    most = std::max(most, within);
  }
  EXPECT_LE(most, MAX_LOGINS_PER_WINDOW);

  // Everything noted: a round makes no login.
  const size_t before = logins();
  for (int steady = 0; steady < 2; ++steady) {
    ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
    prefetch_bodies(app(), ALICE, "inbox");
    f->clock->advance(30);
  }
  EXPECT_EQ(logins() - before, 0u);
  expect_never_offline();
}

// A message noted as unreadable that the server gives after all (its file mended): opening it
// asks the server again, shows it, and the note goes.
TEST_F(UnreadableMessage, OpeningANotedMessageAsksTheServerAgain) {
  dovecot->seed_maildir("alice", "INBOX", 40);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  {
    std::lock_guard lock(app().db_mutex);
    ASSERT_TRUE(remember_unreadable(app().db, ALICE, "inbox", 38, app().now()).ok());
  }
  clear_commands();
  auto opened = fetch_body(app(), ALICE, "inbox", 38);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_NE(std::string(opened->begin(), opened->end()).find("Subject: Message 37"),
            std::string::npos);
  EXPECT_EQ(fetches_naming(38, "BODY.PEEK[]"), 1u);
  EXPECT_TRUE(noted().empty());
  expect_never_offline();
}

// A line that breaks every connection after 2 MB, and a readable message of 5 MB: opening it
// says it could not be fetched just now (twice), and notes nothing, though the small
// answers (its flags, a piece of it) pass; with the line good again it opens.
TEST_F(UnreadableMessage, ALineThatCutsLargeDownloadsNotesNothing) {
  test::FaultImapProxy line;
  line.set_cut_after_bytes(2 << 20);
  const std::string id = "line@example.test";
  f->add_account(test::imap_account(id, "localhost", line.port(), "alice"), "alicepw");
  test::TestMessage big;
  big.subject = "Stora bilder";
  for (int i = 0; big.body.size() < (5u << 20); ++i)
    big.body += "Rad " + std::to_string(i) + " av ett stort mejl med många bilder i sig.\n";
  dovecot->save("alice", "INBOX", big.text());
  ASSERT_TRUE(sync_folder(app(), id, "inbox").ok());

  for (int open = 1; open <= 2; ++open) {
    SCOPED_TRACE(open);
    auto opened = fetch_body(app(), id, "inbox", 1);
    ASSERT_FALSE(opened.ok());
    EXPECT_EQ(opened.error(), CommandError::other(FETCH_CUT_MESSAGE));
    EXPECT_TRUE(messages_left_out(app(), id, "inbox").empty());
  }
  EXPECT_GE(line.cuts(), 2);

  line.set_cut_after_bytes(0);
  line.drop_all();
  ASSERT_TRUE(line.wait_for([&] { return line.open_connections() == 0; }));
  auto opened = fetch_body(app(), id, "inbox", 1);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  EXPECT_GT(opened->size(), 5u << 20);
  expect_never_offline();
}

// "Visa äldre mejl" whose batch starts with a run of damaged messages: the readable ones
// below the run come as the account's pace of logins allows, and no call before answers 0
// (that tells the page there is nothing older); the run is noted, and a call at a time when
// the account's logins leave no room to look further than the server's first cut is no end
// of the folder either.
TEST_F(UnreadableMessage, OlderMailBehindARunOfDamagedMessagesIsNoEndOfTheFolder) {
  const std::vector<uint32_t> damaged = {15, 14, 13, 12, 11, 10, 9, 8};
  dovecot->seed_maildir("alice", "INBOX", 215);
  for (uint32_t uid : damaged) damage(uid);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(listed().front(), 16);  // the newest 200

  // Now with the minute's logins spent.
  for (size_t i = 0; i < MAX_LOGINS_PER_MINUTE; ++i) note_login(app(), ALICE);
  // It waits: no end of the folder, whether it got a session or not (on the session it has,
  // what came before the server's cut is kept).
  auto waiting = load_more(app(), ALICE, "inbox");
  if (waiting.ok()) EXPECT_GT(*waiting, 0u);
  else EXPECT_TRUE(asks_to_wait(waiting.error())) << waiting.error().message;

  // Pressed again every half minute, as the logins allow, until it answers that nothing is
  // older: never before every readable message is listed.
  bool ended = false;
  for (int press = 0; press < 30 && !ended; ++press) {
    f->clock->advance(30);
    auto next = load_more(app(), ALICE, "inbox");
    ASSERT_TRUE(next.ok() || asks_to_wait(next.error())) << next.error().message;
    ended = next.ok() && *next == 0;
  }
  EXPECT_TRUE(ended);
  EXPECT_EQ(listed(), all_but(215, damaged));  // when it answered that
  // The sync's rounds ask again for those cut off, and note them.
  rounds_until([&] { return noted().size() == damaged.size(); });
  EXPECT_EQ(noted(), std::unordered_set<uint32_t>(damaged.begin(), damaged.end()));
  expect_never_offline();
}

// A line that drops every fetch (not one message) notes nothing: the single message it comes
// down to is asked for its flags on the next connection, that answer is cut off too, and the
// fetch ends as the server being unreachable.
TEST(UnreadableMessageLine, ALineThatDropsEveryFetchNotesNothing) {
  // Each connection after the first: SELECT answered, the next UID FETCH cut off. More
  // rounds than the fetch needs; the server waits in vain for the last ones.
  std::string script = "C~ A1 UID FETCH 2,1 .*\nDROP\n";
  for (int round = 0; round < 8; ++round) {
    script +=
        "ACCEPT\nC~ A1 SELECT .*\nS: * 2 EXISTS\nS: * OK [UIDVALIDITY 7] ok\n"
        "S: A1 OK [READ-WRITE] done\nC~ A2 UID FETCH .*\nDROP\n";
  }
  test::ScriptedServerOptions options;
  options.io_timeout_ms = 1000;
  test::ScriptedServer server(script, options);
  test::AppStateFixture f;
  auto stream = TlsStream::connect("127.0.0.1", server.port());
  ASSERT_TRUE(stream.ok());
  ImapSession session{ImapClient(std::move(*stream))};
  session.selected = "INBOX";
  const Reconnect reconnect(
      [&]() -> Status {
        auto again = TlsStream::connect("127.0.0.1", server.port());
        if (!again.ok()) return CommandError::offline(NO_CONNECTION_MESSAGE);
        session.client = ImapClient(std::move(*again));
        session.selected.reset();
        return {};
      },
      [](LoginUse) { return true; });

  auto stored = fetch_headers(f.app(), session, ALICE, "inbox", {2, 1}, false, &reconnect);
  ASSERT_FALSE(stored.ok());
  EXPECT_EQ(stored.error().kind, ErrorKind::Offline);
  EXPECT_TRUE(messages_left_out(f.app(), ALICE, "inbox").empty());
  EXPECT_TRUE(probe::messages(f.app()).empty());
}

// A server search that meets the message: the search answers with the rest, the message is
// noted as the sync notes it, and a later search does not ask for it again. Neither search
// takes the server for unreachable.
TEST_F(UnreadableMessage, AServerSearchAnswersWithoutIt) {
  seed_with_damaged(120, 60);  // "Message 59"; nothing is stored yet

  auto only = search_server(app(), ALICE, "inbox", "Message 59");
  ASSERT_TRUE(only.ok()) << only.error().message;
  EXPECT_TRUE(only->empty());
  EXPECT_EQ(noted(), (std::unordered_set<uint32_t>{60}));

  clear_commands();
  auto all = search_server(app(), ALICE, "inbox", "Message");
  ASSERT_TRUE(all.ok()) << all.error().message;
  std::vector<int64_t> listed;
  for (const MessageSummary& m : *all) listed.push_back(m.uid);
  std::sort(listed.begin(), listed.end());
  // The newest hundred hits but for the damaged one, which takes no place among them.
  std::vector<int64_t> hits = all_but(120, {60});
  hits.erase(hits.begin(), hits.begin() + 19);
  EXPECT_EQ(listed, hits);
  EXPECT_EQ(fetches_naming(60, "BODY.PEEK[HEADER]"), 0u);
  expect_never_offline();
}

// Opening the message: "Mejlet kunde inte läsas.", not "no connection"; the message is noted,
// so the prefetch leaves it out, and opening it again asks the server once more (the message,
// then once again on a new connection), and says the same.
TEST_F(UnreadableMessage, OpeningItSaysItCannotBeRead) {
  seed_with_damaged(40, 38);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  store_damaged_row(38);

  auto opened = fetch_body(app(), ALICE, "inbox", 38);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), CommandError::other(UNREADABLE_MESSAGE));
  EXPECT_EQ(noted(), (std::unordered_set<uint32_t>{38}));

  clear_commands();
  auto again = fetch_body(app(), ALICE, "inbox", 38);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), CommandError::other(UNREADABLE_MESSAGE));
  EXPECT_GE(fetches_naming(38, "BODY.PEEK[]"), 1u);
  EXPECT_LE(fetches_naming(38, "BODY.PEEK[]"), 2u);
  EXPECT_EQ(noted(), (std::unordered_set<uint32_t>{38}));
  // The others open as ever.
  auto other = fetch_body(app(), ALICE, "inbox", 37);
  ASSERT_TRUE(other.ok()) << other.error().message;
  expect_never_offline();
}

// The folder holds many notes already (more than an earlier bound on notes let it hold):
// opening one more such message still says it cannot be read, notes it, and the server is
// not taken for unreachable.
TEST_F(UnreadableMessage, OpeningItAmongManyNotedSaysItCannotBeReadAndNotesIt) {
  seed_with_damaged(40, 38);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  store_damaged_row(38);
  {
    std::lock_guard lock(app().db_mutex);
    for (uint32_t uid : {1u, 2u, 3u, 4u})
      ASSERT_TRUE(remember_unreadable(app().db, ALICE, "inbox", uid, app().now()).ok());
  }
  auto opened = fetch_body(app(), ALICE, "inbox", 38);
  ASSERT_FALSE(opened.ok());
  EXPECT_EQ(opened.error(), CommandError::other(UNREADABLE_MESSAGE));
  EXPECT_EQ(noted(), (std::unordered_set<uint32_t>{1, 2, 3, 4, 38}));
  expect_never_offline();
}

}  // namespace
}  // namespace ormel
