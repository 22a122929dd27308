#include "shell/quit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "outbox/flush.h"
#include "outbox/outbox_worker.h"
#include "shell/config.h"
#include "shell/texts.h"
#include "state/app_state.h"
#include "util/utf8_text.h"

namespace ormel::shell {

QuitTiming real_quit_timing() {
  QuitTiming t;
  t.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  t.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  return t;
}

void run_quit_sequence(std::shared_ptr<AppState> state, const ExitFn& exit_fn,
                       const QuitTiming& timing, FlushFn flush) {
  if (!flush) flush = flush_queues_thread;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([state, done, flush] {
      flush(state);
      done->store(true);
    }).detach();
  } catch (const std::system_error&) {
    // No flush thread: the queues stay for the next start, but the program must still end.
    done->store(true);
  }
  const int64_t start = timing.now_ms();
  while (!done->load() && timing.now_ms() - start < timing.limit_ms) timing.sleep_ms(timing.poll_ms);
  // A message whose end is out may be taken by the server any moment: its reply is waited for
  // a while longer, so that the next start does not find it in doubt.
  while (!done->load() && outbox_awaits_reply(*state) &&
         timing.now_ms() - start < timing.reply_limit_ms) {
    timing.sleep_ms(timing.poll_ms);
  }
  exit_fn(0);
}

ExitDecision on_exit_request(const std::shared_ptr<AppState>& state, std::optional<int> code,
                             ExitFn exit_fn, QuitTiming timing, FlushFn flush) {
  if (!state) return ExitDecision::Pass;  // nothing started yet, nothing to flush
  if (state->quitting.exchange(true)) return ExitDecision::Pass;
  try {
    std::thread([state, exit_fn = std::move(exit_fn), timing = std::move(timing),
                 flush = std::move(flush)] { run_quit_sequence(state, exit_fn, timing, flush); })
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", fill_text(QUIT_FAILED_TEXT, {e.what()}).c_str());
    std::fflush(stderr);
    _exit(101);
  }
  if (code && *code == RESTART_EXIT_CODE) return ExitDecision::Pass;
  return ExitDecision::Hold;
}

}  // namespace ormel::shell
