#include "outbox/flush.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <system_error>
#include <thread>

#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "store/pending_ops.h"
#include "sync/pending_ops_worker.h"

namespace ormel {

void wake_queues(AppState& state) {
  // A store this version could not make its own is left as it is: nothing goes out of it.
  if (state.store_not_upgraded) return;
  // The copies a start found stay held as long as the start said (hold_copies_after_start):
  // an APPEND the last process left on its way may not have landed yet.
  int64_t held = 0;
  {
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    held = memory.copies_held_until;
  }
  if (has_come(held, COPIES_AFTER_START_SECONDS, state.now())) held = 0;
  {
    // The window that could take a mail back is gone: every mail goes now.
    OutboxMemory& memory = outbox_memory(state);
    std::lock_guard lock(memory.mutex);
    memory.undo.clear();
  }
  {
    std::lock_guard lock(state.db_mutex);
    (void)make_outbox_due(state.db, held);
    (void)make_pending_ops_due(state.db);
  }
  // A send the server accepted but the table was not told of yet is told now, so the next
  // start does not find its row in doubt.
  write_unwritten_outcomes(state, /*at_once=*/true);
  // Side by side: a mail server that keeps the outbox waiting does not hold the moves back.
  std::thread ops;
  try {
    ops = std::thread([&state] { run_pending_ops(state); });
  } catch (const std::system_error&) {
    run_pending_ops(state);
  }
  run_outbox(state);
  if (ops.joinable()) ops.join();
}

void flush_queues_thread(std::shared_ptr<AppState> state) {
  wake_queues(*state);
  state.reset();
}

FlushWait real_flush_wait(int64_t limit_ms) {
  FlushWait w;
  w.now_ms = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  w.sleep_ms = [](int64_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
  w.limit_ms = limit_ms;
  return w;
}

void flush_and_wait(std::shared_ptr<AppState> state, const FlushWait& wait, FlushFn flush) {
  if (!flush) flush = flush_queues_thread;
  auto done = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread([state, done, flush] {
      flush(state);
      done->store(true);
    }).detach();
  } catch (const std::system_error&) {
    done->store(true);
  }
  const int64_t start = wait.now_ms();
  while (!done->load() && wait.now_ms() - start < wait.limit_ms) wait.sleep_ms(wait.poll_ms);
  // A message whose end is out may be taken by the server any moment: its reply is waited for
  // a while longer.
  while (!done->load() && outbox_awaits_reply(*state) &&
         wait.now_ms() - start < wait.reply_limit_ms) {
    wait.sleep_ms(wait.poll_ms);
  }
  write_back_store_log(*state);
}

void write_back_store_log(AppState& state) {
  // The store's lock is held only around statements; one that a flush left hanging on a
  // failing disk never holds the end of the process up for long: the next start writes the
  // log back then.
  std::unique_lock lock(state.db_mutex, std::defer_lock);
  for (int tries = 0; !lock.try_lock(); ++tries) {
    if (tries == 200) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  (void)state.db.truncate_log();
}

}  // namespace ormel
