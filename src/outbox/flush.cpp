#include "outbox/flush.h"

#include <mutex>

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
    // Not a message that may have been delivered already: it keeps its long wait.
    (void)make_outbox_due(state.db, state.now() + DEFERRED_RETRY_SECONDS);
    (void)make_pending_ops_due(state.db);
  }
  run_outbox(state);
  run_pending_ops(state);
}

void flush_queues_thread(std::shared_ptr<AppState> state) {
  wake_queues(*state);
  state.reset();
}

}  // namespace ormel
