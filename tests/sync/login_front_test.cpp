// The account's logins against a real Dovecot behind a provider's front (the fault proxy),
// which refuses logins past its rate in the ways real providers do: each refusal is told in
// its own words, the logins are spread out with a share for each kind of work, and what the
// user asks for asks the server.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "accounts/passwords.h"
#include "dovecot_account.h"
#include "sync/bodies.h"
#include "sync/logins.h"
#include "sync/older_mail.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "support/fault_imap_proxy.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;

const std::string ID = "front@example.test";

class LoginFront : public test::DovecotAccountTest {
 protected:
  void SetUp() override {
    test::DovecotAccountTest::SetUp();
    if (IsSkipped()) return;
    front = std::make_unique<test::FaultImapProxy>();
    f->add_account(test::imap_account(ID, "localhost", front->port(), "alice"), "alicepw");
  }

  size_t logins_at_front() { return front->login_times().size(); }

  // Damages the file of seeded message `uid` of the inbox (the server has not seen it yet):
  // Dovecot ends the session when it is fetched.
  void damage(uint32_t uid) {
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dovecot->maildir("alice", "INBOX") / "cur"))
      files.push_back(e.path());
    std::sort(files.begin(), files.end());
    const fs::path file = files.at(uid - 1);
    std::smatch m;
    const std::string name = file.filename().string();
    static const std::regex size_in_name(",S=([0-9]+)");
    ASSERT_TRUE(std::regex_search(name, m, size_in_name)) << name;
    fs::rename(file, file.parent_path() / (m.prefix().str() + ",S=" +
                                           std::to_string(std::stoul(m[1].str()) + 500) +
                                           m.suffix().str()));
  }

  std::unique_ptr<test::FaultImapProxy> front;
};

// Each way a provider refuses a login past its rate: the sync is told the server is busy,
// never that the computer is offline ("net" false, the banner) nor that the password changed;
// it asks no more until the loop's next round. "Hämta nya" asks the server all the same, at
// once. When the front takes logins again, the next login gets in: nothing waits for
// "Försök igen".
TEST_F(LoginFront, EveryRefusalInItsOwnWordsIsBusyNeverOfflineNorAPassword) {
  dovecot->seed_maildir("alice", "INBOX", 3);
  for (test::LoginRefusal way :
       {test::LoginRefusal::ByeUnavailable, test::LoginRefusal::AlertTooMany,
        test::LoginRefusal::NoCodeTooMany, test::LoginRefusal::Limit}) {
    SCOPED_TRACE(test::login_refusal_name(way));
    forget_sessions(app(), ID);
    end_busy_waits(app());
    f->clock->advance(LOGIN_WINDOW_SECONDS);  // each way with the account's whole allowance
    f->events->clear();
    front->set_login_front(way);

    const size_t before = logins_at_front();
    auto refused = sync_folder(app(), ID, "inbox");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), CommandError::busy(SERVER_BUSY_MESSAGE));
    EXPECT_EQ(logins_at_front(), before + 1);
    // Work that can wait leaves the server alone until the next round.
    EXPECT_EQ(sync_folder(app(), ID, "inbox").error(), CommandError::busy(SERVER_BUSY_MESSAGE));
    EXPECT_EQ(logins_at_front(), before + 1);
    // The user's own "Hämta nya" asks it.
    auto asked = refresh(app(), ID, "inbox");
    ASSERT_FALSE(asked.ok());
    EXPECT_EQ(asked.error(), CommandError::busy(SERVER_BUSY_MESSAGE));
    EXPECT_EQ(logins_at_front(), before + 2);

    EXPECT_TRUE(app().online.load());
    EXPECT_TRUE(f->events->payloads("net").empty());
    EXPECT_TRUE(f->events->payloads("auth-changed").empty());
    EXPECT_TRUE(auth_problem_accounts(app()).empty());
    EXPECT_FALSE(has_recent_auth_problem(app(), ID));

    front->set_login_front(test::LoginRefusal::None);
    auto taken = refresh(app(), ID, "inbox");
    ASSERT_TRUE(taken.ok()) << taken.error().message;
    EXPECT_EQ(logins_at_front(), before + 3);
  }
  EXPECT_EQ(front->front_refusals(), 8);
}

// A mark left by a refusal that was not about the password (the list of a start, a login the
// server refused before) is lifted by the next login that gets in, not by "Försök igen".
TEST_F(LoginFront, AMarkNotAboutThePasswordIsLiftedByTheNextLogin) {
  {
    std::lock_guard lock(app().refused_logins_mutex);
    app().refused_logins[ID] = 0;
  }
  front->set_login_front(test::LoginRefusal::NoCodeTooMany);
  ASSERT_FALSE(sync_folder(app(), ID, "inbox").ok());
  EXPECT_EQ(auth_problem_accounts(app()), std::vector<std::string>{ID});  // still time 0
  EXPECT_FALSE(has_recent_auth_problem(app(), ID));
  front->set_login_front(test::LoginRefusal::None);
  end_busy_waits(app());
  ASSERT_TRUE(sync_folder(app(), ID, "inbox").ok());
  EXPECT_TRUE(auth_problem_accounts(app()).empty());
}

// A window of damaged messages (Dovecot ends the session at each) behind a front that allows
// 30 logins in 10 minutes: the sync spends no more than its share of a minute, the front
// never has to refuse, and the user's opening of a message and "Hämta nya" still find room.
// A minute on, the sync goes on with the next share.
TEST_F(LoginFront, LoginsAreSpreadAndTheUsersWorkFindsRoom) {
  dovecot->seed_maildir("alice", "INBOX", 60);
  for (uint32_t uid = 20; uid <= 50; uid += 2) damage(uid);  // 16 damaged
  front->set_login_front(test::LoginRefusal::Limit, 30, LOGIN_WINDOW_SECONDS);

  for (int pass = 0; pass < 4; ++pass) (void)sync_folder(app(), ID, "inbox");
  EXPECT_LE(logins_at_front(), MAX_SYNC_LOGINS_PER_MINUTE);
  EXPECT_EQ(front->front_refusals(), 0);

  auto opened = fetch_body(app(), ID, "inbox", 1);
  ASSERT_TRUE(opened.ok()) << opened.error().message;
  auto asked = refresh(app(), ID, "inbox");
  EXPECT_TRUE(asked.ok()) << asked.error().message;
  EXPECT_LE(logins_this_minute(app(), ID), MAX_LOGINS_PER_MINUTE);

  const size_t first_minute = logins_at_front();
  f->clock->advance(PACE_SECONDS);
  for (int pass = 0; pass < 4; ++pass) (void)sync_folder(app(), ID, "inbox");
  EXPECT_GT(logins_at_front(), first_minute);
  EXPECT_LE(logins_at_front() - first_minute, MAX_SYNC_LOGINS_PER_MINUTE);
  EXPECT_EQ(front->front_refusals(), 0);
  EXPECT_TRUE(f->events->payloads("net").empty());
}

// "Hämta nya" and "Visa äldre mejl" are the user's own work: with the background's share of
// the window spent, they still ask the server.
TEST_F(LoginFront, TheUsersRefreshAndOlderMailAskTheServerPastTheBackgroundsShare) {
  dovecot->seed_maildir("alice", "INBOX", 210);
  ASSERT_TRUE(sync_folder(app(), ID, "inbox").ok());
  // The background's share of the window, spent at its pace (the last a minute ago).
  for (size_t i = 0; recent_logins(app(), ID) < MAX_WRITE_LOGINS; ++i) {
    note_login(app(), ID);
    f->clock->advance(10);
  }
  f->clock->advance(PACE_SECONDS);
  ASSERT_FALSE(may_log_in(app(), ID, LoginShare::Sync, LoginUse::Session));
  ASSERT_FALSE(may_log_in(app(), ID, LoginShare::Write, LoginUse::Session));
  forget_sessions(app(), ID);

  EXPECT_EQ(sync_folder(app(), ID, "inbox").error(), CommandError::busy(LOGINS_PAUSED_MESSAGE));
  const size_t before = logins_at_front();
  ASSERT_TRUE(refresh(app(), ID, "inbox").ok());
  EXPECT_EQ(logins_at_front(), before + 1);
  forget_sessions(app(), ID);
  auto older = load_more(app(), ID, "inbox");
  ASSERT_TRUE(older.ok()) << older.error().message;
  EXPECT_EQ(*older, 10u);
  EXPECT_EQ(logins_at_front(), before + 2);
}

}  // namespace
}  // namespace ormel
