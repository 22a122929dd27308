// The outbox table's writes on a real database file: the count of "try again later" answers is
// of answers in a row, so every other outcome of a send starts it again.
#include "store/outbox.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>

#include "store/probe/probe.h"
#include "support/seeded_store.h"

namespace ormel {
namespace {

TEST(OutboxRows, CountOfTryLaterAnswersIsOfAnswersInARow) {
  struct Case {
    const char* what;
    const char* status_before;
    std::function<void(Database&, int64_t id)> write;
    int64_t deferrals_after;
  };
  const std::vector<Case> cases = {
      {"one more 4xx answer", "sending",
       [](Database& db, int64_t id) {
         ASSERT_TRUE(set_outbox_outcome(db, id, "waiting", "4xx", 60, 60, /*deferred=*/true).ok());
       },
       10},
      {"a 4xx answer to the end", "delivering",
       [](Database& db, int64_t id) {
         ASSERT_TRUE(set_outbox_outcome(db, id, "waiting", "4xx", 60, 60, /*deferred=*/true).ok());
       },
       10},
      {"offline", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_outcome(db, id, "waiting", "offline", 20, 20).ok()); },
       0},
      {"login refused", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_outcome(db, id, "password", "auth", NEVER, NEVER).ok()); },
       0},
      {"refused for good", "delivering",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_outcome(db, id, "error", "550", NEVER, NEVER).ok()); },
       0},
      {"a new password", "password",
       [](Database& db, int64_t) { ASSERT_TRUE(requeue_password_waits(db, "a@example.test").ok()); }, 0},
      {"retried by the user", "error",
       [](Database& db, int64_t id) { ASSERT_TRUE(requeue_outbox_row(db, id).value()); }, 0},
      {"sent again anyway by the user", "unsure",
       [](Database& db, int64_t id) { ASSERT_TRUE(requeue_outbox_row(db, id).value()); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreFixture f({"a@example.test"});
    const int64_t id = probe::insert_outbox_row(
        f.db(), {.account = "a@example.test", .raw = "x", .env_from = "a@example.test",
                 .env_to = "b@example.test", .status = c.status_before, .deferrals = 9});
    c.write(f.db(), id);
    auto row = probe::outbox_row(f.db(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->deferrals, c.deferrals_after);
  }
}

// What each writer of a row's status may move, on a real database file: a row whose message's
// end may be out ('delivering') or is in doubt is never queued, cancelled or put back by a
// pass, and an outcome is written only over a row being sent.
TEST(OutboxRows, EachStatusMovesOnlyWhereItsLifeLetsIt) {
  struct Case {
    const char* status;
    bool claimed, marked, outcome, requeued, cancelled, marked_sent;
  };
  const Case cases[] = {
      // status       claim  mark   outc.  requeue cancel sent
      {"queued",      true,  false, false, true,   true,  false},
      {"waiting",     true,  false, false, true,   true,  false},
      {"sending",     false, true,  true,  false,  false, false},
      {"delivering",  false, false, true,  false,  false, true},
      {"password",    false, false, false, true,   true,  false},
      {"error",       false, false, false, true,   true,  false},
      {"unsure",      false, false, false, true,   false, true},
      {"sent",        false, false, false, false,  false, false},
  };
  using Write = std::function<bool(Database&, int64_t)>;
  const std::vector<std::pair<const char*, Write>> writers = {
      {"claim",
       [](Database& db, int64_t id) {
         auto claimed = claim_outbox_row(db, id, 100);
         return claimed.ok() && claimed->has_value();
       }},
      {"mark", [](Database& db, int64_t id) { return mark_outbox_delivering(db, id).ok(); }},
      {"outcome",
       [](Database& db, int64_t id) { return set_outbox_outcome(db, id, "waiting", "x", 120, 20).value(); }},
      {"requeue", [](Database& db, int64_t id) { return requeue_outbox_row(db, id).value(); }},
      {"cancel", [](Database& db, int64_t id) { return delete_unless_sending(db, id).value(); }},
      {"sent", [](Database& db, int64_t id) { return mark_outbox_sent(db, id).value(); }},
  };
  for (const Case& c : cases) {
    const bool expected[] = {c.claimed, c.marked, c.outcome, c.requeued, c.cancelled, c.marked_sent};
    for (size_t w = 0; w < writers.size(); ++w) {
      SCOPED_TRACE(std::string(c.status) + " / " + writers[w].first);
      test::StoreFixture f({"a@example.test"});
      const int64_t id = probe::insert_outbox_row(
          f.db(), {.account = "a@example.test", .raw = "x", .env_from = "a@example.test",
                   .env_to = "b@example.test", .send_after = 50, .status = c.status});
      EXPECT_EQ(writers[w].second(f.db(), id), expected[w]);
      if (!expected[w]) {
        auto row = probe::outbox_row(f.db(), id);
        EXPECT_TRUE(row && row->status == c.status && row->send_after == 50);
      }
    }
  }
}

// A clock put back by any amount holds no row longer than the wait it was given: each writer of
// a time stores its wait, and a row whose time lies further ahead than that is due. Without a
// setback the row waits its time.
TEST(OutboxRows, ClockPutBackHoldsNoRowLongerThanItsWait) {
  constexpr int64_t T = 1'700'000'000;
  struct Case {
    const char* what;
    const char* status;  // before the write
    std::function<void(Database&, int64_t id)> write;  // at T
    int64_t wait;
  };
  const std::vector<Case> cases = {
      {"the undo window", nullptr, nullptr, 5},
      {"offline", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_outcome(db, id, "waiting", "x", T + 20, 20).value()); },
       20},
      {"try later", "delivering",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_outcome(db, id, "waiting", "x", T + 60, 60).value()); },
       60},
      {"steps taken", "sent",
       [](Database& db, int64_t id) { ASSERT_TRUE(claim_sent_row(db, id, T, T + 20).has_value()); }, 20},
      {"steps failed", "sent",
       [](Database& db, int64_t id) { ASSERT_TRUE(put_off_sent_row(db, id, T, T + 900, false).ok()); },
       900},
      {"the account's server away", "sent",
       [](Database& db, int64_t) { ASSERT_TRUE(put_off_account_sent_rows(db, "a@example.test", T, T + 40).ok()); },
       40},
      {"held at the start", "sent",
       [](Database& db, int64_t) { ASSERT_TRUE(put_off_all_sent_rows(db, T, T + 10).ok()); }, 10},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::StoreFixture f({"a@example.test"});
    Database& db = f.db();
    int64_t id = 0;
    if (c.status) {
      id = probe::insert_outbox_row(db, {.account = "a@example.test", .raw = "x",
                                         .env_from = "a@example.test", .env_to = "b@example.test",
                                         .send_after = 0, .status = c.status});
      c.write(db, id);
    } else {
      id = insert_outbox_row(db, {.account = "a@example.test", .raw = "x",
                                  .env_from = "a@example.test", .env_to = "b@example.test",
                                  .compose_json = "{}", .send_after = T + 5, .wait = 5})
               .value();
    }
    const bool sent = c.status && std::string(c.status) == "sent";
    auto due = [&](int64_t now) {
      auto rows = sent ? due_sent_rows(db, now) : due_outbox_rows(db, now);
      return rows.value().size() == 1 && rows.value()[0].first == id;
    };
    EXPECT_FALSE(due(T + c.wait - 1));
    EXPECT_TRUE(due(T + c.wait));
    // Put back by more than it has waited (a second or half an hour just after the write):
    // due. Put back by less, it is due at its time, which then lies less than its wait ahead.
    EXPECT_TRUE(due(T - 1));
    EXPECT_TRUE(due(T - 1800));
  }
}

// The message is kept apart from the row: a change of status writes a few hundred bytes, not
// the message again, and the message goes with its row whoever deletes it.
TEST(OutboxRows, StatusChangesLeaveTheMessageUnwritten) {
  test::StoreFixture f({"a@example.test"});
  Database& db = f.db();
  const std::string message(size_t{4} << 20, 'm');
  auto id = insert_outbox_row(db, {.account = "a@example.test", .raw = message,
                                   .env_from = "a@example.test", .env_to = "b@example.test",
                                   .compose_json = "{}", .subject = "Stor", .send_after = 0});
  ASSERT_TRUE(id.ok());
  ASSERT_TRUE(db.exec("PRAGMA wal_checkpoint(TRUNCATE)").ok());
  const auto wal = f.db_file().string() + "-wal";
  ASSERT_TRUE(claim_outbox_row(db, *id, 10).value().has_value());
  ASSERT_TRUE(mark_outbox_delivering(db, *id).ok());
  ASSERT_TRUE(set_outbox_outcome(db, *id, "waiting", "x", 30, 20).ok());
  // Three small writes of a few pages each; the message alone is 4 MiB.
  EXPECT_LT(std::filesystem::file_size(wal), uintmax_t{64} << 10);
  EXPECT_EQ(outbox_raw(db, *id).value().value(), message);
  ASSERT_TRUE(delete_outbox_row(db, *id).ok());
  EXPECT_FALSE(outbox_raw(db, *id).value().has_value());
}

}  // namespace
}  // namespace ormel
