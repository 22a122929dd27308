// The outbox table's writes on a real database file: the count of "try again later" answers is
// of answers in a row, so every other outcome of a send starts it again.
#include "store/outbox.h"

#include <gtest/gtest.h>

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
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_deferred(db, id, "waiting", "4xx", 60).ok()); },
       10},
      {"offline", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_state(db, id, "waiting", "offline", 20).ok()); },
       0},
      {"login refused", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_state(db, id, "password", "auth", NEVER).ok()); },
       0},
      {"refused for good", "sending",
       [](Database& db, int64_t id) { ASSERT_TRUE(set_outbox_state(db, id, "error", "550", NEVER).ok()); },
       0},
      {"a new password", "password",
       [](Database& db, int64_t) { ASSERT_TRUE(requeue_password_waits(db, "a@example.test").ok()); }, 0},
      {"retried by the user", "error",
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

}  // namespace
}  // namespace ormel
