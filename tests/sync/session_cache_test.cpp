// The session cache without a server: online state, bookkeeping of failed connects, slots.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "accounts/passwords.h"
#include "store/database.h"
#include "sync/logins.h"
#include "sync/session_cache.h"
#include "state/app_state.h"
#include "support/scripted_server.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel {
namespace {

using test::AppStateFixture;

TEST(SetOnline, EventAndWakeOnlyOnAChange) {
  struct Step {
    bool value;
    std::vector<std::string> net;  // payloads emitted by this step
    bool wake;                      // wake after the step (cleared before it)
  };
  const std::vector<Step> steps = {
      {true, {}, false},  // starts true
      {false, {"false"}, false},
      {false, {}, false},
      {true, {"true"}, true},
      {true, {}, false},
  };
  AppStateFixture f;
  for (size_t i = 0; i < steps.size(); ++i) {
    f.app().wake = false;
    f.events->clear();
    set_online(f.app(), steps[i].value);
    EXPECT_EQ(f.events->payloads("net"), steps[i].net) << "step " << i;
    EXPECT_EQ(f.app().wake.load(), steps[i].wake) << "step " << i;
    EXPECT_EQ(f.app().online.load(), steps[i].value) << "step " << i;
    EXPECT_EQ(f.events->events().size(), steps[i].net.size()) << "only net, step " << i;
  }
}

TEST(SetOnline, OfManyThreadsChangingAtOnceOnlyOneTellsIt) {
  AppStateFixture f;
  for (bool value : {false, true, false}) {
    f.events->clear();
    std::vector<std::thread> threads;
    std::atomic<bool> go{false};
    for (int t = 0; t < 8; ++t)
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        set_online(f.app(), value);
      });
    go = true;
    for (auto& t : threads) t.join();
    EXPECT_EQ(f.events->payloads("net"), std::vector<std::string>{value ? "true" : "false"});
  }
}

TEST(EmitMailChanged, ObjectWithAccountThenFolder) {
  AppStateFixture f;
  emit_mail_changed(f.app(), "Anna@example.test", "u:Arkiv/\"2023\"");
  EXPECT_EQ(f.events->events(),
            (std::vector<test::RecordedEvent>{
                {"mail-changed", R"({"account":"Anna@example.test","folder":"u:Arkiv/\"2023\""})"}}));
}

// Connect failures before any server is reached, and their bookkeeping.
class AcquireWithoutServer : public ::testing::Test {
 protected:
  const std::string id = "anna@example.test";
  AppStateFixture f;
  int work_calls = 0;

  Status exchange(uint8_t lane = LANE_SYNC) {
    return with_session(f.app(), id, lane, [&](ImapSession&) -> Status {
      ++work_calls;
      return {};
    });
  }
};

TEST_F(AcquireWithoutServer, RecentRefusalAnswersAtOnceAndChangesNothing) {
  // 127.0.0.1:9 would refuse, so an attempt to connect would show as "offline".
  f.add_account(test::imap_account(id, "127.0.0.1", 9), "pw");
  set_auth_problem(f.app(), id);
  f.clock->advance(AUTH_PAUSE_SECONDS - 1);
  f.events->clear();
  Status r = exchange();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::auth(RECENT_REFUSAL_MESSAGE));
  EXPECT_EQ(RECENT_REFUSAL_MESSAGE,
            std::string("Ormel kan inte logga in på kontot. Lösenordet har troligen ändrats."));
  EXPECT_TRUE(f.events->events().empty());
  EXPECT_TRUE(f.app().online.load());
  EXPECT_EQ(work_calls, 0);
}

TEST_F(AcquireWithoutServer, GoneAccountAndMissingPassword) {
  Status gone = exchange();
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), CommandError::other("Kontot finns inte längre."));
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());

  f.add_account(test::imap_account(id, "127.0.0.1", 9));  // no password stored
  Status missing = exchange();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), CommandError::auth(PASSWORD_MISSING_MESSAGE));
  EXPECT_EQ(auth_problem_accounts(f.app()), std::vector<std::string>{id});
  EXPECT_EQ(f.events->count("auth-changed"), 1u);

  // An unreachable credential store is not a login problem.
  AppStateFixture g;
  g.add_account(test::imap_account(id, "127.0.0.1", 9), "pw");
  g.credentials->unavailable = true;
  Status r = with_session(g.app(), id, LANE_WRITE, [](ImapSession&) -> Status { return {}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
  EXPECT_TRUE(auth_problem_accounts(g.app()).empty());
  EXPECT_EQ(work_calls, 0);
}

TEST_F(AcquireWithoutServer, UnreachableServerGoesOfflineOnceWithoutRetrying) {
  ORMEL_REQUIRE_TEST_NETNS();  // nothing listens on port 9 of the private loopback
  f.add_account(test::imap_account(id, "127.0.0.1", 9), "pw");
  for (int i = 0; i < 3; ++i) {
    Status r = exchange(static_cast<uint8_t>(i));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  }
  EXPECT_EQ(f.events->payloads("net"), std::vector<std::string>{"false"});
  EXPECT_FALSE(f.app().online.load());
  EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
  EXPECT_EQ(work_calls, 0);
}

// An account that logged in often lately: work that can wait gets no new session (no contact:
// the port would refuse, which shows as "offline"), and is not told the server is out of
// reach; the user's own work still may (and meets the refusing port).
TEST_F(AcquireWithoutServer, LoginsSpentLatelyHoldBackgroundSessionsButNotTheUsers) {
  ORMEL_REQUIRE_TEST_NETNS();  // nothing listens on port 9 of the private loopback
  f.add_account(test::imap_account(id, "127.0.0.1", 9), "pw");
  // The background's share, spent at its pace, the last a minute ago.
  for (size_t i = 0; i < MAX_WRITE_LOGINS; ++i) {
    note_login(f.app(), id);
    f.clock->advance(10);
  }
  f.clock->advance(PACE_SECONDS);
  for (uint8_t lane : {LANE_SYNC, LANE_WRITE, LANE_OUTBOX}) {
    Status r = exchange(lane);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CommandError::busy(LOGINS_PAUSED_MESSAGE));
    EXPECT_TRUE(asks_to_wait(r.error()));
  }
  EXPECT_TRUE(f.events->events().empty());
  Status user = exchange(LANE_INTERACTIVE);
  ASSERT_FALSE(user.ok());
  EXPECT_EQ(user.error(), CommandError::offline(NO_CONNECTION_MESSAGE));
  EXPECT_EQ(work_calls, 0);
  // Connections that never reached a login are not counted.
  EXPECT_EQ(recent_logins(f.app(), id), MAX_WRITE_LOGINS);
}

// Each kind of work has its share of a minute's logins: the sync stops first, the writes the
// user asked for next, the user's own work last; a minute on, each has room again.
TEST(LoginBudget, EachKindOfWorkHasItsShareOfAMinute) {
  const std::string id = "anna@example.test";
  AppStateFixture f;
  auto room = [&] {
    return std::vector<bool>{may_log_in(f.app(), id, LoginShare::Sync, LoginUse::Session),
                             may_log_in(f.app(), id, LoginShare::Write, LoginUse::Session),
                             may_log_in(f.app(), id, LoginShare::User, LoginUse::Session)};
  };
  for (size_t i = 0; i < MAX_SYNC_LOGINS_PER_MINUTE; ++i) note_login(f.app(), id);
  EXPECT_EQ(room(), (std::vector<bool>{false, true, true}));
  while (logins_this_minute(f.app(), id) < MAX_WRITE_LOGINS_PER_MINUTE) note_login(f.app(), id);
  EXPECT_EQ(room(), (std::vector<bool>{false, false, true}));
  while (logins_this_minute(f.app(), id) < MAX_LOGINS_PER_MINUTE) note_login(f.app(), id);
  EXPECT_EQ(room(), (std::vector<bool>{false, false, false}));
  f.clock->advance(PACE_SECONDS);
  EXPECT_EQ(room(), (std::vector<bool>{true, true, true}));

  // The sync, logging in whenever it may for ten minutes, keeps to its pace and leaves the
  // others their share of the window.
  f.clock->advance(LOGIN_WINDOW_SECONDS);
  size_t most_in_a_minute = 0;
  for (int second = 0; second < LOGIN_WINDOW_SECONDS; ++second) {
    if (second > 0) f.clock->advance(1);
    while (may_log_in(f.app(), id, LoginShare::Sync, LoginUse::Session)) note_login(f.app(), id);
    most_in_a_minute = std::max(most_in_a_minute, logins_this_minute(f.app(), id));
  }
  EXPECT_EQ(most_in_a_minute, MAX_SYNC_LOGINS_PER_MINUTE);
  EXPECT_EQ(recent_logins(f.app(), id), MAX_BACKGROUND_LOGINS);
  EXPECT_EQ(room(), (std::vector<bool>{false, true, true}));
}

// The logins are counted from the store, so a new start goes on counting them; a login noted
// at a time the clock has since been put back from counts as now, never longer than the
// window; the window's end frees the room.
TEST(LoginBudget, ANewStartGoesOnCountingAndAClockPutBackHoldsNoLoginLonger) {
  const std::string id = "anna@example.test";
  AppStateFixture f;
  for (size_t i = 0; i < MAX_LOGINS_PER_WINDOW; ++i) note_login(f.app(), id);
  EXPECT_FALSE(may_log_in(f.app(), id, LoginShare::User, LoginUse::Session));
  f.clock->advance(LOGIN_WINDOW_SECONDS - 1);
  EXPECT_FALSE(may_log_in(f.app(), id, LoginShare::Sync, LoginUse::Probe));

  auto next_start = [&] {
    auto db = Database::open((f.dir.path() / "ormel.db").string());
    if (!db.ok()) throw std::runtime_error(db.error().message);
    auto state = std::make_shared<AppState>(std::move(db).value());
    state->clock = f.clock;
    return state;
  };
  auto second = next_start();
  EXPECT_EQ(recent_logins(*second, id), MAX_LOGINS_PER_WINDOW);
  EXPECT_FALSE(may_log_in(*second, id, LoginShare::User, LoginUse::Session));
  EXPECT_EQ(recent_logins(*second, "other@example.test"), 0u);
  f.clock->advance(1);
  EXPECT_EQ(recent_logins(*second, id), 0u);
  EXPECT_TRUE(may_log_in(*second, id, LoginShare::Sync, LoginUse::Probe));

  for (size_t i = 0; i < MAX_LOGINS_TO_PROBE; ++i) note_login(*second, id);
  f.clock->advance(-24 * 60 * 60);
  EXPECT_EQ(recent_logins(*second, id), MAX_LOGINS_TO_PROBE);
  f.clock->advance(LOGIN_WINDOW_SECONDS);
  EXPECT_EQ(recent_logins(*second, id), 0u);
  // A start after the clock was put back keeps those rows no longer either.
  note_login(*second, id);
  EXPECT_EQ(recent_logins(*next_start(), id), 1u);
}

// The user changes the password or the servers (or removes the account) while a login with
// the old data is under way; the change clears any refusal once its own data are stored. A
// refusal of the old data that comes in after that must not stand against the new data.
TEST(RefusedLogin, RefusalOfDataChangedDuringTheLoginDoesNotStand) {
  const std::string id = "anna@example.test";
  struct Case {
    const char* what;
    std::function<void(AppState&)> change;  // the change's steps, up to its clear
  };
  const std::vector<Case> cases = {
      {"password changed",
       [&](AppState& s) {
         EXPECT_TRUE(store_password(s, id, "nytt").ok());
         cache_password(s, id, "nytt");
       }},
      {"servers changed",
       [&](AppState& s) {
         std::unique_lock lock(s.accounts_mutex);
         for (auto& a : s.accounts)
           if (a.id == id) a.imap_port = 1993;
       }},
      {"account removed",
       [&](AppState& s) {
         std::unique_lock lock(s.accounts_mutex);
         std::erase_if(s.accounts, [&](const Account& a) { return a.id == id; });
       }},
  };
  test::TrustTestCa trust;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::ScriptedServer server(R"(
      TLS
      S: * OK ready
      C: A1 LOGIN "alice" "gammalt"
      HOLD
      S: A1 NO [AUTHENTICATIONFAILED] Authentication failed.
    )");
    AppStateFixture f;
    f.add_account(test::imap_account(id, "localhost", server.port(), "alice"), "gammalt");
    Status result;
    std::thread login([&] {
      result = with_session(f.app(), id, LANE_SYNC, [](ImapSession&) -> Status { return {}; });
    });
    const bool held = server.wait_held();
    if (held) {
      c.change(f.app());
      forget_sessions(f.app(), id);
      clear_auth_problem(f.app(), id);
    }
    server.release();
    login.join();
    ASSERT_TRUE(held);
    EXPECT_TRUE(server.completed());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind, ErrorKind::Auth);
    EXPECT_TRUE(auth_problem_accounts(f.app()).empty());
    EXPECT_FALSE(has_recent_auth_problem(f.app(), id));
  }

  // Nothing changed: the refusal stands.
  test::ScriptedServer server(R"(
    TLS
    S: * OK ready
    C: A1 LOGIN "alice" "gammalt"
    S: A1 NO [AUTHENTICATIONFAILED] Authentication failed.
  )");
  AppStateFixture f;
  f.add_account(test::imap_account(id, "localhost", server.port(), "alice"), "gammalt");
  Status r = with_session(f.app(), id, LANE_SYNC, [](ImapSession&) -> Status { return {}; });
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Auth);
  EXPECT_EQ(auth_problem_accounts(f.app()), std::vector<std::string>{id});
  EXPECT_TRUE(server.completed());
}

TEST(SessionSlots, OnePerAccountAndLaneForgetRemovesEveryLaneOfOneAccount) {
  AppStateFixture f;
  auto slot_of = [&](const std::string& account, uint8_t lane) {
    // A failed acquire still leaves the (empty) slot in the map.
    (void)acquire_session(f.app(), account, lane);
    std::lock_guard lock(f.app().sessions.map_mutex);
    return f.app().sessions.slots.at(SessionKey{account, lane});
  };
  auto a0 = slot_of("a", LANE_INTERACTIVE);
  auto a1 = slot_of("a", LANE_SYNC);
  auto a2 = slot_of("a", LANE_WRITE);
  auto b1 = slot_of("b", LANE_SYNC);
  EXPECT_NE(a0, a1);
  EXPECT_NE(a1, a2);
  EXPECT_NE(a1, b1);
  EXPECT_EQ(slot_of("a", LANE_SYNC), a1);

  forget_sessions(f.app(), "a");
  {
    std::lock_guard lock(f.app().sessions.map_mutex);
    EXPECT_EQ(f.app().sessions.slots.size(), 1u);
    EXPECT_TRUE(f.app().sessions.slots.contains(SessionKey{"b", LANE_SYNC}));
  }
  EXPECT_NE(slot_of("a", LANE_SYNC), a1);  // a fresh slot next time
}

// The sync loop lets go of its lane between steps and asks for it again at once: a command
// that waited meanwhile goes first, each time, rather than after the loop's whole visit.
TEST(SessionSlots, AWaitingUserOfALaneGoesBeforeItsHolderAsksAgain) {
  AppStateFixture f;
  std::mutex order_mutex;
  std::vector<std::string> order;
  auto took = [&](const std::string& who) {
    std::lock_guard lock(order_mutex);
    order.push_back(who);
  };
  for (int step = 0; step < 3; ++step) {
    std::optional<SessionLease> loop(lease_slot(f.app(), "a", LANE_SYNC));
    std::thread command([&] {
      SessionLease lease = lease_slot(f.app(), "a", LANE_SYNC);
      took("command");
    });
    while (loop->slot().lane.waiting() == 0) std::this_thread::yield();
    loop.reset();
    loop.emplace(lease_slot(f.app(), "a", LANE_SYNC));
    took("loop");
    loop.reset();
    command.join();
  }
  EXPECT_EQ(order, (std::vector<std::string>{"command", "loop", "command", "loop", "command",
                                             "loop"}));
}

}  // namespace
}  // namespace ormel
