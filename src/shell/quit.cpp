/*
 * Starts the quit on the first exit request. on_exit_request marks the state as quitting and hands
 * the work to a detached thread, which runs flush_and_wait and then calls exit_fn(0).
 */
#include "shell/quit.h"

#include <unistd.h>

#include <cstdio>
#include <thread>

#include "outbox/flush.h"
#include "shell/config.h"
#include "shell/texts.h"
#include "state/app_state.h"
#include "util/utf8_text.h"

namespace ormel::shell {

QuitTiming real_quit_timing() { return real_flush_wait(25000); }

void run_quit_sequence(std::shared_ptr<AppState> state, const ExitFn& exit_fn,
                       const QuitTiming& timing, FlushFn flush) {
  flush_and_wait(std::move(state), timing, std::move(flush));
  exit_fn(0);
}

ExitDecision on_exit_request(const std::shared_ptr<AppState>& state, std::optional<int> code,
                             ExitFn exit_fn, QuitTiming timing, FlushFn flush) {
  if (!state) return ExitDecision::Pass;  // nothing started yet, nothing to flush
  // exchange returns the earlier value, so only the first request, even among concurrent ones,
  // finds false and starts a thread.
  if (state->quitting.exchange(true)) return ExitDecision::Pass;
  try {
    std::thread([state, exit_fn = std::move(exit_fn), timing = std::move(timing),
                 flush = std::move(flush)] { run_quit_sequence(state, exit_fn, timing, flush); })
        .detach();
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "%s\n", fill_text(QUIT_FAILED_TEXT, {e.what()}).c_str());
    std::fflush(stderr);
    // Without a quit thread nothing would ever call exit_fn, so the process ends here.
    _exit(101);
  }
  if (code && *code == RESTART_EXIT_CODE) return ExitDecision::Pass;
  return ExitDecision::Hold;
}

}  // namespace ormel::shell
