// Searching the local copy of a folder, on a real database file.
#include "store/local_search.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/seeded_store.h"
#include "sync/store_commands.h"

namespace ormel {
namespace local_search_test {

using test::exec_sql;
using test::insert_message;
using test::insert_pending_op;

const std::string A = "anna@exempel.se";

struct Folder : test::StoreFixture {
  Folder() : test::StoreFixture({A}) {
    auto& d = db();
    insert_message(d, {.account = A, .uid = 1, .from_name = "Karin Lund",
                       .from_addr = "karin@lund.se", .subject = "Lunch på fredag", .date = 10});
    insert_message(d, {.account = A, .uid = 2, .from_addr = "shop@x.se",
                       .subject = "50off allt", .date = 20});
    insert_message(d, {.account = A, .uid = 3, .from_addr = "bo@x.se",
                       .to_json = R"([["Greta Berg","greta@berg.se"]])", .subject = "Möte",
                       .date = 30, .raw = std::string("Subject: Möte\r\n\r\nhemligt ord")});
    insert_message(d, {.account = A, .uid = 4, .subject = "Sökträff från servern", .date = 40,
                       .transient = 1});
    insert_message(d, {.account = A, .uid = 5, .subject = "Lunch imorgon", .date = 50});
    insert_pending_op(d, A, "inbox", 5, "trash", 0, "running");
    insert_message(d, {.account = A, .folder = "sent", .uid = 6, .subject = "Lunch", .date = 60});
  }
};

std::vector<uint32_t> uids(const std::vector<MessageSummary>& rows) {
  std::vector<uint32_t> out;
  for (const auto& m : rows) out.push_back(m.uid);
  return out;
}

TEST(LocalSearch, QueryMatchesSubjectSenderAndRecipientsNotBody) {
  struct Case {
    std::string q;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"lunch", {1}},           // ASCII letters in any case; 5 is pending, 6 another folder
      {"LUNCH", {1}},
      {"Karin Lund", {1}},      // sender name
      {"lund.se", {1}},         // sender address
      {"Greta", {3}},           // recipient name in to_json
      {"greta@berg", {3}},      // recipient address in to_json
      {"hemligt", {}},          // the body is not searched
      {"50%_off", {2}},         // wildcards are taken out, not escaped
      {"5_0", {2}},
      {"", {3, 2, 1}},          // everything non-transient without an operation
      {"%", {3, 2, 1}},
      {"_%_", {3, 2, 1}},
      {"Sökträff", {}},         // transient rows only through their UIDs
      {" lunch", {}},           // not trimmed
  };
  Folder f;
  for (const auto& c : cases) {
    auto rows = query_local_search(f.db(), A, "inbox", c.q, {});
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(uids(*rows), c.expected) << "q=" << c.q;
  }
}

TEST(LocalSearch, ServerHitsJoinByUidButPendingNever) {
  struct Case {
    std::string q;
    std::vector<uint32_t> hits;
    std::vector<uint32_t> expected;
  };
  const Case cases[] = {
      {"ingenting", {4}, {4}},           // transient hit that does not match the text
      {"ingenting", {4, 2}, {4, 2}},     // newest first whatever the hit order
      {"lunch", {4}, {4, 1}},
      {"ingenting", {5}, {}},            // a running operation hides it
      {"ingenting", {4294967295u}, {}},  // no such message
      {"ingenting", {6}, {}},            // UIDs are of this folder only
  };
  Folder f;
  for (const auto& c : cases) {
    auto rows = query_local_search(f.db(), A, "inbox", c.q, c.hits);
    ASSERT_TRUE(rows.ok()) << rows.error().message;
    EXPECT_EQ(uids(*rows), c.expected) << "q=" << c.q;
  }
  // The command never passes hits.
  auto cmd = search_local(*f.state, A, "inbox", "Sökträff");
  ASSERT_TRUE(cmd.ok());
  EXPECT_EQ(dump_compact(*cmd), "[]");
}

TEST(LocalSearch, AtMostThreeHundredNewest) {
  test::StoreFixture s({A});
  exec_sql(s.db(), "BEGIN");
  for (int i = 1; i <= 305; ++i)
    insert_message(s.db(), {.account = A, .uid = i, .subject = "rad", .date = 1000 + i});
  exec_sql(s.db(), "COMMIT");
  auto rows = query_local_search(s.db(), A, "inbox", "", {});
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 300u);
  EXPECT_EQ(rows->front().uid, 305u);
  EXPECT_EQ(rows->back().uid, 6u);
}

TEST(LocalSearch, StoreFailureIsTheStorageError) {
  Folder f;
  exec_sql(f.db(), "DROP TABLE pending_ops");
  auto r = search_local(*f.state, A, "inbox", "x");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            CommandError::other("Internt fel i den lokala lagringen (no such table: pending_ops)."));
}

}  // namespace local_search_test
}  // namespace ormel
