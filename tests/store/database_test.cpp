/*
 * Tests the SQLite wrapper: its statement cache holds sixteen statements and evicts the least
 * recently used one. A second prepare of the same SQL, while its cached statement is busy, gets a
 * statement of its own. A released statement is reset before it is reused, and failures carry
 * SQLite's text as ErrorKind::Other.
 */
#include "store/database.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace ormel {
namespace {

TEST(Database, StatementCacheKeepsSixteenAndEvictsLeastRecentlyUsed) {
  test::TempDir dir;
  auto db = Database::open((dir / "t.db").string());
  ASSERT_TRUE(db.ok());
  // Each number gives distinct SQL text, and that text is what is_cached looks up.
  auto sql = [](int i) { return "SELECT " + std::to_string(i); };
  for (int i = 0; i < 16; ++i) {
    auto st = db->prepare(sql(i));
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(st->step().value());
    EXPECT_EQ(st->column_int(0), i);
  }
  EXPECT_EQ(db->cached_statements(), 16u);
  // Touch statement 0 so statement 1 becomes the least recently used.
  { auto st = db->prepare(sql(0)); ASSERT_TRUE(st.ok()); }
  { auto st = db->prepare(sql(16)); ASSERT_TRUE(st.ok()); }
  EXPECT_EQ(db->cached_statements(), 16u);
  EXPECT_TRUE(db->is_cached(sql(0)));
  EXPECT_FALSE(db->is_cached(sql(1)));
  EXPECT_TRUE(db->is_cached(sql(16)));
}

TEST(Database, ReleasedStatementIsResetAndNestedUseWorks) {
  test::TempDir dir;
  auto db = Database::open((dir / "t.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec("CREATE TABLE t(a INTEGER); INSERT INTO t VALUES (1),(2);").ok());
  const std::string q = "SELECT a FROM t WHERE a>=?1 ORDER BY a";
  {
    auto outer = db->prepare(q);
    ASSERT_TRUE(outer.ok());
    outer->bind(1, 1);
    ASSERT_TRUE(outer->step().value());
    // The same SQL while the cached one is busy gets a statement of its own.
    auto inner = db->prepare(q);
    ASSERT_TRUE(inner.ok());
    inner->bind(1, 2);
    ASSERT_TRUE(inner->step().value());
    EXPECT_EQ(inner->column_int(0), 2);
    EXPECT_EQ(outer->column_int(0), 1);
  }
  // After both statements are released, the cached one is reset. Binding 0 then returns the first
  // row, 1, and not where outer stopped.
  auto again = db->prepare(q);
  ASSERT_TRUE(again.ok());
  again->bind(1, 0);
  ASSERT_TRUE(again->step().value());
  EXPECT_EQ(again->column_int(0), 1);
}

TEST(Database, FailuresCarrySqliteText) {
  test::TempDir dir;
  auto db = Database::open((dir / "t.db").string());
  ASSERT_TRUE(db.ok());
  auto st = db->prepare("SELECT * FROM nowhere");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().kind, ErrorKind::Other);
  // The SQLite message is carried inside the store's fixed error text, in parentheses.
  EXPECT_EQ(st.error().message, "Internt fel i den lokala lagringen (no such table: nowhere).");
}

}  // namespace
}  // namespace ormel
