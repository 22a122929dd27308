#pragma once
#include <memory>

namespace ormel {

struct AppState;

// Body of the sync thread: rounds until `quitting` is set, waiting between rounds in 0.5 s
// steps that a set `wake` flag cuts short.
void run_sync_loop(std::shared_ptr<AppState> state);

}  // namespace ormel
