#include "imap/sync_loop.h"

#include "state/app_state.h"

namespace ormel {

void run_sync_loop(std::shared_ptr<AppState> state) {
  while (!state->quitting.load()) {
    // Wait up to 30 s in half-second steps; a set wake flag starts the next round at once.
    for (int step = 0; step < 60; ++step) {
      if (state->wake.exchange(false) || state->quitting.load()) break;
      state->clock->sleep_ms(500);
    }
  }
}

}  // namespace ormel
