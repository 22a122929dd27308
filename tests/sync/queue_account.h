#pragma once
// One real Dovecot with alice's account in an AppState, for the tests of the queue of moves
// and deletions: the inbox seeded and synced, the queue's rows read back.
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "store/pending_ops.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"
#include "sync/sync.h"

namespace ormel::test {

class QueueAgainstDovecot : public ::testing::Test {
 protected:
  static inline const std::string ID = "alice@example.test";

  void SetUp() override { ORMEL_REQUIRE_TEST_NETNS(); }

  void start(DovecotOptions options = {}) {
    dovecot = std::make_unique<Dovecot>(std::move(options));
    dovecot->start();
    f.add_account(imap_account(ID, "localhost", Dovecot::kImapsPort, "alice"), "alicepw");
  }

  // Puts `n` messages into the server's INBOX and brings them into the local store.
  std::vector<uint32_t> seed_inbox(int n) {
    for (int i = 0; i < n; ++i)
      dovecot->save("alice", "INBOX", TestMessage{.subject = "M" + std::to_string(i)}.text());
    auto r = sync_folder(f.app(), ID, "inbox");
    EXPECT_TRUE(r.ok()) << r.error().message;
    f.events->clear();
    return dovecot->uids("alice", "INBOX");
  }

  int64_t local_rows(const std::string& folder) { return probe::count_messages(f.app(), ID, folder); }
  int64_t queued_ops() { return static_cast<int64_t>(probe::pending_ops(f.app()).size()); }
  // Every operation's status and run_after.
  std::vector<std::vector<std::string>> op_states() {
    std::vector<std::vector<std::string>> out;
    for (const auto& op : probe::pending_ops(f.app()))
      out.push_back({op.status, std::to_string(op.run_after)});
    return out;
  }
  void queue_op(const std::string& folder, uint32_t uid, const std::string& op) {
    ASSERT_TRUE(f.with_db([&](Database& db) {
                   return insert_pending_op(db, ID, folder, uid, op, 0);
                 }).ok());
  }

  TrustTestCa trust;
  BlockSigpipe no_sigpipe;
  AppStateFixture f;
  std::unique_ptr<Dovecot> dovecot;
};

}  // namespace ormel::test
