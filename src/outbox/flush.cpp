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
  {
    std::lock_guard lock(state.db_mutex);
    (void)make_outbox_due(state.db);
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
