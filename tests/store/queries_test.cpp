// Message lists, unread counters, own folders and the row readers, on a real database file
// prepared as start-up prepares it.
#include "store/queries.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "support/seeded_store.h"
#include "sync/store_commands.h"

namespace ormel {
namespace queries_test {

using test::exec_sql;
using test::insert_message;
using test::insert_pending_op;
using test::insert_user_folder;

using test::MessageRow;

// list_messages' text read back as JSON.
Result<Json> listed(AppState& state, const std::string& account, const std::string& folder) {
  // list_messages' error passes through unchanged; the text is parsed so tests can index its
  // fields.
  auto text = list_messages(state, account, folder);
  if (!text) return text.take_error();
  return Json::parse(*text);
}

// Two accounts, so filters by account can be seen to hold.
const std::string A = "anna@exempel.se";
const std::string B = "bo@exempel.se";

// Two accounts with an inbox, a sent folder, one own folder, transient rows and a pending
// operation: the shape a synchronised store has.
struct Seeded : test::StoreFixture {
  // In the resulting state, A's inbox lists 3, 2 and 1 (4 is transient, 5 is pending). A's unread
  // count is 3 (inbox 1 and 3, plus 20 in u:Kvitton; 2 is seen, and 11 in sent does not count).
  // B's unread count is 1.
  Seeded() : test::StoreFixture({A, B}) {
    auto& d = db();
    // Inbox of A. 2 and 3 share a date; 2 is answered by a reply in "sent".
    insert_message(d, {.account = A, .uid = 1, .from_name = "Karin", .from_addr = "karin@x.se",
                       .to_json = R"([["Anna","anna@exempel.se"]])", .subject = "Lunch",
                       .date = 1000});
    insert_message(d, {.account = A, .uid = 2, .subject = "Faktura", .date = 2000, .seen = 1,
                       .message_id = "<m2@x.se>"});
    insert_message(d, {.account = A, .uid = 3, .subject = "Samma tid", .date = 2000});
    insert_message(d, {.account = A, .uid = 4, .subject = "Sökträff", .date = 5000,
                       .transient = 1});
    insert_message(d, {.account = A, .uid = 5, .subject = "Borttaget", .date = 3000});
    // The operation on uid 5 is what hides that row from the inbox list.
    pending_id = insert_pending_op(d, A, "inbox", 5, "trash", 0, "queued");
    // Sent of A: the reply to 2, and an unread row that must not count.
    insert_message(d, {.account = A, .folder = "sent", .uid = 10, .subject = "Sv: Faktura",
                       .date = 2100, .seen = 1, .in_reply_to = "<m2@x.se>"});
    // Unread, but in sent, so no counter includes it.
    insert_message(d, {.account = A, .folder = "sent", .uid = 11, .date = 2200});
    // An own folder of A with one unread message.
    insert_user_folder(d, A, "u:Kvitton", "Kvitton");
    insert_message(d, {.account = A, .folder = "u:Kvitton", .uid = 20, .date = 1500});
    // B: one unread in the inbox.
    insert_message(d, {.account = B, .uid = 1, .subject = "Hej Bo", .date = 100});
  }
  int64_t pending_id = 0;
};

// Collects the uid of each listed element, in list order.
std::vector<uint32_t> uids(const Json& list) {
  std::vector<uint32_t> out;
  for (const auto& m : list) out.push_back(m["uid"].get<uint32_t>());
  return out;
}

// Pins the exact character counts of the three shared SQL fragments, so any edit to them fails
// here.
TEST(SqlFragments, HaveTheirExactLengths) {
  EXPECT_EQ(std::string(SUMMARY_COLUMNS).size(), 240u);
  EXPECT_EQ(std::string(NOT_PENDING).size(), 104u);
  EXPECT_EQ(std::string(UNREAD_FILTER).size(), 79u);
}

TEST(ListMessages, NewestFirstWithoutTransientOrPendingRows) {
  Seeded s;
  // Newest first: 3 comes before 2 although both have date 2000, and 1 is last.
  auto list = listed(*s.state, A, "inbox");
  ASSERT_TRUE(list.ok()) << list.error().message;
  // 5 is hidden by its operation, 4 is transient; 3 before 2 on equal dates.
  EXPECT_EQ(uids(*list), (std::vector<uint32_t>{3, 2, 1}));
  // Index 2 is uid 1, the oldest. to_name and to_addr come from the first pair of its to_json.
  const Json& lunch = (*list)[2];
  EXPECT_EQ(dump_compact(lunch),
            R"({"account":"anna@exempel.se","folder":"inbox","uid":1,"from_name":"Karin",)"
            R"("from_addr":"karin@x.se","to_name":"Anna","to_addr":"anna@exempel.se",)"
            R"("subject":"Lunch","date":1000,"seen":false,"has_att":false,"answered":false})");
  // Its own answered column is 0; sent uid 10's in_reply_to equals uid 2's message_id.
  EXPECT_EQ((*list)[1]["answered"], true);  // through the reply in "sent"
  EXPECT_EQ((*list)[1]["seen"], true);
}

TEST(ListMessages, PendingOperationHidesWhateverItsStatusUntilDeleted) {
  for (const char* status : {"queued", "running"}) {
    Seeded s;
    // The seeded operation on uid 5 is given each status in turn, showing that any status hides
    // its row.
    exec_sql(s.db(), "UPDATE pending_ops SET status='" + std::string(status) + "'");
    // Hiding 20, the only unread message in u:Kvitton, drops that folder from folder_unread
    // instead of listing it with 0. The account total falls to 2 (inbox 1 and 3).
    insert_pending_op(s.db(), A, "u:Kvitton", 20, "move:inbox", 0, status);
    EXPECT_EQ(uids(*listed(*s.state, A, "inbox")), (std::vector<uint32_t>{3, 2, 1}));
    EXPECT_EQ(dump_compact(*listed(*s.state, A, "u:Kvitton")), "[]");
    EXPECT_EQ(dump_compact(*folder_unread(*s.state, A)), R"({"inbox":2})") << status;
    EXPECT_EQ(unread_counts(*s.state)[A], 2) << status;

    // With no operations left, 5 reappears first because it has the newest visible date, 3000.
    exec_sql(s.db(), "DELETE FROM pending_ops");
    EXPECT_EQ(uids(*listed(*s.state, A, "inbox")), (std::vector<uint32_t>{5, 3, 2, 1}));
    EXPECT_EQ(unread_counts(*s.state)[A], 4) << status;  // 1, 3, 5 and 20
  }
}

TEST(ListMessages, OnlyOperationsOfTheSameAccountAndFolderHideARow) {
  Seeded s;
  // None of these match A's inbox by account and folder together; the one on B's inbox hides B's
  // only row, so B's list is empty.
  insert_pending_op(s.db(), A, "u:Kvitton", 3);
  insert_pending_op(s.db(), A, "sent", 2);
  insert_pending_op(s.db(), B, "inbox", 1);
  EXPECT_EQ(uids(*listed(*s.state, A, "inbox")), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(dump_compact(*listed(*s.state, B, "inbox")), "[]");
}

TEST(ListMessages, FolderOfOnlyTransientRowsIsEmptyAndUncounted) {
  test::StoreFixture s({A});
  insert_message(s.db(), {.account = A, .uid = 7, .transient = 1});
  insert_message(s.db(), {.account = A, .folder = "u:Sök", .uid = 8, .transient = 1});
  // Transient rows are neither listed nor counted, yet unread_counts still reports the account
  // with 0.
  EXPECT_EQ(dump_compact(*listed(*s.state, A, "inbox")), "[]");
  EXPECT_EQ(dump_compact(*folder_unread(*s.state, A)), "{}");
  EXPECT_EQ(dump_compact(unread_counts(*s.state)), R"({"anna@exempel.se":0})");
}

TEST(FirstRecipient, OnlyArraysOfTwoStringPairsAreRead) {
  using Pair = std::pair<std::string, std::string>;
  struct Case {
    std::string to_json;
    std::optional<Pair> expected;
  };
  // Whitespace around tokens is accepted and escapes are decoded. Every pair is checked, so a
  // malformed second pair fails even when the first is fine. Trailing text, a byte order mark,
  // null and numbers all give nullopt.
  const Case cases[] = {
      {"[]", Pair{"", ""}},
      {R"([["Anna","a@x.se"],["Bo","b@x.se"]])", Pair{"Anna", "a@x.se"}},
      {" [ [ \"\" , \"a@x.se\" ] ]\n\t", Pair{"", "a@x.se"}},
      {R"([["Ö\"k","\u00e5@x.se"]])", Pair{"Ö\"k", "å@x.se"}},
      {"not json", std::nullopt},
      {"", std::nullopt},
      {R"([["Anna","a@x.se"]] x)", std::nullopt},
      {R"([["Anna","a@x.se"]][])", std::nullopt},
      {R"([["Anna","a@x.se","extra"]])", std::nullopt},
      {R"([["Anna","a@x.se"],["only one"]])", std::nullopt},
      {R"([["Anna",null]])", std::nullopt},
      {R"([["Anna",1]])", std::nullopt},
      {R"({"name":"Anna"})", std::nullopt},
      {R"("a@x.se")", std::nullopt},
      {"\xEF\xBB\xBF[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(first_recipient(c.to_json), c.expected) << c.to_json;
}

// A recipient list that cannot be read leaves to_name and to_addr empty instead of failing the
// list, unlike a column of the wrong type.
TEST(ListMessages, UnreadableRecipientListStillListsTheRow) {
  test::StoreFixture s({A});
  insert_message(s.db(), {.account = A, .uid = 1, .to_json = R"([["a","b","c"]])", .date = 1});
  insert_message(s.db(), {.account = A, .uid = 2, .to_json = "{broken", .date = 2});
  auto list = listed(*s.state, A, "inbox");
  ASSERT_TRUE(list.ok());
  ASSERT_EQ(list->size(), 2u);
  for (const auto& m : *list) {
    EXPECT_EQ(m["to_name"], "");
    EXPECT_EQ(m["to_addr"], "");
  }
}

TEST(ListMessages, TextIsTheRowsWrittenAsJsonWhateverTheyHold) {
  test::StoreFixture s({A});
  const std::vector<std::string> to_json = {
      R"([["Anna","anna@exempel.se"]])",
      R"([["Anna","anna@exempel.se"],["Bo","bo@exempel.se"]])",
      "[]",
      "",
      R"( [ ["Anna" , "a@x"] ] )",
      R"([["\u00c5sa \"citat\"","a\\b@x"]])",
      R"([["\ud83d\ude00","a@x"]])",
      "[[\"Åsa 😀\",\"åsa@exempel.se\"]]",
      "[[\"\xff\",\"a@x\"]]",
      "[[\"a\x01\",\"a@x\"]]",
      "[[\"a\x7f\",\"a@x\"]]",
      "\xEF\xBB\xBF[[\"Anna\",\"a@x\"]]",
      R"([["Anna","a@x"]] extra)",
      std::string("[[\"Anna\",\"a@x\"]]\0extra", 23),
      R"([["Anna","a@x"],["Bo"]])",
      R"([["a","b","c"]])",
      R"([[1,"a@x"]])",
      R"([["Anna","a@x"],])",
      R"([["Anna","a@x"])",
      R"({"Anna":"a@x"})",
  };
  const std::vector<std::string> texts = {
      "Åsa Berg",
      "citat \" och \\ snedstreck",
      std::string("nul \0 och \x01\x1f\t\n\r", 15),
      "emoji 😀 🇸🇪 👩‍💻",
      "\xC3 avklippt \xE2\x82",
      "\xED\xA0\x80 \xF4\x90\x80\x80 \xC0\xAF \xFF",
      "",
  };
  // This builds 20 recipient lists × 7 texts = 140 rows. uid 3 is replaced by 4294967295, and the
  // counter continues at 4. Dates are negative for multiples of 5 and uid/3 otherwise, so many
  // rows share a date. has_att is either 0 or 7.
  int64_t uid = 1;
  for (const std::string& recipients : to_json) {
    for (size_t k = 0; k < texts.size(); ++k, ++uid) {
      insert_message(s.db(), {.account = A,
                              .uid = uid == 3 ? 4294967295 : uid,
                              .from_name = texts[k],
                              .from_addr = texts[(k + 1) % texts.size()],
                              .to_json = recipients,
                              .subject = texts[(k + 2) % texts.size()],
                              .date = uid % 5 == 0 ? -uid : uid / 3,
                              .seen = static_cast<int>(uid % 2),
                              .has_att = static_cast<int>(uid % 3 == 0) * 7,
                              .answered = static_cast<int>(uid % 4 == 0)});
    }
  }
  auto rows = query_message_list(s.db(), A, "inbox");
  ASSERT_TRUE(rows.ok()) << rows.error().message;
  ASSERT_EQ(rows->size(), to_json.size() * texts.size());
  auto text = list_messages(*s.state, A, "inbox");
  ASSERT_TRUE(text.ok()) << text.error().message;
  // Equality shows list_messages' text is query_message_list's rows serialized, whatever bytes the
  // rows hold.
  EXPECT_EQ(*text, serialize_message_summary(*rows));
}

TEST(ListMessages, AnsweredFlagIsOwnOrFromAReplyInSent) {
  struct Case {
    const char* what;
    int own_flag;
    std::string message_id;
    MessageRow reply;  // uid 99
    bool answered;
  };
  // The reply must be in sent, in the same account, with an in_reply_to equal to the message_id;
  // ids compare case-sensitively. An empty message_id never matches, even an empty in_reply_to.
  const Case cases[] = {
      {"own flag", 1, "", {.account = A, .folder = "inbox"}, true},
      {"reply in sent", 0, "<x@y>", {.account = A, .folder = "sent", .in_reply_to = "<x@y>"}, true},
      {"empty id never matches", 0, "", {.account = A, .folder = "sent", .in_reply_to = ""}, false},
      {"reply of another account", 0, "<x@y>",
       {.account = B, .folder = "sent", .in_reply_to = "<x@y>"}, false},
      {"reply outside sent", 0, "<x@y>",
       {.account = A, .folder = "drafts", .in_reply_to = "<x@y>"}, false},
      {"other id", 0, "<x@y>", {.account = A, .folder = "sent", .in_reply_to = "<X@y>"}, false},
  };
  for (const auto& c : cases) {
    test::StoreFixture s({A, B});
    insert_message(s.db(), {.account = A, .uid = 1, .answered = c.own_flag,
                            .message_id = c.message_id});
    MessageRow reply = c.reply;
    // Set after the copy, so the reply never collides with uid 1.
    reply.uid = 99;
    insert_message(s.db(), reply);
    auto list = listed(*s.state, A, "inbox");
    ASSERT_TRUE(list.ok());
    ASSERT_FALSE(list->empty());
    EXPECT_EQ(list->back()["uid"], 1);
    EXPECT_EQ(list->back()["answered"], c.answered) << c.what;
  }
}

TEST(ListMessages, StoredValueOfWrongKindFailsTheWholeList) {
  struct Case {
    const char* what;
    std::string update;
    bool ok;
  };
  // A UID must lie between 0 and 4294967295; a negative date is accepted. A value of the wrong
  // type in any row fails the entire list, not just that row.
  const Case cases[] = {
      {"largest UID", "UPDATE messages SET uid=4294967295 WHERE uid=2", true},
      {"UID above range", "UPDATE messages SET uid=4294967296 WHERE uid=2", false},
      {"negative UID", "UPDATE messages SET uid=-1 WHERE uid=2", false},
      {"date as text", "UPDATE messages SET date='gisten' WHERE uid=2", false},
      {"subject as blob", "UPDATE messages SET subject=x'00ff' WHERE uid=2", false},
      {"negative date", "UPDATE messages SET date=-5 WHERE uid=2", true},
      {"recipients and subject wrong", "UPDATE messages SET subject=x'01', to_json=x'02' WHERE uid=2",
       false},
      {"flag as text", "UPDATE messages SET has_att='ja' WHERE uid=1", false},
  };
  for (const auto& c : cases) {
    test::StoreFixture s({A});
    insert_message(s.db(), {.account = A, .uid = 1, .date = 1});
    insert_message(s.db(), {.account = A, .uid = 2, .date = 2});
    exec_sql(s.db(), c.update);
    auto list = listed(*s.state, A, "inbox");
    EXPECT_EQ(list.ok(), c.ok) << c.what;
    if (!list.ok()) {
      EXPECT_EQ(list.error().kind, ErrorKind::Other);
      EXPECT_TRUE(list.error().message.starts_with("Internt fel i den lokala lagringen ("))
          << list.error().message;
      // The same column is blamed as when the rows are read one by one.
      auto rows = query_message_list(s.db(), A, "inbox");
      ASSERT_FALSE(rows.ok()) << c.what;
      EXPECT_EQ(list.error(), rows.error()) << c.what;
    }
  }
}

TEST(UnreadCounters, OnlyInboxAndOwnFoldersCount) {
  Seeded s;
  // Folders that only resemble inbox or an own folder, such as inboxen or xu:Stor, are not
  // counted. A's total stays 3 and B's stays 1.
  for (const char* folder : {"sent", "drafts", "trash", "spam", "inboxen", "xu:Stor"})
    insert_message(s.db(), {.account = A, .folder = folder, .uid = 50});
  auto per_folder = folder_unread(*s.state, A);
  ASSERT_TRUE(per_folder.ok());
  EXPECT_EQ(dump_compact(*per_folder), R"({"inbox":2,"u:Kvitton":1})");
  Json all = unread_counts(*s.state);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[A], 3);
  EXPECT_EQ(all[B], 1);
}

TEST(UnreadCounters, AccountsWithoutUnreadMailAndUnknownAccounts) {
  test::StoreFixture s({A, B});
  insert_message(s.db(), {.account = A, .uid = 1, .seen = 1});
  // Counters follow the fixture's configured accounts: this unconfigured account gets no key, and
  // a fixture with no accounts gives {}.
  insert_message(s.db(), {.account = "gone@exempel.se", .uid = 1});
  EXPECT_EQ(dump_compact(*folder_unread(*s.state, A)), "{}");
  Json all = unread_counts(*s.state);
  EXPECT_EQ(all.size(), 2u);
  EXPECT_EQ(all[A], 0);
  EXPECT_EQ(all[B], 0);

  test::StoreFixture none;
  insert_message(none.db(), {.account = A, .uid = 1});
  EXPECT_EQ(dump_compact(unread_counts(*none.state)), "{}");
}

TEST(StoreFailures, BecomeTheStorageErrorExceptForUnreadCounts) {
  Seeded s;
  // Both the message list and folder_unread consult pending_ops, so both name it in their error.
  // list_folders names user_folders, while unread_counts swallows the failure and reports 0 for
  // each account.
  exec_sql(s.db(), "DROP TABLE pending_ops; DROP TABLE user_folders;");
  const std::string pending = "Internt fel i den lokala lagringen (no such table: pending_ops).";
  auto list = listed(*s.state, A, "inbox");
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error(), CommandError::other(pending));
  auto unread = folder_unread(*s.state, A);
  ASSERT_FALSE(unread.ok());
  EXPECT_EQ(unread.error(), CommandError::other(pending));
  auto folders = list_folders(*s.state, A);
  ASSERT_FALSE(folders.ok());
  EXPECT_EQ(folders.error(), CommandError::other(
                                 "Internt fel i den lokala lagringen (no such table: user_folders)."));
  EXPECT_EQ(dump_compact(unread_counts(*s.state)),
            R"({"anna@exempel.se":0,"bo@exempel.se":0})");
}

TEST(ListFolders, OwnFoldersOfTheAccountOnly) {
  Seeded s;
  insert_user_folder(s.db(), A, "u:Resor/2024", "Resor/2024");
  auto folders = list_folders(*s.state, A);
  ASSERT_TRUE(folders.ok());
  std::vector<std::string> keys;
  for (const auto& f : *folders) {
    // Each folder object has exactly two fields, with key first. The keys are sorted below because
    // the list's order is not asserted.
    EXPECT_EQ(f.size(), 2u);
    EXPECT_EQ(f.begin().key(), "key");
    keys.push_back(f["key"].get<std::string>() + "=" + f["label"].get<std::string>());
  }
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, (std::vector<std::string>{"u:Kvitton=Kvitton", "u:Resor/2024=Resor/2024"}));
  EXPECT_EQ(dump_compact(*list_folders(*s.state, B)), "[]");
}

TEST(RowReaders, FlagRowsIncludeTransientAndPendingMessages) {
  Seeded s;
  exec_sql(s.db(), "UPDATE messages SET answered=1 WHERE account='anna@exempel.se' AND uid=3");
  // Unlike the list, this includes transient 4 and pending 5. Row 2 is seen, row 3 is given
  // answered here, and the transient row 4 has the third flag set.
  auto flags = load_flag_rows(s.db(), A, "inbox");
  ASSERT_TRUE(flags.ok());
  std::map<uint32_t, LocalFlags> expected = {
      {1, {false, false, false}}, {2, {true, false, false}}, {3, {false, true, false}},
      {4, {false, false, true}},  {5, {false, false, false}},
  };
  EXPECT_EQ(*flags, expected);
}

TEST(RowReaders, RawMessageOnlyWhenStoredAsBytes) {
  test::StoreFixture s({A});
  insert_message(s.db(), {.account = A, .uid = 1, .raw = std::string("From: a\r\n\r\nx\0y", 14)});
  insert_message(s.db(), {.account = A, .uid = 2});
  insert_message(s.db(), {.account = A, .uid = 3, .raw = std::string()});
  insert_message(s.db(), {.account = A, .uid = 4});
  // A text value in raw is not a blob, so load_raw_message returns none for it.
  exec_sql(s.db(), "UPDATE messages SET raw='text' WHERE uid=4");

  auto raw = load_raw_message(s.db(), A, "inbox", 1);
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(std::string(raw->begin(), raw->end()), std::string("From: a\r\n\r\nx\0y", 14));
  EXPECT_FALSE(load_raw_message(s.db(), A, "inbox", 2).has_value());  // not downloaded
  EXPECT_FALSE(load_raw_message(s.db(), A, "inbox", 9).has_value());  // no such row
  EXPECT_FALSE(load_raw_message(s.db(), A, "inbox", 4).has_value());  // not a blob
  // An empty blob is present but empty, which is distinct from a NULL.
  auto empty = load_raw_message(s.db(), A, "inbox", 3);
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
}

TEST(MessageSummaryJson, ExactTextForEdgeValues) {
  MessageSummary m{.account = "a",
                   .folder = "u:\"Citat\"",
                   .uid = 4294967295u,
                   .from_name = "Back\\slash",
                   .from_addr = "f@x.se",
                   .to_name = "",
                   .to_addr = "",
                   .subject = "rad1\nrad2\t\x01 åäö",
                   .date = -86400,
                   .seen = true,
                   .has_att = false,
                   .answered = true};
  EXPECT_EQ(serialize_message_summary({m}),
            R"([{"account":"a","folder":"u:\"Citat\"","uid":4294967295,"from_name":"Back\\slash",)"
            R"("from_addr":"f@x.se","to_name":"","to_addr":"","subject":"rad1\nrad2\t\u0001 åäö",)"
            R"("date":-86400,"seen":true,"has_att":false,"answered":true}])");
  EXPECT_EQ(serialize_message_summary({}), "[]");
  EXPECT_EQ(serialize_message_summary({m, m}).substr(0, 2), "[{");
  // Objects are joined with a bare comma, with no spaces between them.
  EXPECT_NE(serialize_message_summary({m, m}).find("},{"), std::string::npos);
}

}  // namespace queries_test
}  // namespace ormel
