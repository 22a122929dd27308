// Exit requests and the quit thread: the first request is held back while the queues flush,
// later ones pass; the restart code is never held; the wait for the flush ends after 25 s
// even when a server never answers (the quit thread's clock is a fake one there, so the test
// does not wait the 25 s).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "smtp/smtp_text.h"
#include "store/probe/probe.h"
#include "support/test_ca.h"
#include "sync/pending_ops.h"
#include "sync/pending_ops_worker.h"
#include "shell/config.h"
#include "shell/quit.h"
#include "state/app_state.h"
#include "support/scripted_server.h"
#include "support/state_fixture.h"
#include "support/test_env.h"

namespace ormel::shell {
namespace {

// Records the exit the quit thread asks for.
struct ExitRecorder {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<int> code;
  ExitFn fn() {
    return [this](int c) {
      std::lock_guard lock(mu);
      code = c;
      cv.notify_all();
    };
  }
  std::optional<int> wait(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, timeout, [&] { return code.has_value(); });
    return code;
  }
};

// The real flush, telling when it ended.
struct RealFlush {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  FlushFn fn() {
    return [this](std::shared_ptr<AppState> state) {
      flush_queues_thread(std::move(state));
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    };
  }
  bool ended() {
    std::lock_guard lock(mu);
    return done;
  }
  // Waits for the end of a flush that was let go (a guard against a hang, not a measure).
  bool wait_ended() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return done; });
  }
};

// A monotonic clock that only moves when slept on.
struct FakeTiming {
  std::shared_ptr<std::atomic<int64_t>> now = std::make_shared<std::atomic<int64_t>>(5000);
  QuitTiming timing() {
    QuitTiming t;
    auto n = now;
    t.now_ms = [n] { return n->load(); };
    t.sleep_ms = [n](int64_t ms) { *n += ms; };
    return t;
  }
};

TEST(ExitRequest, FirstIsHeldUnlessItCarriesTheRestartCodeLaterOnesPass) {
  struct Case {
    std::optional<int> first_code;
    ExitDecision first;
  };
  for (const Case& c : {Case{std::nullopt, ExitDecision::Hold}, Case{0, ExitDecision::Hold},
                        Case{1, ExitDecision::Hold},
                        Case{RESTART_EXIT_CODE, ExitDecision::Pass}}) {
    test::AppStateFixture f;
    std::atomic<int> flushes{0};
    ExitRecorder exited;
    FlushFn flush = [&](std::shared_ptr<AppState>) { ++flushes; };

    EXPECT_EQ(on_exit_request(f.state, c.first_code, exited.fn(), real_quit_timing(), flush),
              c.first);
    EXPECT_TRUE(f.state->quitting.load());
    // The flush runs and the quit thread then asks for exit code 0, whatever the first code.
    EXPECT_EQ(exited.wait(), std::optional<int>(0));
    EXPECT_EQ(flushes.load(), 1);

    // A second request (the quit thread's own, a second close, a signal) passes at once and
    // starts nothing.
    EXPECT_EQ(on_exit_request(f.state, std::nullopt, exited.fn(), real_quit_timing(), flush),
              ExitDecision::Pass);
    EXPECT_EQ(on_exit_request(f.state, 0, exited.fn(), real_quit_timing(), flush),
              ExitDecision::Pass);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waits out a second flush
    EXPECT_EQ(flushes.load(), 1);
  }
}

TEST(ExitRequest, BeforeStartUpThereIsNothingToHold) {
  ExitRecorder exited;
  EXPECT_EQ(on_exit_request(nullptr, std::nullopt, exited.fn()), ExitDecision::Pass);
}

TEST(QuitSequence, EndsAsSoonAsTheFlushIsDone) {
  test::AppStateFixture f;
  ExitRecorder exited;
  std::atomic<bool> flushed{false};
  auto started = std::chrono::steady_clock::now();
  run_quit_sequence(f.state, exited.fn(), real_quit_timing(), [&](std::shared_ptr<AppState>) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    flushed = true;
  });
  EXPECT_TRUE(flushed.load());
  EXPECT_EQ(exited.code, std::optional<int>(0));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
}

// A server that takes the connection and then never says a word: the flush hangs in the
// pending-operations pass, and the program still ends 25 s (of the quit thread's clock) after
// the request.
TEST(QuitSequence, GivesUpOnAFlushThatHangsAfterTwentyFiveSeconds) {
  test::BlockSigpipe no_sigpipe;
  test::ScriptedServer server("HOLD\n");
  test::AppStateFixture f;
  const std::string id = "alice@example.test";
  f.add_account(test::imap_account(id, "127.0.0.1", server.port(), "alice"), "alicepw");
  ASSERT_TRUE(trash_message(f.app(), id, "inbox", 7).ok());

  RealFlush flush;

  FakeTiming clock;
  ExitRecorder exited;
  auto started = std::chrono::steady_clock::now();
  run_quit_sequence(f.state, exited.fn(), clock.timing(), flush.fn());
  EXPECT_EQ(exited.code, std::optional<int>(0));
  EXPECT_GE(clock.now->load() - 5000, 25000);
  EXPECT_LT(clock.now->load() - 5000, 25000 + 100 + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(server.wait_held());
  {
    EXPECT_FALSE(flush.ended()) << "the flush was still waiting for the server";
  }

  // Let the server go so the abandoned flush ends before the fixture does.
  server.release();
  EXPECT_TRUE(flush.wait_ended());
}

// A message whose end is out when the exit is asked for: the quit waits for the server's answer
// beyond the flush's 25 s, up to 60 s from the request, so that the next start does not find
// the mail in doubt; a server that never answers still lets the program end at 60 s. The quit's
// clock is a fake one that moves only once the server holds the message's end.
TEST(QuitSequence, WaitsForTheAnswerToAMessagesEndUpToAMinute) {
  using namespace std::string_literals;
  test::BlockSigpipe no_sigpipe;
  test::TrustTestCa trust;
  const std::string alice = "alice@example.test";
  const std::string up_to_end =
      "S: 220 smtp.example.test ESMTP\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 STARTTLS\n"
      "C: STARTTLS\nS: 220 go\nTLS\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 AUTH PLAIN\n"
      "C: AUTH PLAIN " + base64_encode("\0alice\0alicepw"s) + "\nS: 235 ok\n"
      "C: MAIL FROM:<alice@example.test>\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
      "C: DATA\nS: 354 go\nDATA\nHOLD\nS: 250 2.0.0 queued\nC: QUIT\nS: 221 bye\n";
  struct Case {
    const char* what;
    std::optional<int64_t> answer_at;  // the quit's milliseconds at which the server answers
    int64_t exit_at;
    const char* status_at_exit;
  };
  for (const Case& c : {Case{"answered at 30 s", 30000, 30000, "sent"},
                        Case{"never answered", std::nullopt, 60000, "delivering"}}) {
    SCOPED_TRACE(c.what);
    test::ScriptedServerOptions options;
    options.cert = test::test_ca().server;
    test::ScriptedServer server(up_to_end, options);
    test::AppStateFixture f;
    // An IMAP server that cannot be reached: the copy in Sent waits for the next start.
    Account account = test::imap_account(alice, "127.0.0.1", 1, "alice");
    account.smtp_host = "127.0.0.1";
    account.smtp_port = server.port();
    f.add_account(account, "alicepw");
    Compose mail;
    mail.account = alice;
    mail.to = "bob@example.test";
    mail.subject = "Vid stängning";
    mail.body = "Hej";
    const int64_t id = send_email(f.app(), mail).value();
    auto status = [&] {
      auto row = probe::outbox_row(f.app(), id);
      return row ? row->status : std::string("gone");
    };

    std::atomic<int64_t> now{0};
    bool held = false;
    QuitTiming timing;
    timing.now_ms = [&] { return now.load(); };
    timing.sleep_ms = [&](int64_t ms) {
      if (!held) held = server.wait_held();
      const int64_t before = now.load();
      now += ms;
      if (c.answer_at && before < *c.answer_at && now >= *c.answer_at) {
        server.release();
        // The answer is read and on record, and the send has ended (its QUIT too), before the
        // quit looks again: this clock does not move while the send ends.
        while (status() == "delivering" || outbox_awaits_reply(*f.state))
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    };
    RealFlush flush;
    std::optional<int64_t> exited_at;
    std::string status_at_exit;
    run_quit_sequence(f.state, [&](int) {
      exited_at = now.load();
      status_at_exit = status();
    }, timing, flush.fn());
    ASSERT_TRUE(exited_at);
    EXPECT_GE(*exited_at, c.exit_at);
    EXPECT_LE(*exited_at, c.exit_at + timing.poll_ms);
    EXPECT_EQ(status_at_exit, c.status_at_exit);
    EXPECT_EQ(server.messages().size(), 1u);

    // Let the server go so the abandoned flush ends before the fixture does.
    if (!c.answer_at) server.release();
    EXPECT_TRUE(flush.wait_ended());
  }
}

}  // namespace
}  // namespace ormel::shell
