// The local store's commands as the page meets them: the real back end started by the
// harness on a data folder whose database was filled beforehand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/harness_client.h"
#include "support/seeded_store.h"
#include "support/temp_dir.h"

namespace ormel {
namespace store_commands_test {

using test::insert_contact;
using test::insert_message;

// Each account id is also its email address. B's only seeded message is unread, which is why
// unread_counts reports 1 for it.
const std::string A = "anna@exempel.se";
const std::string B = "bo@exempel.se";

// Builds one account object for konton.json in which the id also serves as the email, so the
// accounts here are keyed by address.
std::string custom_account(const std::string& id) {
  return R"({"id":")" + id + R"(","name":"N","email":")" + id +
         R"(","provider":"custom","imap_host":"imap.exempel.se","imap_port":993,)"
         R"("smtp_host":"smtp.exempel.se","smtp_port":465,"color":"#2f6f5e"})";
}

// A data folder with two accounts, mail in A's inbox and sent folder, and contacts.
void seed_data_folder(const std::filesystem::path& data) {
  std::filesystem::create_directories(data);
  test::write_file(data / "konton.json",
                   "[" + custom_account(A) + "," + custom_account(B) + "]");
  // Inbox of A: uid 1 (unread), uid 2 (seen) and uid 3 (unread), so two are unread. The dates rise
  // with the uid, which fixes the newest-first order that the tests expect.
  Database db = test::open_prepared_database(data / "ormel.db");
  insert_message(db, {.account = A, .uid = 1, .from_name = "Karin", .from_addr = "karin@lund.se",
                      .to_json = R"([["Anna","anna@exempel.se"]])", .subject = "Lunch",
                      .date = 1'700'000'100, .message_id = "<lunch@lund.se>"});
  insert_message(db, {.account = A, .uid = 2, .from_addr = "rea@butik.se",
                      .subject = "50off allt", .date = 1'700'000'200, .seen = 1});
  insert_message(db, {.account = A, .uid = 3, .from_addr = "bo@exempel.se",
                      .subject = "Ska slängas", .date = 1'700'000'300});
  // Its in_reply_to matches uid 1's message_id, so the list reports uid 1 as answered. Because it
  // is seen, the sent folder contributes no unread count.
  insert_message(db, {.account = A, .folder = "sent", .uid = 9, .subject = "Sv: Lunch",
                      .date = 1'700'000'400, .seen = 1, .in_reply_to = "<lunch@lund.se>"});
  // B's lone message is unread by default and only feeds the per-account totals.
  insert_message(db, {.account = B, .uid = 1, .date = 5});
  insert_contact(db, A, "asa@exempel.se", "Åsa Ek", 2, 10);
  insert_contact(db, A, "karin@lund.se", "Karin Lund", 5, 10);
}

// Keeps the order of the list, so the comparisons below check sorting as well as membership.
std::vector<uint32_t> uids(const Json& list) {
  std::vector<uint32_t> out;
  for (const auto& m : list) out.push_back(m["uid"].get<uint32_t>());
  return out;
}

TEST(StoreCommands, ListTrashUndoSearchAndSuggestThroughTheBackEnd) {
  test::TempDir dir;
  seed_data_folder(dir / "data");
  test::HarnessClient h({.data_dir = dir / "data"});
  const Json inbox = {{"account", A}, {"folder", "inbox"}};

  auto list = h.call("list_messages", inbox);
  ASSERT_TRUE(list.ok) << dump_compact(*list.err);
  // Sorted by date descending: 300, 200, 100 gives uids 3, 2, 1.
  EXPECT_EQ(uids(*list.ok), (std::vector<uint32_t>{3, 2, 1}));
  // Index 2 is uid 1. The first pair of to_json becomes to_name and to_addr, seen 0 becomes false,
  // and the reply in sent makes answered true.
  EXPECT_EQ(dump_compact((*list.ok)[2]),
            R"({"account":"anna@exempel.se","folder":"inbox","uid":1,"from_name":"Karin",)"
            R"("from_addr":"karin@lund.se","to_name":"Anna","to_addr":"anna@exempel.se",)"
            R"("subject":"Lunch","date":1700000100,"seen":false,"has_att":false,)"
            R"("answered":true})");
  // Only inbox appears: the sent folder has no unread mail, and folders with zero unread are left
  // out.
  EXPECT_EQ(dump_compact(*h.call("folder_unread", {{"account", A}}).ok), R"({"inbox":2})");
  EXPECT_EQ(dump_compact(*h.call("unread_counts").ok),
            R"({"anna@exempel.se":2,"bo@exempel.se":1})");
  // A non-ASCII word from uid 3's subject, used again after trash and after undo.
  const Json search = {{"account", A}, {"folder", "inbox"}, {"q", "slängas"}};
  EXPECT_EQ(uids(*h.call("search_local", search).ok), (std::vector<uint32_t>{3}));

  // Deleted: gone from every list and counter at once.
  auto trashed = h.call("trash_message", {{"account", A}, {"folder", "inbox"}, {"uid", 3}});
  // The result is an operation id, and undo_op needs it to take the trash back.
  ASSERT_TRUE(trashed.ok) << dump_compact(*trashed.err);
  ASSERT_TRUE(trashed.ok->is_number_integer());
  const int64_t id = trashed.ok->get<int64_t>();
  // Trashing unread uid 3 lowers the inbox, the folder counter and A's total from 2 to 1 in the
  // same step, while B stays at 1.
  EXPECT_EQ(uids(*h.call("list_messages", inbox).ok), (std::vector<uint32_t>{2, 1}));
  EXPECT_EQ(dump_compact(*h.call("folder_unread", {{"account", A}}).ok), R"({"inbox":1})");
  EXPECT_EQ(dump_compact(*h.call("unread_counts").ok),
            R"({"anna@exempel.se":1,"bo@exempel.se":1})");
  EXPECT_EQ(dump_compact(*h.call("search_local", search).ok), "[]");

  // Undone: back everywhere; a second undo finds nothing to take back.
  auto undone = h.call("undo_op", {{"id", id}});
  ASSERT_TRUE(undone.ok);
  // true means something was restored; the second call below gets false because the operation was
  // already undone.
  EXPECT_EQ(*undone.ok, true);
  EXPECT_EQ(uids(*h.call("list_messages", inbox).ok), (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(dump_compact(*h.call("folder_unread", {{"account", A}}).ok), R"({"inbox":2})");
  EXPECT_EQ(dump_compact(*h.call("unread_counts").ok),
            R"({"anna@exempel.se":2,"bo@exempel.se":1})");
  EXPECT_EQ(uids(*h.call("search_local", search).ok), (std::vector<uint32_t>{3}));
  auto again = h.call("undo_op", {{"id", id}});
  ASSERT_TRUE(again.ok);
  EXPECT_EQ(*again.ok, false);

  // Wildcards in the search text are taken out.
  auto sale = h.call("search_local", {{"account", A}, {"folder", "inbox"}, {"q", "50%_off"}});
  // With % and _ removed, "50%_off" becomes "50off", which matches only uid 2's subject "50off
  // allt".
  ASSERT_TRUE(sale.ok);
  EXPECT_EQ(uids(*sale.ok), (std::vector<uint32_t>{2}));

  // Suggestions: blanks give nothing; a name beginning with Å is found by "å".
  auto blank = h.call("suggest_contacts", {{"account", A}, {"q", "   "}});
  // A query of only spaces is treated as empty and yields an empty array rather than every
  // contact.
  ASSERT_TRUE(blank.ok);
  EXPECT_EQ(dump_compact(*blank.ok), "[]");
  // A lower-case "å" matches the upper-case "Å" of "Åsa Ek", while Karin Lund, who has no å, is
  // not returned.
  auto asa = h.call("suggest_contacts", {{"account", A}, {"q", "å"}});
  ASSERT_TRUE(asa.ok);
  EXPECT_EQ(dump_compact(*asa.ok), R"([{"name":"Åsa Ek","addr":"asa@exempel.se"}])");

  // The seeded data folder stores no folder list, so the answer is empty even though inbox and
  // sent hold mail.
  EXPECT_EQ(dump_compact(*h.call("list_folders", {{"account", A}}).ok), "[]");
  // Run after all the calls, so a back end that failed along the way turns this nonzero.
  EXPECT_EQ(h.finish(), 0);
}

TEST(StoreCommands, RefusalsReachThePageInTheirTwoForms) {
  test::TempDir dir;
  seed_data_folder(dir / "data");
  test::HarnessClient h({.data_dir = dir / "data"});
  // A body's own refusal: the error object.
  auto same = h.call("move_message",
                     {{"account", A}, {"folder", "inbox"}, {"uid", 1}, {"dest", "inbox"}});
  // Moving into the current folder is rejected by the command body, which returns a structured
  // error with kind and message.
  ASSERT_TRUE(same.err);
  EXPECT_EQ(dump_compact(*same.err),
            R"({"kind":"input","message":"Mejlet ligger redan i den mappen."})");
  // Arguments that cannot be read: the plain text, and the body does not run.
  auto negative = h.call("trash_message", {{"account", A}, {"folder", "inbox"}, {"uid", -1}});
  // A negative uid fails argument decoding, so the error is a plain string and not an object.
  ASSERT_TRUE(negative.err);
  EXPECT_TRUE(negative.err->is_string());
  auto missing = h.call("list_messages", {{"account", A}});
  ASSERT_TRUE(missing.err);
  EXPECT_EQ(*missing.err,
            "invalid args `folder` for command `list_messages`: command list_messages missing "
            "required key folder");
  // The full inbox is still listed, which shows that none of the refused calls changed the store.
  EXPECT_EQ(uids(*h.call("list_messages", {{"account", A}, {"folder", "inbox"}}).ok),
            (std::vector<uint32_t>{3, 2, 1}));
  EXPECT_EQ(h.finish(), 0);
}

}  // namespace store_commands_test
}  // namespace ormel
