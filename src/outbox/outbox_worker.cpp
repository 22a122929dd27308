#include "outbox/outbox_worker.h"

#include "state/app_state.h"

namespace ormel {

void run_outbox_worker(std::shared_ptr<AppState> state) {
  while (true) {
    state->clock->sleep_ms(700);
    run_outbox(*state);
  }
}

}  // namespace ormel
