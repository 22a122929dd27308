/*
 * Tests the password cache in front of the credential store and the record of refused logins.
 * Passwords are read from the store once and then served from state->passwords, and a read under
 * way must not overwrite a newer cached value. Refused logins are kept as times in refused_logins,
 * count as recent for half an hour, and are announced as the full id list in "auth-changed"
 * events. Clearing one requeues that account's outbox rows that failed on the password. The test
 * stores and sinks wrap MemoryCredentialStore or record events, and some hold a call to force a
 * thread interleaving.
 */
#include "accounts/passwords.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "store/probe/probe.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

using Events = std::vector<test::RecordedEvent>;

// Counts the reads that reach the store.
class CountingStore final : public CredentialStore {
 public:
  // Only reads are counted; writes and removals pass straight to the wrapped store. The counter is
  // atomic so that reads from other threads can add to it.
  WriteResult store(const std::string& s, const std::string& a, const std::string& p) override {
    return inner.store(s, a, p);
  }
  ReadResult read(const std::string& s, const std::string& a) override {
    ++reads;
    return inner.read(s, a);
  }
  WriteResult remove(const std::string& s, const std::string& a) override {
    return inner.remove(s, a);
  }
  MemoryCredentialStore inner;
  std::atomic<int> reads{0};
};

// The error when neither the cache nor the store has a password; it is of auth kind, not other.
const CommandError MISSING = CommandError::auth(
    "Lösenordet för kontot saknas. Be din hjälpare lägga till kontot igen under Inställningar.");

TEST(Passwords, StoredPasswordIsReadOnceThenCached) {
  test::AppStateFixture f;
  auto counting = std::make_shared<CountingStore>();
  f.state->credentials = counting;
  // store_password writes only to the store. The first get fills the cache and the second is
  // answered from it, so the store sees one read.
  ASSERT_TRUE(store_password(*f.state, "a@b.se", "hemligt").ok());
  EXPECT_TRUE(f.state->passwords.empty());  // storing does not fill the cache

  for (int i = 0; i < 2; ++i) {
    auto pw = get_password(*f.state, "a@b.se");
    ASSERT_TRUE(pw.ok());
    EXPECT_EQ(*pw, "hemligt");
  }
  EXPECT_EQ(counting->reads, 1);
  EXPECT_EQ(f.state->passwords.at("a@b.se"), "hemligt");

  // Deleted behind the program's back: the cache still answers.
  ASSERT_TRUE(delete_password(*f.state, "a@b.se").ok());
  EXPECT_EQ(*get_password(*f.state, "a@b.se"), "hemligt");
  // After a restart (empty cache) the password is missing.
  f.state->passwords.clear();
  auto gone = get_password(*f.state, "a@b.se");
  ASSERT_FALSE(gone.ok());
  EXPECT_EQ(gone.error(), MISSING);
  // The store is asked by exact id.
  ASSERT_TRUE(store_password(*f.state, "A@b.se", "x").ok());
  EXPECT_EQ(get_password(*f.state, "a@b.se").error(), MISSING);
}

// A later cache_password replaces the earlier value, and a later store_password overwrites the
// stored one.
TEST(Passwords, CacheReplacesAndStoreOverwrites) {
  test::AppStateFixture f;
  cache_password(*f.state, "a", "one");
  cache_password(*f.state, "a", "two");
  EXPECT_EQ(*get_password(*f.state, "a"), "two");
  ASSERT_TRUE(store_password(*f.state, "b", "old").ok());
  ASSERT_TRUE(store_password(*f.state, "b", "new").ok());
  EXPECT_EQ(*get_password(*f.state, "b"), "new");
}

// Holds every read at a gate after it has looked, until the test opens the gate.
class GatedStore final : public CredentialStore {
 public:
  WriteResult store(const std::string& s, const std::string& a, const std::string& p) override {
    return inner.store(s, a, p);
  }
  // The value is looked up before the gate, so what comes back is whatever the store held when the
  // read began, even if it changed while the read was held.
  ReadResult read(const std::string& s, const std::string& a) override {
    ReadResult found = inner.read(s, a);
    std::unique_lock lock(mu_);
    reading_ = true;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    return found;
  }
  WriteResult remove(const std::string& s, const std::string& a) override {
    return inner.remove(s, a);
  }
  void wait_until_reading() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  MemoryCredentialStore inner;

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool reading_ = false;
  bool open_ = false;
};

// A connect reads the password while the user changes it: the changed one (stored, then
// cached) must not be overwritten by the older value the read found.
TEST(Passwords, AReadUnderWayDoesNotUndoAChangedPassword) {
  // The reader finds "gammalt" and is held while the new password is stored and cached. Once
  // released, get_password must return "nytt" and leave it in the cache, so a value cached during
  // the read wins over the older one the read found.
  test::AppStateFixture f;
  auto gated = std::make_shared<GatedStore>();
  f.state->credentials = gated;
  EXPECT_TRUE(store_password(*f.state, "a@b.se", "gammalt").ok());

  std::optional<Result<std::string>> read_back;
  std::thread reader([&] { read_back = get_password(*f.state, "a@b.se"); });
  gated->wait_until_reading();
  EXPECT_TRUE(store_password(*f.state, "a@b.se", "nytt").ok());
  cache_password(*f.state, "a@b.se", "nytt");
  gated->open();
  reader.join();

  ASSERT_TRUE(read_back && read_back->ok());
  EXPECT_EQ(**read_back, "nytt");
  EXPECT_EQ(f.state->passwords.at("a@b.se"), "nytt");
  EXPECT_EQ(*get_password(*f.state, "a@b.se"), "nytt");
}

// With the store unavailable, get, store and delete all give an "other" error naming the store's
// failure, distinct from MISSING, and nothing is cached.
TEST(Passwords, UnreachableStoreIsNotAMissingPassword) {
  test::AppStateFixture f;
  f.credentials->unavailable = true;
  const CommandError broken = CommandError::other("Lösenordslagringen fungerar inte (store unavailable).");
  auto pw = get_password(*f.state, "a");
  ASSERT_FALSE(pw.ok());
  EXPECT_EQ(pw.error(), broken);
  EXPECT_EQ(store_password(*f.state, "a", "x").error(), broken);
  EXPECT_EQ(delete_password(*f.state, "a").error(), broken);
  EXPECT_TRUE(f.state->passwords.empty());
}

// A time in the future must count as recent, not wrap to a huge unsigned age. The pause ends at
// exactly 1800 s, and time 0 lies far in the past.
TEST(RefusedLogins, PauseIsHalfAnHourInSignedArithmetic) {
  test::AppStateFixture f;
  const int64_t now = 1'700'000'000;
  struct Case {
    const char* what;
    uint64_t recorded;
    bool recent;
  };
  const Case cases[] = {
      {"just now", now, true},
      {"1799 s ago", now - 1799, true},
      {"1800 s ago", now - 1800, false},
      {"two hours ago", now - 7200, false},
      {"time 0 after retry", 0, false},
      {"in the future", now + 100, true},
  };
  f.clock->set(now);
  for (const auto& c : cases) {
    f.state->refused_logins["a"] = c.recorded;
    EXPECT_EQ(has_recent_auth_problem(*f.state, "a"), c.recent) << c.what;
  }
  // An id with no entry has no recent problem.
  EXPECT_FALSE(has_recent_auth_problem(*f.state, "unknown"));
}

// Only the first set_auth_problem for an id emits "auth-changed" with the whole id list as JSON. A
// repeat just moves the recorded time, which restarts the pause.
TEST(RefusedLogins, OnlyANewEntryIsAnnounced) {
  test::AppStateFixture f;
  f.clock->set(1000);
  set_auth_problem(*f.state, "a@b.se");
  EXPECT_EQ(f.events->take(), (Events{{"auth-changed", R"(["a@b.se"])"}}));
  EXPECT_EQ(f.state->refused_logins.at("a@b.se"), 1000u);
  EXPECT_TRUE(has_recent_auth_problem(*f.state, "a@b.se"));

  f.clock->advance(1800);
  EXPECT_FALSE(has_recent_auth_problem(*f.state, "a@b.se"));
  set_auth_problem(*f.state, "a@b.se");  // again: time moves, no event
  EXPECT_TRUE(f.events->take().empty());
  EXPECT_EQ(f.state->refused_logins.at("a@b.se"), 2800u);
  EXPECT_TRUE(has_recent_auth_problem(*f.state, "a@b.se"));

  set_auth_problem(*f.state, "c@d.se");
  auto events = f.events->take();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].name, "auth-changed");
  // The payload lists every recorded id in no fixed order, so it is sorted before comparing.
  auto ids = Json::parse(events[0].payload).get<std::vector<std::string>>();
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"a@b.se", "c@d.se"}));

  // Old entries, and entries whose pause was lifted, are still listed.
  f.clock->advance(7200);
  // auth_problems lists every entry whatever its age, including one set to 0.
  f.state->refused_logins["c@d.se"] = 0;
  auto listed = auth_problems(*f.state).get<std::vector<std::string>>();
  std::sort(listed.begin(), listed.end());
  EXPECT_EQ(listed, (std::vector<std::string>{"a@b.se", "c@d.se"}));
}

// Records events; the first "auth-changed" is held inside emit until another thread says it
// is done, or, when that thread cannot get on meanwhile, until `hold` has passed.
class HoldingFirstAnnouncement final : public EventSink {
 public:
  explicit HoldingFirstAnnouncement(std::chrono::milliseconds hold) : hold_(hold) {}

  // Waits while holding the lock; wait_for releases it during the wait so other_done can get in.
  // Only "auth-changed" payloads are kept, in arrival order.
  void emit(const std::string& name, const std::string& payload) override {
    std::unique_lock lock(mu_);
    if (name == "auth-changed" && !held_) {
      // Set before waiting, so wait_until_held can return and later announcements are not held.
      held_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, hold_, [&] { return other_done_; });
    }
    if (name == "auth-changed") announced_.push_back(payload);
  }
  void wait_until_held() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return held_; });
  }
  void other_done() {
    std::lock_guard lock(mu_);
    other_done_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> announced() {
    std::lock_guard lock(mu_);
    return announced_;
  }

 private:
  const std::chrono::milliseconds hold_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
  bool other_done_ = false;
  std::vector<std::string> announced_;
};

// A refusal being announced while a login on another thread clears it: the window hears the
// cleared list last, and a retry later has a banner to take away.
TEST(RefusedLogins, TheLastAnnouncementIsTheListAsItStands) {
  test::AppStateFixture f;
  // The clear cannot overtake the held announcement: the hold ends by its time (what it
  // waits out is a clear that would get through).
  auto sink = std::make_shared<HoldingFirstAnnouncement>(std::chrono::milliseconds(1500));
  f.state->events = sink;
  std::thread refusal([&] { set_auth_problem(*f.state, "a@b.se"); });
  sink->wait_until_held();
  std::thread login([&] {
    clear_auth_problem(*f.state, "a@b.se");
    sink->other_done();
  });
  refusal.join();
  login.join();
  EXPECT_EQ(auth_problems(*f.state).dump(), "[]");
  EXPECT_EQ(sink->announced(), (std::vector<std::string>{R"(["a@b.se"])", "[]"}));
}

class ClearAuthProblem : public ::testing::Test {
 protected:
  void SetUp() override {
    // The prepared database already has the outbox table.
    add_row("a@b.se", "password", "Inloggningen misslyckades.");
    add_row("a@b.se", "error", "Något annat.");
    add_row("a@b.se", "waiting", "Ingen kontakt.");
    add_row("A@b.se", "password", "Inloggningen misslyckades.");
    add_row("c@d.se", "password", "Inloggningen misslyckades.");
  }

  void add_row(const std::string& account, const std::string& status, const std::string& error) {
    // Each row has a single NUL byte as raw and send_after NEVER, so a requeued row stands out by
    // its send_after of 0.
    probe::insert_outbox_row(f.state->db, {.account = account,
                                           .raw = std::string(1, '\0'),
                                           .env_from = account,
                                           .env_to = "[]",
                                           .compose_json = "{}",
                                           .send_after = NEVER,
                                           .status = status,
                                           .error = error});
  }

  // Every row as "account|status|error|send_after", in id order.
  std::vector<std::string> rows() {
    std::vector<std::string> out;
    for (const auto& r : probe::outbox_rows(f.state->db))
      out.push_back(r.account + "|" + r.status + "|" + r.error + "|" +
                    std::to_string(r.send_after));
    return out;
  }

  test::AppStateFixture f;
};

TEST_F(ClearAuthProblem, RequeuesOnlyThatAccountsPasswordRows) {
  const std::string never = std::to_string(NEVER);
  f.state->refused_logins["a@b.se"] = 5;
  f.state->refused_logins["c@d.se"] = 6;
  EXPECT_TRUE(clear_auth_problem(*f.state, "a@b.se"));
  EXPECT_EQ(rows(), (std::vector<std::string>{
                        "a@b.se|queued||0",
                        "a@b.se|error|Något annat.|" + never,
                        "a@b.se|waiting|Ingen kontakt.|" + never,
                        "A@b.se|password|Inloggningen misslyckades.|" + never,
                        "c@d.se|password|Inloggningen misslyckades.|" + never,
                    }));
  EXPECT_EQ(f.events->take(), (Events{{"auth-changed", R"(["c@d.se"])"}, {"outbox", "null"}}));
  EXPECT_TRUE(f.state->wake.load());
  EXPECT_EQ(f.state->refused_logins.count("a@b.se"), 0u);
}

// With no entry, the call returns false and touches nothing: no rows, no events, no wake.
TEST_F(ClearAuthProblem, NotRecordedDoesNothing) {
  const auto before = rows();
  EXPECT_FALSE(clear_auth_problem(*f.state, "a@b.se"));
  EXPECT_EQ(rows(), before);
  EXPECT_TRUE(f.events->take().empty());
  EXPECT_FALSE(f.state->wake.load());
}

TEST_F(ClearAuthProblem, FailedUpdateStillClears) {
  // Without the outbox table the requeue fails, yet the entry is still removed, both events are
  // sent, the wake flag is set and the call returns true.
  probe::drop_table(f.state->db, "outbox");
  f.state->refused_logins["a@b.se"] = 5;
  EXPECT_TRUE(clear_auth_problem(*f.state, "a@b.se"));
  EXPECT_EQ(f.events->take(), (Events{{"auth-changed", "[]"}, {"outbox", "null"}}));
  EXPECT_TRUE(f.state->wake.load());
}

}  // namespace
}  // namespace ormel
