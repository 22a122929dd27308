#pragma once
// A real Dovecot and a real SMTP server (aiosmtpd) with the account alice@example.test in an
// AppState with a fake clock, for the outbox and draft tests that drive the back end directly.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "compose/compose.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/smtp_server.h"
#include "support/state_fixture.h"
#include "support/test_ca.h"
#include "support/test_env.h"

namespace ormel::test {

inline const std::string ALICE = "alice@example.test";

// Waits until `pred` holds, looking every 20 ms; false after `timeout` (a guard against a hang,
// not a measure of speed).
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

class SendingTest : public ::testing::Test {
 protected:
  void SetUp() override;

  AppState& app() { return f->app(); }
  // Replaces the SMTP server (stopping the old one first) with one of these options.
  void start_smtp(SmtpServerOptions options = {});

  // A plain message from alice to bob.
  Compose message(const std::string& subject = "Hej") const;
  // send_email, which must succeed.
  int64_t queue(const Compose& compose);
  // A plain message to `to`, queued, its undo window over and the events so far forgotten.
  int64_t queue_due_to(const std::string& to);
  // The stored bytes of an outbox row; none when the row is gone.
  std::optional<std::string> row_raw(int64_t id);
  // (status, error, send_after) of an outbox row; none when the row is gone.
  std::optional<std::vector<std::string>> row_state(int64_t id);
  // Names of the recorded events, in order.
  std::vector<std::string> event_names();
  // Alice's mail goes to 127.0.0.1:port (a relay, a scripted server) from now on.
  void send_via(uint16_t port);

  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<SmtpServer> smtp;
  std::unique_ptr<TrustTestCa> trust;
  std::unique_ptr<AppStateFixture> f;
};

}  // namespace ormel::test
