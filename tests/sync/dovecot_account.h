#pragma once
// One real Dovecot with the account alice@example.test in an AppState, for the sync tests.
// Dovecot records every IMAP session's commands (rawlog), so a test can read what went over
// the wire.
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel::test {

inline const std::string ALICE = "alice@example.test";
inline const std::string BOB = "bob@example.test";

class DovecotAccountTest : public ::testing::Test {
 protected:
  void SetUp() override;

  AppState& app() { return f->app(); }
  // Adds a second account on the same server (bob).
  void add_bob();

  // Every command line the clients sent for `user`, in session order.
  std::vector<std::string> commands(const std::string& user = "alice");
  // The command lines (tag stripped) that contain `needle`.
  std::vector<std::string> commands_with(const std::string& needle, const std::string& user = "alice");
  // Whether the command line holding `later` reached the server before the server had
  // completed the command holding `earlier` (same session): the client did not wait for the
  // answer before sending it. Throws when either command is not found.
  bool sent_before_answered(const std::string& earlier, const std::string& later,
                            const std::string& user = "alice");
  // From now on commands() starts here.
  void clear_commands(const std::string& user = "alice");

  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<TrustTestCa> trust;
  std::unique_ptr<AppStateFixture> f;

 private:
  std::map<std::filesystem::path, std::uintmax_t> marks_;  // rawlog file -> bytes already seen
};

}  // namespace ormel::test
