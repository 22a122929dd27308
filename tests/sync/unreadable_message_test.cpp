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
#include "sync/older_mail.h"
#include "sync/search.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "mime/texts.h"
#include "net/tls_stream.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/queries.h"
#include "support/scripted_server.h"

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
  size_t fetches_naming(uint32_t uid, const std::string& items) {
    size_t n = 0;
    const std::regex named("UID FETCH ([0-9]+,)*" + std::to_string(uid) + "[ ,]");
    for (const std::string& c : commands_with(items))
      if (std::regex_search(c, named)) ++n;
    return n;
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
  void expect_never_offline() {
    EXPECT_TRUE(app().online.load());
    EXPECT_EQ(f->events->payloads("net"), std::vector<std::string>{});
  }
};

TEST_F(UnreadableMessage, TheFolderKeepsEveryOtherMessageAndStaysOnline) {
  seed_with_damaged(300, 150);

  auto pass = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(pass.ok()) << pass.error().message;
  EXPECT_TRUE(*pass);
  // The window is the newest 200 (101..300); all but the damaged one are stored.
  EXPECT_EQ(inbox_uids().size(), 199u);
  EXPECT_NE(dovecot->log().find("Cached message size larger than expected"), std::string::npos)
      << "the damaged file should have made the server drop the session";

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

// A folder with more damaged messages than one pass can look for: no pass connects more
// than its bound of times, each ends well with what it reached, the next goes on where it
// stopped, and once all are noted a pass no longer looks for them at all.
TEST_F(UnreadableMessage, EachPassConnectsABoundedNumberOfTimesAndTheNextGoesOn) {
  const std::vector<uint32_t> damaged = {10, 20, 30, 40, 50};
  dovecot->seed_maildir("alice", "INBOX", 50);
  for (uint32_t uid : damaged) damage(uid);

  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    const size_t before = logins();
    auto synced = sync_folder(app(), ALICE, "inbox");
    EXPECT_TRUE(synced.ok()) << synced.error().message;
    // Its own connection and with_session's one reconnect come on top of the pass's bound.
    EXPECT_LE(logins() - before, pass < 3 ? static_cast<size_t>(MAX_RECONNECTS_PER_PASS) + 2 : 0u);
    // The first pass cannot reach them all.
    if (pass == 1) {
      EXPECT_LT(noted().size(), damaged.size());
    }
  }
  EXPECT_EQ(noted(), std::unordered_set<uint32_t>(damaged.begin(), damaged.end()));
  EXPECT_EQ(inbox_uids(), all_but(50, damaged));
  expect_never_offline();
}

// The first sync's round of the special folders, one session for all: Sent holds more
// damaged messages than the round can look for, Drafts one more. The round still syncs the
// folders after them on the session their fetches left (a fetch that meets a drop once the
// reconnects are spent reconnects once more and ends there), and the next round brings in
// the rest.
TEST_F(UnreadableMessage, ARoundOfFoldersGoesOnPastOneThatSpentItsReconnects) {
  const std::vector<uint32_t> damaged = {10, 20, 30, 40, 50};
  dovecot->seed_maildir("alice", "Sent", 50);
  for (uint32_t uid : damaged) damage(uid, "Sent");
  dovecot->seed_maildir("alice", "Drafts", 3);
  damage(1, "Drafts");
  dovecot->seed_maildir("alice", "Trash", 2);
  dovecot->seed_maildir("alice", "Junk", 2);
  const std::vector<std::string> specials = {"sent", "drafts", "trash", "spam"};

  size_t before = logins();
  Status first = sync_folders(app(), ALICE, specials, nullptr);
  ASSERT_TRUE(first.ok()) << first.error().message;
  // Its own connection, and the one reconnect of Drafts' fetch, on top of the bound.
  EXPECT_LE(logins() - before, static_cast<size_t>(MAX_RECONNECTS_PER_PASS) + 2);
  EXPECT_LT(listed("sent").size(), 45u);
  EXPECT_EQ(listed("trash"), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(listed("spam"), (std::vector<int64_t>{1, 2}));

  before = logins();
  Status second = sync_folders(app(), ALICE, specials, nullptr);
  ASSERT_TRUE(second.ok()) << second.error().message;
  EXPECT_LE(logins() - before, static_cast<size_t>(MAX_RECONNECTS_PER_PASS));
  EXPECT_EQ(listed("sent"), all_but(50, damaged));
  EXPECT_EQ(listed("drafts"), (std::vector<int64_t>{2, 3}));
  EXPECT_EQ(noted("drafts"), (std::unordered_set<uint32_t>{1}));
  expect_never_offline();
}

// Ten damaged messages among 300: seven in the newest 200 (two of them side by side), three
// among the older hundred. A server search whose hits hold four of them answers with
// readable ones; a few refreshes list every readable message of the newest 200, each pass
// connecting a bounded number of times; "Visa äldre mejl" lists the rest. The server is
// never taken for unreachable.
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

  int passes = 0;
  while (in_window(listed()) != in_window(readable) && passes < 4) {
    ++passes;
    SCOPED_TRACE(passes);
    const size_t before = logins();
    auto pass = refresh(app(), ALICE, "inbox");
    EXPECT_TRUE(pass.ok()) << pass.error().message;
    // Its own connection and with_session's one reconnect come on top of the pass's bound.
    EXPECT_LE(logins() - before, static_cast<size_t>(MAX_RECONNECTS_PER_PASS) + 2);
  }
  EXPECT_EQ(in_window(listed()), in_window(readable));

  for (int call = 1; call <= 4; ++call) {
    const size_t before = logins();
    auto older = load_more(app(), ALICE, "inbox");
    EXPECT_TRUE(older.ok()) << older.error().message;
    EXPECT_LE(logins() - before, static_cast<size_t>(MAX_RECONNECTS_PER_PASS) + 2);
    if (!older.ok() || *older == 0) break;
  }
  EXPECT_EQ(listed(), readable);
  expect_never_offline();
}

// "Visa äldre mejl" whose batch starts with a run of damaged messages, more than one call can
// look through: the call stores nothing, yet does not answer 0 (which tells the page there
// is nothing older), and the next call lists the readable ones below the run.
TEST_F(UnreadableMessage, OlderMailBehindARunOfDamagedMessagesIsNoEndOfTheFolder) {
  const std::vector<uint32_t> damaged = {15, 14, 13, 12, 11, 10, 9, 8};
  dovecot->seed_maildir("alice", "INBOX", 215);
  for (uint32_t uid : damaged) damage(uid);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(listed().front(), 16);  // the newest 200

  auto first = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(first.ok()) << first.error().message;
  ASSERT_EQ(listed().front(), 16) << "the run should take the whole first call";
  EXPECT_GT(*first, 0u);
  for (int call = 2; call <= 4; ++call) {
    auto older = load_more(app(), ALICE, "inbox");
    ASSERT_TRUE(older.ok()) << older.error().message;
    if (*older == 0) break;
  }
  EXPECT_EQ(listed(), all_but(215, damaged));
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
      MAX_RECONNECTS_PER_PASS);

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
// so opening it again within the day asks the server nothing, and the prefetch leaves it out.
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
  EXPECT_EQ(fetches_naming(38, "BODY.PEEK[]"), 0u);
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
