#include "outbox/flush.h"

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

}  // namespace ormel
