// The pending-operations queue: what each command stores, undo, and how a queued operation
// hides its message, on a real database file with a fake clock.
#include "sync/pending_ops.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/local_search.h"
#include "store/pending_ops.h"
#include "store/probe/probe.h"
#include "store/queries.h"
#include "support/seeded_store.h"
#include "sync/store_commands.h"

namespace ormel {
namespace pending_ops_test {

using test::insert_message;

// list_messages' text read back as JSON.
Result<Json> listed(AppState& state, const std::string& account, const std::string& folder) {
  // An error from list_messages is handed back unchanged; only a successful text is parsed, so a
  // caller checks ok before it reads the JSON.
  auto text = list_messages(state, account, folder);
  if (!text) return text.take_error();
  return Json::parse(*text);
}

const std::string A = "anna@exempel.se";
// Every Queue starts its clock here, so each expected run_after is a fixed sum, such as NOW + 8
// for a move to another folder.
constexpr int64_t NOW = 1'700'000'000;

// Copies the one row whose id matches from the probe's list of all rows; if no row has that id,
// the fields keep PendingOp's defaults and the caller's check on op.id fails.
PendingOp read_op(Database& db, int64_t id) {
  PendingOp op;
  for (const auto& row : probe::pending_ops(db)) {
    if (row.id != id) continue;
    op.id = row.id;
    op.account = row.account;
    op.folder = row.folder;
    op.uid = static_cast<uint32_t>(row.uid);
    op.op = row.op;
    op.run_after = row.run_after;
    op.status = row.status;
  }
  return op;
}

// A store holding only account A, its clock set to NOW before any step; rows() counts every
// pending row, whatever its status.
struct Queue : test::StoreFixture {
  Queue() : test::StoreFixture({A}) { clock->set(NOW); }
  int64_t rows() { return static_cast<int64_t>(probe::pending_ops(db()).size()); }
};

TEST(PendingOps, EachCommandQueuesItsOpAndDelay) {
  using Enqueue = std::function<Result<int64_t>(AppState&)>;
  struct Case {
    const char* what;
    Enqueue enqueue;
    std::string folder;
    std::string op;
    int64_t run_after;
  };
  // Moves wait 8 seconds, trash and delete 10, and a move back to the inbox runs at once. A move
  // from spam to the inbox stores the same "inbox" op as move_to_inbox. Only the folder key
  // "trash" turns a trash into "forever": "u:trash" is an own folder and still stores "trash".
  const Case cases[] = {
      {"move to own folder",
       [](AppState& s) { return move_message(s, A, "inbox", 7, "u:Resor 2024"); }, "inbox",
       "move:u:Resor 2024", NOW + 8},
      {"move from spam to inbox",
       [](AppState& s) { return move_message(s, A, "spam", 7, "inbox"); }, "spam", "inbox",
       NOW + 8},
      {"move to trash by key", [](AppState& s) { return move_message(s, A, "inbox", 7, "trash"); },
       "inbox", "move:trash", NOW + 8},
      {"back to inbox", [](AppState& s) { return move_to_inbox(s, A, "spam", 7); }, "spam",
       "inbox", NOW},
      {"back to inbox from inbox", [](AppState& s) { return move_to_inbox(s, A, "inbox", 7); },
       "inbox", "inbox", NOW},
      {"trash from inbox", [](AppState& s) { return trash_message(s, A, "inbox", 7); }, "inbox",
       "trash", NOW + 10},
      {"discard a draft", [](AppState& s) { return trash_message(s, A, "drafts", 7); }, "drafts",
       "trash", NOW + 10},
      {"delete in trash", [](AppState& s) { return trash_message(s, A, "trash", 7); }, "trash",
       "forever", NOW + 10},
      {"folder named like trash", [](AppState& s) { return trash_message(s, A, "u:trash", 7); },
       "u:trash", "trash", NOW + 10},
  };
  // Each case gets a fresh Queue, so the row count must be exactly 1 and no id carries over from
  // an earlier case.
  for (const auto& c : cases) {
    Queue q;
    auto id = c.enqueue(*q.state);
    ASSERT_TRUE(id.ok()) << c.what << ": " << id.error().message;
    PendingOp op = read_op(q.db(), *id);
    EXPECT_EQ(op.id, *id) << c.what;
    EXPECT_EQ(op.account, A);
    EXPECT_EQ(op.folder, c.folder) << c.what;
    EXPECT_EQ(op.uid, 7u);
    EXPECT_EQ(op.op, c.op) << c.what;
    EXPECT_EQ(op.run_after, c.run_after) << c.what;
    EXPECT_EQ(op.status, PENDING_QUEUED) << c.what;
    EXPECT_EQ(q.rows(), 1) << c.what;
  }
}

TEST(PendingOps, MoveIntoItsOwnFolderIsRefusedAndStoresNothing) {
  Queue q;
  // The empty folder is refused too, since source and destination are the same string.
  for (const char* folder : {"inbox", "u:Kvitton", ""}) {
    auto r = move_message(*q.state, A, folder, 1, folder);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), CommandError::input("Mejlet ligger redan i den mappen."));
  }
  // Only an exact match counts.
  EXPECT_TRUE(move_message(*q.state, A, "u:kvitton", 1, "u:Kvitton").ok());
  // The single row is the one from the move whose names differ only in letter case.
  EXPECT_EQ(q.rows(), 1);
}

TEST(PendingOps, QueuedMessageIsHiddenEverywhereUntilUndone) {
  Queue q;
  insert_message(q.db(), {.account = A, .uid = 1, .subject = "Kvar", .date = 1});
  insert_message(q.db(), {.account = A, .uid = 2, .subject = "Flyttas", .date = 2});
  // Collects uids in the order listed; the expected {2, 1} puts the message with the later date
  // first.
  auto visible = [&](const std::string& folder = "inbox") {
    auto list = listed(*q.state, A, folder);
    EXPECT_TRUE(list.ok());
    std::vector<uint32_t> out;
    if (list.ok())
      for (const auto& m : *list) out.push_back(m["uid"]);
    return out;
  };
  auto found = [&] { return query_local_search(q.db(), A, "inbox", "Flyttas", {2})->size(); };

  using Queueing = std::function<Result<int64_t>()>;
  const Queueing commands[] = {
      [&] { return trash_message(*q.state, A, "inbox", 2); },
      [&] { return move_message(*q.state, A, "inbox", 2, "u:Arkiv"); },
      [&] { return move_to_inbox(*q.state, A, "inbox", 2); },
  };
  // Each command is queued and then undone, so the next one starts again with both messages
  // visible.
  for (const auto& queue_it : commands) {
    auto id = queue_it();
    ASSERT_TRUE(id.ok());
    EXPECT_EQ(visible(), (std::vector<uint32_t>{1}));
    EXPECT_EQ(found(), 0u);
    // The hidden message also drops out of the unread counts, per folder and per account, from 2
    // to 1.
    EXPECT_EQ(dump_compact(*folder_unread(*q.state, A)), R"({"inbox":1})");
    EXPECT_EQ(unread_counts(*q.state)[A], 1);

    auto undone = undo_op(*q.state, *id);
    ASSERT_TRUE(undone.ok());
    EXPECT_TRUE(*undone);
    EXPECT_EQ(visible(), (std::vector<uint32_t>{2, 1}));
    EXPECT_EQ(found(), 1u);
    EXPECT_EQ(unread_counts(*q.state)[A], 2);

    // A second undo finds no waiting row and answers false rather than an error.
    auto again = undo_op(*q.state, *id);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
  }
}

TEST(PendingOps, EveryRowKeepsTheMessageHidden) {
  Queue q;
  insert_message(q.db(), {.account = A, .uid = 2});
  auto first = trash_message(*q.state, A, "inbox", 2);
  auto second = move_message(*q.state, A, "inbox", 2, "u:Arkiv");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_NE(*first, *second);
  // The second row still hides message 2, so undoing the first leaves the inbox list empty.
  ASSERT_TRUE(*undo_op(*q.state, *first));
  EXPECT_EQ(dump_compact(*listed(*q.state, A, "inbox")), "[]");
  ASSERT_TRUE(*undo_op(*q.state, *second));
  EXPECT_EQ(listed(*q.state, A, "inbox")->size(), 1u);
}

TEST(PendingOps, UndoTakesOnlyAWaitingRow) {
  Queue q;
  insert_message(q.db(), {.account = A, .uid = 2});
  auto id = trash_message(*q.state, A, "inbox", 2);
  ASSERT_TRUE(id.ok());
  // The worker claimed it: undo is too late, and the row and the hiding stay.
  probe::set_pending_op_status(q.db(), *id, "running");
  // A row the worker holds is not taken back: undo answers false, and the row and the hiding stay.
  EXPECT_FALSE(*undo_op(*q.state, *id));
  EXPECT_EQ(q.rows(), 1);
  EXPECT_EQ(dump_compact(*listed(*q.state, A, "inbox")), "[]");
  // Ids that never existed.
  for (int64_t other : {int64_t{0}, int64_t{-1}, *id + 1, INT64_MAX, INT64_MIN})
    EXPECT_FALSE(*undo_op(*q.state, other)) << other;
}

// While the user is at an undo its time stands still: the page holds the row, a little at a
// time, and lets it go with the time that was left. The worker's list of due rows follows.
TEST(PendingOps, AHeldRowFallsDueWhenTheHoldEnds) {
  Queue q;
  auto id = trash_message(*q.state, A, "inbox", 2);
  ASSERT_TRUE(id.ok());
  auto due = [&] { return due_pending_op_ids(q.db(), q.clock->now()); };
  // The hold counts from now, not from the old run_after: NOW + 9 + 30 = NOW + 39, past the NOW +
  // 10 that trash first set.
  q.clock->advance(9);
  ASSERT_TRUE(*hold_op(*q.state, *id, 30));
  EXPECT_EQ(read_op(q.db(), *id).run_after, NOW + 9 + 30);
  // Now is NOW + 34, still before NOW + 39, so nothing is due.
  q.clock->advance(25);
  EXPECT_EQ(due(), std::vector<int64_t>{});
  // Let go with a second left.
  ASSERT_TRUE(*hold_op(*q.state, *id, 1));
  EXPECT_EQ(due(), std::vector<int64_t>{});
  q.clock->advance(1);
  EXPECT_EQ(due(), std::vector<int64_t>{*id});
  // A hold is never longer than a minute, nor before now.
  ASSERT_TRUE(*hold_op(*q.state, *id, INT64_MAX));
  EXPECT_EQ(read_op(q.db(), *id).run_after, q.clock->now() + HOLD_LONGEST_SECONDS);
  ASSERT_TRUE(*hold_op(*q.state, *id, -5));
  EXPECT_EQ(read_op(q.db(), *id).run_after, q.clock->now());
  // Once the worker has it, or it was undone, there is nothing to hold.
  probe::set_pending_op_status(q.db(), *id, "running");
  // A running row is not held, and its run_after stays where the last hold left it.
  EXPECT_FALSE(*hold_op(*q.state, *id, 30));
  EXPECT_EQ(read_op(q.db(), *id).run_after, q.clock->now());
  // An undone row is gone, so holding its id answers false.
  auto other = trash_message(*q.state, A, "inbox", 3);
  ASSERT_TRUE(*undo_op(*q.state, *other));
  EXPECT_FALSE(*hold_op(*q.state, *other, 30));
}

TEST(PendingOps, IdsAreNeverHandedOutTwice) {
  Queue q;
  auto first = trash_message(*q.state, A, "inbox", 1);
  auto second = trash_message(*q.state, A, "inbox", 2);
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_GT(*second, *first);
  // Deleting the row with the highest id does not free that id for reuse: the next id is still
  // greater.
  ASSERT_TRUE(*undo_op(*q.state, *second));  // the highest id goes
  auto third = move_to_inbox(*q.state, A, "spam", 3);
  ASSERT_TRUE(third.ok());
  EXPECT_GT(*third, *second);
  // An undo handle kept for the deleted row cannot reach the new one.
  EXPECT_FALSE(*undo_op(*q.state, *second));
  // The first and third rows remain.
  EXPECT_EQ(q.rows(), 2);
}

TEST(PendingOps, ClockBefore1970QueuesAtZero) {
  Queue q;
  q.clock->set(-100);
  auto id = move_to_inbox(*q.state, A, "spam", 1);
  ASSERT_TRUE(id.ok());
  // A time before 1970 is raised to 0 before any delay is added: the move's 8 seconds then give 8,
  // not -92.
  EXPECT_EQ(read_op(q.db(), *id).run_after, 0);
  auto moved = move_message(*q.state, A, "spam", 1, "u:X");
  ASSERT_TRUE(moved.ok());
  EXPECT_EQ(read_op(q.db(), *moved).run_after, 8);
}

TEST(PendingOps, StoreFailureIsTheStorageErrorAndChangesNothing) {
  Queue q;
  // All three commands fail with the same storage error, and none of them leaves a row.
  probe::refuse_pending_op_writes(q.db());
  const CommandError insert_error =
      CommandError::other("Internt fel i den lokala lagringen (disk full).");
  auto m = move_message(*q.state, A, "inbox", 1, "u:X");
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error(), insert_error);
  auto i = move_to_inbox(*q.state, A, "spam", 1);
  ASSERT_FALSE(i.ok());
  EXPECT_EQ(i.error(), insert_error);
  auto t = trash_message(*q.state, A, "inbox", 1);
  ASSERT_FALSE(t.ok());
  EXPECT_EQ(t.error(), insert_error);
  EXPECT_EQ(q.rows(), 0);

  // Only inserts are allowed again: the queuing succeeds, but the undo still fails, with the
  // read-only wording, and its row stays.
  probe::allow_pending_op_inserts(q.db());
  auto id = trash_message(*q.state, A, "inbox", 1);
  ASSERT_TRUE(id.ok());
  auto u = undo_op(*q.state, *id);
  ASSERT_FALSE(u.ok());
  EXPECT_EQ(u.error(), CommandError::other("Internt fel i den lokala lagringen (read only)."));
  EXPECT_EQ(q.rows(), 1);
}

}  // namespace pending_ops_test
}  // namespace ormel
