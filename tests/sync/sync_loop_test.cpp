// The sync loop's rounds with recording steps and a clock that only counts: the order of
// visits, the first sync and its retry, the every-4th and every-20th-round steps, the wait,
// wake and quitting.
#include "sync/sync_loop.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "store/user_folders.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

using Calls = std::vector<std::string>;

// A clock whose sleeps only count. Each run of sleeps between two steps of a round is one
// wait; `on_sleep` may set flags while the loop waits.
class CountingClock final : public Clock {
 public:
  int64_t now() const override { return 1'700'000'000 + slept_ms / 1000; }
  void sleep_ms(int64_t ms) override {
    slept_ms += ms;
    if (!in_wait) {
      waits.push_back(0);
      in_wait = true;
    }
    waits.back() += ms;
    if (on_sleep) on_sleep();
  }
  int64_t slept_ms = 0;
  bool in_wait = false;
  std::vector<int64_t> waits;  // milliseconds of each wait, in order
  std::function<void()> on_sleep;
};

class SyncLoop : public ::testing::Test {
 protected:
  SyncLoop() {
    clock = std::make_shared<CountingClock>();
    f.state->clock = clock;
  }

  void add(const std::string& id) { f.add_account(test::imap_account(id, "localhost", 993)); }
  void remove(const std::string& id) {
    std::unique_lock lock(f.app().accounts_mutex);
    std::erase_if(f.app().accounts, [&](const Account& a) { return a.id == id; });
  }
  void set_active(const std::string& account, const std::string& folder) {
    std::lock_guard lock(f.app().active_mutex);
    f.app().active = {account, folder};
  }

  // Starts a round when a step follows a wait (or is the first of all).
  void step_taken() {
    if (round == 0 || clock->in_wait) {
      ++round;
      clock->in_wait = false;
    }
  }
  std::string tag(const std::string& what) { return std::to_string(round) + " " + what; }

  SyncLoopSteps steps() {
    SyncLoopSteps s;
    s.sync_folder = [this](AppState&, const std::string& a, const std::string& folder) -> Result<bool> {
      step_taken();
      calls.push_back(tag("sync " + a + " " + folder));
      if (fail && fail(round, a, folder)) return CommandError::offline("x");
      return changed && changed(round, a, folder);
    };
    s.prefetch_bodies = [this](AppState&, const std::string& a, const std::string& folder) {
      step_taken();
      calls.push_back(tag("prefetch " + a + " " + folder));
    };
    s.discover = [this](AppState&, const std::string& a) {
      step_taken();
      calls.push_back(tag("discover " + a));
    };
    return s;
  }

  // Runs rounds until the wait of round `last` (quitting is set during it).
  void run(int last) {
    clock->on_sleep = [this, last] {
      if (round >= last) f.app().quitting = true;
      if (on_wait) on_wait(round);
    };
    run_sync_loop_with(f.state, steps());
  }

  Calls of_round(int r) const {
    Calls out;
    const std::string prefix = std::to_string(r) + " ";
    for (const std::string& c : calls)
      if (c.rfind(prefix, 0) == 0) out.push_back(c.substr(prefix.size()));
    return out;
  }

  test::AppStateFixture f;
  std::shared_ptr<CountingClock> clock;
  int round = 0;
  Calls calls;
  std::function<bool(int, const std::string&, const std::string&)> fail;
  std::function<bool(int, const std::string&, const std::string&)> changed;
  std::function<void(int)> on_wait;
};

Calls first_sync(const std::string& a) {
  return {"sync " + a + " inbox", "prefetch " + a + " inbox", "sync " + a + " sent",
          "sync " + a + " drafts", "sync " + a + " trash",  "sync " + a + " spam"};
}

Calls concat(std::initializer_list<Calls> parts) {
  Calls out;
  for (const Calls& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(SyncLoop, ActiveAccountFirstThenListOrder) {
  struct Case {
    std::string active_account;
    std::string active_folder;
    Calls round1;
    Calls round2;
  };
  const Calls regular_a = {"sync a inbox", "prefetch a inbox"};
  const Calls regular_b = {"sync b inbox", "prefetch b inbox"};
  const Calls regular_c = {"sync c inbox", "prefetch c inbox"};
  const std::vector<Case> cases = {
      {"", "inbox", concat({first_sync("a"), first_sync("b"), first_sync("c")}),
       concat({regular_a, regular_b, regular_c})},
      {"b", "inbox", concat({first_sync("b"), first_sync("a"), first_sync("c")}),
       concat({regular_b, regular_a, regular_c})},  // the inbox once, not twice
      {"c", "sent", concat({first_sync("c"), first_sync("a"), first_sync("b")}),
       concat({regular_c, {"sync c sent", "prefetch c sent"}, regular_a, regular_b})},
      {"nobody", "sent", concat({first_sync("a"), first_sync("b"), first_sync("c")}),
       concat({regular_a, regular_b, regular_c})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("active " + c.active_account + " " + c.active_folder);
    calls.clear();
    round = 0;
    clock->in_wait = false;
    f.app().quitting = false;
    {
      std::unique_lock lock(f.app().accounts_mutex);
      f.app().accounts.clear();
    }
    add("a");
    add("b");
    add("c");
    set_active(c.active_account, c.active_folder);
    run(2);
    EXPECT_EQ(of_round(1), c.round1);
    EXPECT_EQ(of_round(2), c.round2);
    EXPECT_EQ(round, 2);
  }
}

TEST_F(SyncLoop, UserFoldersEveryFourthRoundDiscoveryEveryTwentieth) {
  add("a");
  add("b");
  ASSERT_TRUE(f.with_db([](Database& db) {
                 return insert_user_folder(db, "a", {"u:Work", "Work"});
               }).ok());
  fail = [](int, const std::string& a, const std::string& folder) {
    return a == "b" && folder == "inbox";  // b never finishes its first sync
  };
  run(20);
  EXPECT_EQ(of_round(1), concat({first_sync("a"), {"sync a u:Work"}, {"sync b inbox"}}));
  for (int r = 2; r <= 20; ++r) {
    SCOPED_TRACE("round " + std::to_string(r));
    Calls expected = {"sync a inbox", "prefetch a inbox"};
    if (r % 20 == 0) expected.push_back("discover a");
    if (r % 4 == 0) expected.push_back("sync a u:Work");
    expected.push_back("sync b inbox");  // b: its first sync again, never a later step
    EXPECT_EQ(of_round(r), expected);
  }
}

TEST_F(SyncLoop, ActiveUserFolderInRoundEightIsSyncedTwice) {
  add("a");
  ASSERT_TRUE(f.with_db([](Database& db) {
                 return insert_user_folder(db, "a", {"u:Work", "Work"});
               }).ok());
  set_active("a", "u:Work");
  run(8);
  EXPECT_EQ(of_round(8), (Calls{"sync a inbox", "prefetch a inbox", "sync a u:Work",
                                "prefetch a u:Work", "sync a u:Work"}));
  EXPECT_EQ(of_round(7), (Calls{"sync a inbox", "prefetch a inbox", "sync a u:Work",
                                "prefetch a u:Work"}));
}

TEST_F(SyncLoop, AFailedFirstSyncStartsOverWithTheInboxAndAnnouncesWhatChanged) {
  add("a");
  fail = [](int r, const std::string&, const std::string& folder) {
    return r == 1 && folder == "trash";
  };
  changed = [](int r, const std::string&, const std::string& folder) {
    return r == 1 && (folder == "inbox" || folder == "sent");
  };
  run(3);
  EXPECT_EQ(of_round(1), (Calls{"sync a inbox", "prefetch a inbox", "sync a sent", "sync a drafts",
                                "sync a trash"}));
  EXPECT_EQ(of_round(2), first_sync("a"));
  EXPECT_EQ(of_round(3), (Calls{"sync a inbox", "prefetch a inbox"}));
  EXPECT_EQ(f.events->payloads("mail-changed"),
            (std::vector<std::string>{R"({"account":"a","folder":"inbox"})",
                                      R"({"account":"a","folder":"sent"})"}));
}

TEST_F(SyncLoop, FailuresOfARegularVisitSkipOnlyWhatDependsOnThem) {
  add("a");
  set_active("a", "drafts");
  fail = [](int r, const std::string&, const std::string& folder) {
    return r == 2 && (folder == "inbox" || folder == "drafts");
  };
  run(2);
  // No inbox prefetch after a failed inbox; the active folder is prefetched all the same.
  EXPECT_EQ(of_round(2), (Calls{"sync a inbox", "sync a drafts", "prefetch a drafts"}));
}

TEST_F(SyncLoop, AnAccountBackAfterARoundWithoutItGetsANewFirstSync) {
  add("a");
  // Whole waits of 60 steps: the first removes the account, the second (after a round
  // without it) brings it back, the third ends the loop.
  int sleeps = 0;
  clock->on_sleep = [&] {
    ++sleeps;
    if (sleeps == 1) remove("a");
    if (sleeps == 61) add("a");
    if (sleeps == 121) f.app().quitting = true;
  };
  run_sync_loop_with(f.state, steps());
  EXPECT_EQ(of_round(1), first_sync("a"));
  // The round without the account has no steps, so the next one counts as "2" here.
  EXPECT_EQ(of_round(2), first_sync("a"));
  EXPECT_EQ(round, 2);
}

TEST_F(SyncLoop, WaitsThirtySecondsOnlineFifteenOfflineAndWakeCutsItShort) {
  // No accounts: every round only waits. Quitting is set in the first step of the second
  // wait, so two whole waits run.
  struct Case {
    bool online;
    int steps_per_wait;
  };
  for (const Case& c : {Case{true, 60}, Case{false, 30}}) {
    SCOPED_TRACE(c.online ? "online" : "offline");
    clock->slept_ms = 0;
    f.app().quitting = false;
    f.app().online = c.online;
    int sleeps = 0;
    clock->on_sleep = [&] {
      if (++sleeps == c.steps_per_wait + 1) f.app().quitting = true;
    };
    run_sync_loop_with(f.state, steps());
    EXPECT_EQ(clock->slept_ms, 2 * c.steps_per_wait * 500);
    EXPECT_TRUE(calls.empty());
  }

  // wake during the first step of a wait ends it after that step.
  clock->slept_ms = 0;
  f.app().quitting = false;
  f.app().online = true;
  int sleeps = 0;
  clock->on_sleep = [&] {
    ++sleeps;
    if (sleeps == 1) f.app().wake = true;      // first wait: one step
    if (sleeps == 2) f.app().quitting = true;  // second wait runs out, then the loop ends
  };
  run_sync_loop_with(f.state, steps());
  EXPECT_EQ(clock->slept_ms, 500 + 30'000);
  EXPECT_FALSE(f.app().wake.load());
}

TEST_F(SyncLoop, AWakeDuringARoundEndsTheFollowingWaitAfterHalfASecond) {
  add("a");
  auto s = steps();
  auto sync = s.sync_folder;
  s.sync_folder = [&](AppState& st, const std::string& a, const std::string& folder) {
    if (round == 1 && folder == "spam") st.wake = true;  // like wake_sync from the page
    return sync(st, a, folder);
  };
  clock->on_sleep = [this] {
    if (round >= 2) f.app().quitting = true;
  };
  run_sync_loop_with(f.state, s);
  ASSERT_EQ(clock->waits.size(), 2u);
  EXPECT_EQ(clock->waits[0], 500);
  EXPECT_EQ(clock->waits[1], 30'000);
}

TEST_F(SyncLoop, QuittingIsSeenOnlyAtTheTopOfARound) {
  add("a");
  f.app().quitting = true;
  run_sync_loop_with(f.state, steps());
  EXPECT_TRUE(calls.empty());
  EXPECT_EQ(clock->slept_ms, 0);

  // Set during a wait: that wait still runs to its end.
  f.app().quitting = false;
  clock->on_sleep = [this] { f.app().quitting = true; };
  run_sync_loop_with(f.state, steps());
  EXPECT_EQ(of_round(1), first_sync("a"));
  EXPECT_EQ(clock->slept_ms, 30'000);
}

TEST_F(SyncLoop, UserFoldersStopAtTheFirstFailure) {
  add("a");
  f.with_db([](Database& db) {
    for (const FolderEntry& e : {FolderEntry{"u:A", "A"}, {"u:B", "B"}, {"u:C", "C"}})
      ASSERT_TRUE(insert_user_folder(db, "a", e).ok());
  });
  fail = [](int, const std::string&, const std::string& folder) { return folder == "u:B"; };
  changed = [](int, const std::string&, const std::string&) { return true; };
  EXPECT_FALSE(sync_user_folders(f.app(), "a", steps()));
  EXPECT_EQ(calls, (Calls{"1 sync a u:A", "1 sync a u:B"}));
  EXPECT_EQ(f.events->payloads("mail-changed"),
            std::vector<std::string>{R"({"account":"a","folder":"u:A"})"});
  calls.clear();
  EXPECT_TRUE(sync_user_folders(f.app(), "nobody", steps()));
  EXPECT_TRUE(calls.empty()) << "no own folders: nothing to do";
}

}  // namespace
}  // namespace ormel
