// The pending-operations worker never acts on the wrong message and never drops what the user
// asked for because of a login problem: against a real Dovecot.
#include <gtest/gtest.h>

#include "accounts/passwords.h"
#include "queue_account.h"
#include "sync/pending_ops.h"
#include "sync/pending_ops_worker.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/pending_ops.h"

namespace ormel {
namespace {

class PendingOpsSafety : public test::QueueAgainstDovecot {};

TEST_F(PendingOpsSafety, ANewUidValidityDropsTheOperationAndTouchesNothing) {
  start();
  auto uids = seed_inbox(2);
  ASSERT_TRUE(f.with_db([&](Database& db) {
                 return insert_pending_op(db, ID, "inbox", uids[0], "forever", 0);
               }).ok());
  // The folder was renumbered on the server: the stored UID may now name another message.
  dovecot->set_uid_validity("alice", "INBOX", 777777);
  run_pending_ops(f.app());
  EXPECT_EQ(dovecot->uids("alice", "INBOX"), uids);
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_EQ(f.events->payloads("mail-changed"),
            (std::vector<std::string>{R"({"account":"alice@example.test","folder":"inbox"})"}));
  EXPECT_EQ(f.events->payloads("op-failed"),
            (std::vector<std::string>{
                "\"Mappen har ändrats på servern, så mejlet lämnades orört. Försök igen.\""}));
}

TEST_F(PendingOpsSafety, ARefusedLoginKeepsTheOperationUntilThePasswordIsRight) {
  start();
  auto uids = seed_inbox(1);
  auto id = trash_message(f.app(), ID, "inbox", uids[0]);
  ASSERT_TRUE(id.ok());
  // The password stored is wrong now (changed elsewhere); the write lane has no session yet.
  {
    std::lock_guard lock(f.app().passwords_mutex);
    f.app().passwords[ID] = "not-the-password";
  }
  f.clock->advance(10);
  run_pending_ops(f.app());
  EXPECT_EQ(op_states(),
            (std::vector<std::vector<std::string>>{
                {"queued", std::to_string(f.clock->now() + 20)}}));
  EXPECT_EQ(f.events->count("op-failed"), 0u);

  // While the refusal stands the row waits quietly, without a login attempt.
  f.clock->advance(20);
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 1);
  EXPECT_EQ(f.events->count("op-failed"), 0u);

  // The user puts the password right: what they asked for is carried out.
  {
    std::lock_guard lock(f.app().passwords_mutex);
    f.app().passwords[ID] = "alicepw";
  }
  clear_auth_problem(f.app(), ID);
  f.clock->advance(20);
  run_pending_ops(f.app());
  EXPECT_EQ(queued_ops(), 0);
  EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty());
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), 1u);
  EXPECT_EQ(f.events->count("op-failed"), 0u);
}

}  // namespace
}  // namespace ormel
