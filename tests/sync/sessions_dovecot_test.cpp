// Sessions, lanes, online state and folder discovery against a real Dovecot.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.h"
#include "sync/folders.h"
#include "sync/logins.h"
#include "sync/pending_ops.h"
#include "sync/pending_ops_worker.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

using Roles = std::map<std::string, std::string>;
using Rows = std::vector<std::vector<std::string>>;

const std::string ID = "alice@example.test";

// Courier-style layout where the server marks only Trash and Junk and has no Drafts folder:
// Sent must be found by its name, Drafts created below INBOX.
test::DovecotOptions courier_without_drafts() {
  test::DovecotOptions o;
  o.courier_namespace = true;
  o.extra_config =
      "namespace inbox {\n"
      "  mailbox Drafts {\n"
      "    auto = no\n"
      "    special_use =\n"
      "  }\n"
      "  mailbox Sent {\n"
      "    special_use =\n"
      "  }\n"
      "}\n";
  return o;
}

// A Courier-style server that lists nothing but INBOX: created names land at the top level,
// outside the only namespace, and the server refuses them.
test::DovecotOptions courier_with_only_inbox() {
  test::DovecotOptions o;
  o.courier_namespace = true;
  o.extra_config = "namespace inbox {\n";
  for (const char* name : {"Sent", "Drafts", "Trash", "Junk"}) {
    o.extra_config += std::string("  mailbox ") + name + " {\n    auto = no\n  }\n";
  }
  o.extra_config += "}\n";
  return o;
}

class DovecotSessions : public ::testing::Test {
 protected:
  void SetUp() override { ORMEL_REQUIRE_TEST_NETNS(); }

  void start(test::DovecotOptions options = {}, uint16_t port = test::Dovecot::kImapsPort) {
    dovecot = std::make_unique<test::Dovecot>(std::move(options));
    dovecot->start();
    f.add_account(test::imap_account(ID, "localhost", port, "alice"), "alicepw");
  }

  Roles roles() {
    std::lock_guard lock(f.app().folder_names_mutex);
    auto it = f.app().folder_names.find(ID);
    return it == f.app().folder_names.end() ? Roles{} : it->second;
  }
  Rows user_folder_rows() {
    return probe::user_folder_pairs(f.app(), ID);
  }

  // One exchange that marks the session it ran on, so a later exchange can tell whether it
  // got the same connection (a new one starts with nothing selected).
  Status mark(uint8_t lane, const std::string& marker) {
    return with_session(f.app(), ID, lane, [&](ImapSession& s) -> Status {
      s.selected = marker;
      return {};
    });
  }
  // The marker of the session an exchange ran on, and how often the work ran.
  struct Seen {
    Status result;
    std::vector<std::optional<std::string>> markers;
  };
  Seen noop(uint8_t lane) {
    Seen seen;
    seen.result = with_session(f.app(), ID, lane, [&](ImapSession& s) -> Status {
      seen.markers.push_back(s.selected);
      if (auto r = s.client.noop(); !r.ok()) return map_imap_error(r.error());
      return {};
    });
    return seen;
  }

  test::TrustTestCa trust;
  test::BlockSigpipe no_sigpipe;
  test::AppStateFixture f;
  std::unique_ptr<test::Dovecot> dovecot;
};

TEST_F(DovecotSessions, FirstConnectOfAFreshUserMapsTheFiveRolesOverBothPorts) {
  for (uint16_t port : {test::Dovecot::kImapsPort, test::Dovecot::kImapPort}) {
    SCOPED_TRACE(port);
    test::Dovecot server;
    server.start();
    test::AppStateFixture fresh;
    fresh.add_account(test::imap_account(ID, "localhost", port, "alice"), "alicepw");
    Status r = with_session(fresh.app(), ID, LANE_SYNC, [](ImapSession& s) -> Status {
      EXPECT_EQ(s.selected, std::nullopt);  // discovery leaves the selection alone
      return {};
    });
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(fresh.app().folder_names[ID], (Roles{{"inbox", "INBOX"},
                                                   {"sent", "Sent"},
                                                   {"drafts", "Drafts"},
                                                   {"trash", "Trash"},
                                                   {"spam", "Junk"}}));
    EXPECT_TRUE(probe::user_folders(fresh.app()).empty());
    EXPECT_TRUE(fresh.events->events().empty());  // no net, no folders-changed
    EXPECT_TRUE(fresh.app().online.load());
    EXPECT_EQ(server_folder_name(fresh.app(), ID, "spam"), "Junk");
  }
}

TEST_F(DovecotSessions, UserFoldersWithDecodedLabelsAndTheirChanges) {
  start();
  dovecot->create_mailbox("alice", "Arkiv");
  dovecot->create_mailbox("alice", "Arkiv/2023");
  dovecot->create_mailbox("alice", "Kvitton/Året");  // listed in modified UTF-7
  ASSERT_TRUE(noop(LANE_SYNC).result.ok());
  EXPECT_EQ(user_folder_rows(), (Rows{{"u:Arkiv", "Arkiv"},
                                      {"u:Arkiv/2023", "Arkiv \u203a 2023"},
                                      // Kvitton exists only as a \Noselect parent
                                      {"u:Kvitton/&AMU-ret", "Kvitton \u203a Året"}}));
  EXPECT_EQ(f.events->payloads("folders-changed"), std::vector<std::string>{"\"" + ID + "\""});
  EXPECT_EQ(server_folder_name(f.app(), ID, "u:Kvitton/&AMU-ret"), "Kvitton/&AMU-ret");

  // A later discovery (as the sync loop runs it) with the same list says nothing; one with a
  // renamed folder drops the old key's messages.
  f.with_db([&](Database& db) {
    test::insert_message(db, {.account = ID, .folder = "u:Arkiv/2023", .uid = 1});
  });
  auto rediscover = [&] {
    return with_session(f.app(), ID, LANE_SYNC, [&](ImapSession& s) -> Status {
      auto mapping = discover_folders(s);
      if (!mapping.ok()) return mapping.take_error();
      store_folder_mapping(f.app(), ID, std::move(*mapping));
      return {};
    });
  };
  f.events->clear();
  ASSERT_TRUE(rediscover().ok());
  EXPECT_EQ(f.events->count("folders-changed"), 0u);
  dovecot->doveadm_ok({"mailbox", "rename", "-u", "alice", "Arkiv/2023", "Arkiv/2023-old"});
  ASSERT_TRUE(rediscover().ok());
  EXPECT_EQ(f.events->count("folders-changed"), 1u);
  EXPECT_EQ(probe::count_rows(f.app(), "messages", ID), 0);
  EXPECT_EQ(user_folder_rows()[1], (std::vector<std::string>{"u:Arkiv/2023-old",
                                                            "Arkiv \u203a 2023-old"}));
}

TEST_F(DovecotSessions, CourierLayoutCreatesMissingDraftsBelowInbox) {
  start(courier_without_drafts());
  dovecot->create_mailbox("alice", "INBOX.Projekt.2024");
  ASSERT_TRUE(noop(LANE_INTERACTIVE).result.ok());
  EXPECT_EQ(roles(), (Roles{{"inbox", "INBOX"},
                            {"sent", "INBOX.Sent"},  // by name: no attribute on it
                            {"drafts", "INBOX.Drafts"},
                            {"trash", "INBOX.Trash"},
                            {"spam", "INBOX.Junk"}}));
  // Created and subscribed; INBOX.Projekt (a \Noselect parent) is no user folder.
  std::string subscribed = dovecot->doveadm_ok({"mailbox", "list", "-s", "-u", "alice"});
  EXPECT_NE(subscribed.find("INBOX.Drafts"), std::string::npos) << subscribed;
  EXPECT_EQ(user_folder_rows(), (Rows{{"u:INBOX.Projekt.2024", "Projekt \u203a 2024"}}));
}

TEST_F(DovecotSessions, RefusedCreateLeavesTheRoleOutAndDiscoverySucceeds) {
  start(courier_with_only_inbox());
  Status r = noop(LANE_SYNC).result;
  ASSERT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(roles(), (Roles{{"inbox", "INBOX"}}));
  EXPECT_EQ(dovecot->doveadm_ok({"mailbox", "list", "-u", "alice"}), "INBOX\n");
}

// Two connections of one account discovering at once: the second CREATE is answered
// NO [ALREADYEXISTS]. The folder exists, so the role must not be lost.
TEST_F(DovecotSessions, CreateAnsweredAlreadyExistsCountsAsCreated) {
  start(courier_without_drafts());
  auto opened = open_imap_session(test::imap_account(ID, "localhost", 993, "alice"), "alicepw");
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  ImapSession& session = *opened;
  auto list = session.client.list("", "*");
  ASSERT_TRUE(list.ok());
  ListedFolders listed = evaluate_mailbox_list(*list);
  ASSERT_FALSE(listed.roles.contains("drafts"));

  dovecot->create_mailbox("alice", "INBOX.Drafts");  // the other connection was faster
  Roles roles = listed.roles;
  create_missing_folders(session, listed, roles);
  EXPECT_EQ(roles["drafts"], "INBOX.Drafts");
  EXPECT_EQ(roles.size(), 5u);
}

// The three lanes of a fresh account connect and discover at the same moment; however their
// LIST and CREATE interleave, the stored mapping ends with the created Drafts.
TEST_F(DovecotSessions, LanesConnectingAtOnceAllEndWithTheCreatedFolder) {
  start(courier_without_drafts());
  std::vector<std::thread> threads;
  std::vector<Status> results(3);
  for (uint8_t lane = 0; lane < 3; ++lane) {
    threads.emplace_back([&, lane] {
      test::BlockSigpipe guard;
      results[lane] = with_session(f.app(), ID, lane, [](ImapSession&) -> Status { return {}; });
    });
  }
  for (auto& t : threads) t.join();
  for (const Status& r : results) EXPECT_TRUE(r.ok()) << r.error().message;
  EXPECT_EQ(roles()["drafts"], "INBOX.Drafts");
}

TEST_F(DovecotSessions, KickedSessionReconnectsOnceQuietly) {
  start();
  ASSERT_TRUE(mark(LANE_SYNC, "old").ok());
  ASSERT_TRUE(dovecot->kick("alice"));
  Seen seen = noop(LANE_SYNC);
  ASSERT_TRUE(seen.result.ok()) << seen.result.error().message;
  // The work failed once on the dead connection and ran again on a new one.
  EXPECT_EQ(seen.markers, (std::vector<std::optional<std::string>>{"old", std::nullopt}));
  EXPECT_TRUE(f.events->payloads("net").empty());
  EXPECT_TRUE(f.app().online.load());
  // The reconnect did not run discovery again: the stored mapping is still the one we put.
  {
    std::lock_guard lock(f.app().folder_names_mutex);
    f.app().folder_names[ID] = {{"inbox", "MARK"}};
  }
  ASSERT_TRUE(dovecot->kick("alice"));
  ASSERT_TRUE(noop(LANE_SYNC).result.ok());
  ASSERT_TRUE(noop(LANE_WRITE).result.ok());  // a first connect of another lane
  EXPECT_EQ(roles(), (Roles{{"inbox", "MARK"}}));
}

TEST_F(DovecotSessions, ServerGoneOneNetFalseThenBackWithNetTrueAndWake) {
  start();
  ASSERT_TRUE(noop(LANE_SYNC).result.ok());
  dovecot->stop();
  Seen first = noop(LANE_SYNC);
  ASSERT_FALSE(first.result.ok());
  EXPECT_EQ(first.result.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  EXPECT_EQ(first.markers.size(), 1u);  // the reconnect failed, so the work ran once
  for (uint8_t lane : {LANE_SYNC, LANE_INTERACTIVE, LANE_WRITE}) {
    EXPECT_EQ(noop(lane).result.error().kind, ErrorKind::Offline);
  }
  EXPECT_EQ(f.events->payloads("net"), std::vector<std::string>{"false"});
  EXPECT_FALSE(f.app().online.load());

  f.app().wake = false;
  dovecot->start();
  ASSERT_TRUE(noop(LANE_SYNC).result.ok());
  EXPECT_EQ(f.events->payloads("net"), (std::vector<std::string>{"false", "true"}));
  EXPECT_TRUE(f.app().wake.load());
  EXPECT_TRUE(f.app().online.load());
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
}

TEST_F(DovecotSessions, ServerErrorKeepsTheSession) {
  start();
  ASSERT_TRUE(mark(LANE_INTERACTIVE, "kept").ok());
  Status refused = with_session(f.app(), ID, LANE_INTERACTIVE, [](ImapSession& s) -> Status {
    auto r = s.client.select("Finns-inte");
    if (!r.ok()) return map_imap_error(r.error());
    return {};
  });
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::Other);
  Seen next = noop(LANE_INTERACTIVE);
  ASSERT_TRUE(next.result.ok());
  EXPECT_EQ(next.markers, (std::vector<std::optional<std::string>>{"kept"}));
}

// The user's other devices hold what the server allows (here 3 connections per user and
// address; Dovecot's default is 10, which a few devices behind one home router reach): the
// login is refused with NO [LIMIT]. That is no outage: the refresh says the server is busy,
// "net" stays quiet and the state online, a queued move waits, the program closes its own
// idle session to leave the server room and asks no more until the sync loop's next round,
// which gets in.
TEST_F(DovecotSessions, ALimitOnConnectionsIsNoOutage) {
  test::DovecotOptions options;
  options.extra_config = "protocol imap {\n  mail_max_userip_connections = 3\n}\n";
  start(options);
  ASSERT_TRUE(noop(LANE_WRITE).result.ok());  // the program's one session
  auto first = open_imap_session_as("localhost", test::Dovecot::kImapsPort, "alice", "alicepw");
  auto second = open_imap_session_as("localhost", test::Dovecot::kImapsPort, "alice", "alicepw");
  ASSERT_TRUE(first.ok() && second.ok());
  f.events->clear();

  const size_t tried = recent_logins(f.app(), ID);
  auto refused = sync_folder(f.app(), ID, "inbox");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error(), CommandError::busy(SERVER_BUSY_MESSAGE));
  EXPECT_EQ(recent_logins(f.app(), ID), tried + 1);
  EXPECT_FALSE(lease_slot(f.app(), ID, LANE_WRITE).has_session());

  // Until the next round, work that can wait does not ask again.
  ASSERT_TRUE(move_to_inbox(f.app(), ID, "trash", 1).ok());
  run_pending_ops(f.app());
  EXPECT_EQ(probe::pending_ops(f.app()).size(), 1u);
  EXPECT_EQ(sync_folder(f.app(), ID, "inbox").error(), CommandError::busy(SERVER_BUSY_MESSAGE));
  EXPECT_EQ(recent_logins(f.app(), ID), tried + 1);
  EXPECT_TRUE(f.app().online.load());
  EXPECT_TRUE(f.events->events().empty());  // no "net", no "op-failed"
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());

  // The server has let go of the program's own session: the next round gets in.
  auto held = [&] {  // alice's sessions as the server counts them
    const std::string who = dovecot->doveadm_ok({"who", "-1", "alice"});
    size_t n = 0;
    for (size_t at = who.find("alice"); at != std::string::npos; at = who.find("alice", at + 1)) ++n;
    return n;
  };
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (held() > 2 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_LE(held(), 2u);
  end_busy_waits(f.app());
  auto later = sync_folder(f.app(), ID, "inbox");
  ASSERT_TRUE(later.ok()) << later.error().message;
  EXPECT_TRUE(f.events->payloads("net").empty());
}

TEST_F(DovecotSessions, LanesRunApartAndOneLaneIsSerialised) {
  start();
  ASSERT_TRUE(mark(LANE_SYNC, "sync").ok());

  // While this thread holds lane 1, lane 0 of the same account works on its own connection.
  auto held = acquire_session(f.app(), ID, LANE_SYNC);
  ASSERT_TRUE(held.ok());
  Seen other_lane = noop(LANE_INTERACTIVE);
  ASSERT_TRUE(other_lane.result.ok());
  EXPECT_EQ(other_lane.markers, (std::vector<std::optional<std::string>>{std::nullopt}));

  // A second user of lane 1 waits for the holder, then reuses its connection.
  std::atomic<bool> released{false};
  Seen waited;
  std::thread second([&] {
    test::BlockSigpipe guard;
    waited.result = with_session(f.app(), ID, LANE_SYNC, [&](ImapSession& s) -> Status {
      EXPECT_TRUE(released.load());
      waited.markers.push_back(s.selected);
      return {};
    });
  });
  ASSERT_EQ(held->session().client.noop().ok(), true);
  held->session().selected = "handed on";
  released = true;
  { auto done = std::move(held).value(); }
  second.join();
  ASSERT_TRUE(waited.result.ok());
  EXPECT_EQ(waited.markers, (std::vector<std::optional<std::string>>{"handed on"}));
}

TEST_F(DovecotSessions, ForgottenSessionServesItsHolderThenANewOneIsOpened) {
  start();
  ASSERT_TRUE(mark(LANE_WRITE, "before").ok());
  {
    auto held = acquire_session(f.app(), ID, LANE_WRITE);
    ASSERT_TRUE(held.ok());
    forget_sessions(f.app(), ID);
    EXPECT_TRUE(held->session().client.noop().ok());
    EXPECT_EQ(held->session().selected, "before");
  }
  Seen after = noop(LANE_WRITE);
  ASSERT_TRUE(after.result.ok());
  EXPECT_EQ(after.markers, (std::vector<std::optional<std::string>>{std::nullopt}));
}

TEST_F(DovecotSessions, RefusedLoginIsRememberedAndPausesNewConnections) {
  start();
  ASSERT_TRUE(noop(LANE_WRITE).result.ok());  // lane 2 has a session before the refusal

  cache_password(f.app(), ID, "wrong");
  Seen refused = noop(LANE_SYNC);
  ASSERT_FALSE(refused.result.ok());
  EXPECT_EQ(refused.result.error(), CommandError::auth(LOGIN_REFUSED_MESSAGE));
  EXPECT_EQ(auth_problem_accounts(f.app()), std::vector<std::string>{ID});
  EXPECT_EQ(f.events->count("auth-changed"), 1u);
  EXPECT_TRUE(f.app().online.load());

  // With the right password again, a new connection still waits out the pause...
  cache_password(f.app(), ID, "alicepw");
  f.clock->advance(AUTH_PAUSE_SECONDS - 1);
  EXPECT_EQ(noop(LANE_SYNC).result.error(), CommandError::auth(RECENT_REFUSAL_MESSAGE));
  // ...while the cached session of lane 2 keeps working.
  EXPECT_TRUE(noop(LANE_WRITE).result.ok());

  f.clock->advance(1);
  f.events->clear();
  EXPECT_TRUE(noop(LANE_SYNC).result.ok());
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
  EXPECT_EQ(f.events->count("auth-changed"), 1u);  // cleared
}

}  // namespace
}  // namespace ormel
