#include "outbox/outbox_worker.h"

#include <thread>

#include "state/app_state.h"

namespace ormel {

void run_outbox_worker(std::shared_ptr<AppState> state) {
  std::thread([state] {
    while (true) {
      state->clock->sleep_ms(700);
      run_outbox_steps(*state);
    }
  }).detach();
  while (true) {
    state->clock->sleep_ms(700);
    run_outbox_sends(*state);
  }
}

}  // namespace ormel
