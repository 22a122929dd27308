// The pending-operations worker against a real Dovecot: moves and deletions reach the server
// after their delay, undo keeps them off it, offline operations wait and come back, failures
// are reported once, and a flush never repeats what the worker did. The clock is a fake one,
// so no test waits out the real delays.
#include <gtest/gtest.h>

#include <thread>

#include "outbox/flush.h"
#include "queue_account.h"
#include "sync/folders.h"
#include "sync/pending_ops.h"
#include "sync/pending_ops_worker.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/pending_ops.h"

namespace ormel {
namespace {

class PendingOpsWorker : public test::QueueAgainstDovecot {};

TEST_F(PendingOpsWorker, TrashReachesTheServerOnlyAfterItsDelay) {
  start();
  auto uids = seed_inbox(1);
  ASSERT_EQ(uids.size(), 1u);
  auto id = trash_message(f.app(), ID, "inbox", uids[0]);
  ASSERT_TRUE(id.ok());

  f.clock->advance(9);
  run_pending_ops(f.app());
  EXPECT_EQ(dovecot->uids("alice", "INBOX").size(), 1u);
  EXPECT_EQ(queued_ops(), 1);

  f.clock->advance(1);
  run_pending_ops(f.app());
  EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty());
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), 1u);
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_EQ(local_rows("inbox"), 0);
  EXPECT_EQ(local_rows("trash"), 1);  // the destination was synchronised once
  EXPECT_EQ(f.events->payloads("mail-changed"),
            (std::vector<std::string>{R"({"account":"alice@example.test","folder":"inbox"})",
                                      R"({"account":"alice@example.test","folder":"trash"})"}));
  EXPECT_EQ(f.events->count("op-failed"), 0u);
}

TEST_F(PendingOpsWorker, UndoneBeforeItsDelayNeverReachesTheServer) {
  start();
  auto uids = seed_inbox(1);
  auto id = move_message(f.app(), ID, "inbox", uids[0], "trash");
  ASSERT_TRUE(id.ok());
  EXPECT_TRUE(undo_op(f.app(), *id).value());
  f.clock->advance(60);
  run_pending_ops(f.app());
  EXPECT_EQ(dovecot->uids("alice", "INBOX"), uids);
  EXPECT_TRUE(dovecot->uids("alice", "Trash").empty());
  EXPECT_EQ(local_rows("inbox"), 1);
  EXPECT_TRUE(f.events->events().empty());
}

// With MOVE the message moves in one command; on a server that spells its capabilities in
// lower case the worker falls back to COPY, STORE \Deleted and EXPUNGE with the same result,
// and a message already marked \Deleted by someone else is expunged along with it.
TEST_F(PendingOpsWorker, MoveWithAndWithoutTheMoveCapability) {
  for (bool lower : {false, true}) {
    SCOPED_TRACE(lower ? "lower-case capabilities" : "MOVE and UIDPLUS");
    test::AppStateFixture fresh;
    test::DovecotOptions o;
    o.lowercase_capabilities = lower;
    test::Dovecot server(o);
    server.start();
    server.create_mailbox("alice", "Arkiv \"2024\"");
    fresh.add_account(test::imap_account(ID, "localhost", test::Dovecot::kImapsPort, "alice"),
                      "alicepw");
    for (int i = 0; i < 2; ++i)
      server.save("alice", "INBOX", test::TestMessage{.subject = "M" + std::to_string(i)}.text());
    ASSERT_TRUE(sync_folder(fresh.app(), ID, "inbox").ok());
    auto uids = server.uids("alice", "INBOX");
    ASSERT_EQ(uids.size(), 2u);
    server.flags_add("alice", "INBOX", uids[1], "\\Deleted");

    auto id = move_message(fresh.app(), ID, "inbox", uids[0], "u:Arkiv \"2024\"");
    ASSERT_TRUE(id.ok()) << id.error().message;
    fresh.clock->advance(8);
    run_pending_ops(fresh.app());
    EXPECT_EQ(fresh.events->count("op-failed"), 0u);
    EXPECT_EQ(server.uids("alice", "Arkiv \"2024\"").size(), 1u);
    // UID MOVE and UID EXPUNGE touch only that message; plain EXPUNGE also takes the other.
    EXPECT_EQ(server.uids("alice", "INBOX").size(), lower ? 0u : 1u);
  }
}

TEST_F(PendingOpsWorker, DeleteForeverFromTrash) {
  start();
  dovecot->save("alice", "Trash", test::TestMessage{}.text());
  ASSERT_TRUE(sync_folder(f.app(), ID, "trash").ok());
  auto uids = dovecot->uids("alice", "Trash");
  ASSERT_EQ(uids.size(), 1u);
  queue_op("trash", uids[0], "forever");
  run_pending_ops(f.app());
  EXPECT_TRUE(dovecot->uids("alice", "Trash").empty());
  EXPECT_EQ(local_rows("trash"), 0);
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_EQ(f.events->payloads("mail-changed"),
            (std::vector<std::string>{R"({"account":"alice@example.test","folder":"trash"})"}));
}

TEST_F(PendingOpsWorker, OfflineOperationWaitsAndRunsTwentySecondsAfterTheServerIsBack) {
  start();
  auto uids = seed_inbox(1);
  auto id = trash_message(f.app(), ID, "inbox", uids[0]);
  ASSERT_TRUE(id.ok());
  dovecot->stop();
  f.clock->advance(10);
  run_pending_ops(f.app());
  EXPECT_EQ(op_states(),
            (std::vector<std::vector<std::string>>{
                {"queued", std::to_string(f.clock->now() + 20)}}));
  EXPECT_EQ(f.events->count("op-failed"), 0u);
  EXPECT_EQ(f.events->count("mail-changed"), 0u);
  EXPECT_EQ(f.events->payloads("net"), (std::vector<std::string>{"false"}));
  EXPECT_EQ(local_rows("inbox"), 1);

  dovecot->start();
  f.clock->advance(19);
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 1);  // not yet due
  f.clock->advance(1);
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty());
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), 1u);
  EXPECT_EQ(f.events->payloads("net"), (std::vector<std::string>{"false", "true"}));
}

TEST_F(PendingOpsWorker, FailuresDropTheOperationAndReportIt) {
  start();
  dovecot->create_mailbox("alice", "Projekt");
  auto uids = seed_inbox(2);
  // A destination that vanished on the server after discovery (the server answers NO
  // [TRYCREATE], told in the program's words, not its English), and an operation this version
  // does not know (as a newer one might have left behind).
  dovecot->doveadm_ok({"mailbox", "delete", "-u", "alice", "Projekt"});
  ASSERT_TRUE(move_message(f.app(), ID, "inbox", uids[0], "u:Projekt").ok());
  queue_op("inbox", uids[1], "copy:trash");
  f.clock->advance(8);
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 0);
  auto failed = f.events->payloads("op-failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0], "\"Mappen finns inte längre.\"");
  EXPECT_EQ(failed[1], "\"Mappen finns inte längre.\"");
  // Each failure first tells the page to show the message again in its folder.
  auto events = f.events->events();
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].name, "mail-changed");
  EXPECT_EQ(events[1].name, "op-failed");
  EXPECT_EQ(local_rows("inbox"), 2);
  EXPECT_EQ(dovecot->uids("alice", "INBOX"), uids);
}

TEST_F(PendingOpsWorker, AFlushAndTheWorkerNeverCarryOutTheSameOperationTwice) {
  start();
  auto uids = seed_inbox(6);
  for (uint32_t uid : uids) ASSERT_TRUE(trash_message(f.app(), ID, "inbox", uid).ok());
  // The flush makes everything due at once while a worker pass runs beside it.
  std::thread worker([&] {
    for (int i = 0; i < 20; ++i) run_pending_ops(f.app());
  });
  wake_queues(f.app());
  worker.join();
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_EQ(f.events->count("op-failed"), 0u);
  size_t inbox_changes = 0;
  for (const auto& p : f.events->payloads("mail-changed"))
    if (p.find("\"inbox\"") != std::string::npos) ++inbox_changes;
  EXPECT_EQ(inbox_changes, uids.size());
  EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty());
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), uids.size());
}

TEST_F(PendingOpsWorker, SeenFlagReachesTheServer) {
  start();
  auto uids = seed_inbox(1);
  mark_seen_on_server(f.state, ID, "inbox", uids[0]);
  EXPECT_NE(dovecot->fetch("alice", "flags", "INBOX").find("\\Seen"), std::string::npos);
  // A folder key without a mailbox: nothing happens, no connection is needed.
  dovecot->stop();
  mark_seen_on_server(f.state, ID, "archive", uids[0]);
  EXPECT_EQ(f.events->count("net"), 0u);
}

}  // namespace
}  // namespace ormel
