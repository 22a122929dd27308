// At start the sync connects to each account's server and reads its password while the
// database opens. The account's first session takes that connection (and the password);
// a connection made for a server the account no longer has is never used.
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "state/app_state.h"
#include "support/scripted_server.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "sync/session_cache.h"

namespace ormel {
namespace early_start_test {

const std::string A = "anna@example.test";

// A server that greets, takes one LOGIN and answers with its capabilities.
const char* const LOGIN_SCRIPT = R"(TLS
  S: * OK ready
  C: A1 LOGIN "anna" "annapw"
  S: A1 OK [CAPABILITY IMAP4rev1 MOVE] Logged in
  EXPECT_CLOSED)";

TEST(EarlyStart, TheFirstSessionTakesTheConnectionAndPasswordMadeAtStart) {
  test::TrustTestCa trust;
  test::ScriptedServer server(LOGIN_SCRIPT);
  test::AppStateFixture f;
  f.add_account(test::imap_account(A, "127.0.0.1", server.port(), "anna"), "annapw");
  f.app().folder_names[A] = {{"inbox", "INBOX"}};  // discovered already: no LIST
  f.app().early_start = begin_early_start(f.app().accounts, f.credentials);
  // The script takes one connection, the one made at start: a session that dropped it and
  // connected anew would leave the script waiting for a LOGIN that never comes.
  {
    auto lease = acquire_session(f.app(), A, LANE_SYNC);
    ASSERT_TRUE(lease.ok()) << lease.error().message;
    EXPECT_TRUE(lease->session().has_move);
  }
  f.app().sessions.slots.clear();
  EXPECT_TRUE(server.completed());
}

TEST(EarlyStart, AConnectionForAServerTheAccountNoLongerHasIsDropped) {
  test::TrustTestCa trust;
  test::ScriptedServer old_server("TLS\nEXPECT_CLOSED");
  test::ScriptedServer new_server(LOGIN_SCRIPT);
  test::AppStateFixture f;
  f.add_account(test::imap_account(A, "127.0.0.1", old_server.port(), "anna"), "annapw");
  f.app().folder_names[A] = {{"inbox", "INBOX"}};
  f.app().early_start = begin_early_start(f.app().accounts, f.credentials);
  f.app().accounts[0].imap_port = new_server.port();  // changed before the first session
  {
    auto lease = acquire_session(f.app(), A, LANE_SYNC);
    ASSERT_TRUE(lease.ok()) << lease.error().message;
  }
  f.app().sessions.slots.clear();
  EXPECT_TRUE(old_server.completed()) << "closed unused";
  EXPECT_FALSE(old_server.received_contains("LOGIN"));
  EXPECT_TRUE(new_server.completed());
}

}  // namespace early_start_test
}  // namespace ormel
