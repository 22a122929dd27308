#include "outbox/flush.h"

#include <mutex>

#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "sync/pending_ops_worker.h"

namespace ormel {

void wake_queues(AppState& state) {
  {
    std::lock_guard lock(state.db_mutex);
    (void)state.db.exec("UPDATE outbox SET send_after=0 WHERE status IN ('queued','waiting')");
    (void)state.db.exec("UPDATE pending_ops SET run_after=0 WHERE status='queued'");
  }
  run_outbox(state);
  run_pending_ops(state);
}

void flush_queues_thread(std::shared_ptr<AppState> state) {
  wake_queues(*state);
  state.reset();
}

}  // namespace ormel
