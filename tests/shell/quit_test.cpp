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

  std::mutex mu;
  std::condition_variable cv;
  bool flush_ended = false;
  FlushFn flush = [&](std::shared_ptr<AppState> state) {
    flush_queues_thread(std::move(state));
    std::lock_guard lock(mu);
    flush_ended = true;
    cv.notify_all();
  };

  FakeTiming clock;
  ExitRecorder exited;
  auto started = std::chrono::steady_clock::now();
  run_quit_sequence(f.state, exited.fn(), clock.timing(), flush);
  EXPECT_EQ(exited.code, std::optional<int>(0));
  EXPECT_GE(clock.now->load() - 5000, 25000);
  EXPECT_LT(clock.now->load() - 5000, 25000 + 100 + 1);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
  ASSERT_TRUE(server.wait_held());
  {
    std::lock_guard lock(mu);
    EXPECT_FALSE(flush_ended) << "the flush was still waiting for the server";
  }

  // Let the server go so the abandoned flush ends before the fixture does.
  server.release();
  std::unique_lock lock(mu);
  EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(60), [&] { return flush_ended; }));
}

}  // namespace
}  // namespace ormel::shell
