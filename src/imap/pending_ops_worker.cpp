/*
 * Runs the pending-operations pass in an endless loop, sleeping 700 ms on the shared clock before
 * each pass.
 */
#include "imap/pending_ops_worker.h"

#include "state/app_state.h"

namespace ormel {

void run_pending_ops(AppState&) {}

void run_pending_ops_worker(std::shared_ptr<AppState> state) {
  while (true) {
    state->clock->sleep_ms(700);
    run_pending_ops(*state);
  }
}

}  // namespace ormel
