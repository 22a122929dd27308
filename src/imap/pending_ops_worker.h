#pragma once
#include <memory>

namespace ormel {

struct AppState;

// One pass over the due pending operations.
void run_pending_ops(AppState& state);

// Body of the pending-operations thread: a pass every 700 ms for the life of the process.
[[noreturn]] void run_pending_ops_worker(std::shared_ptr<AppState> state);

}  // namespace ormel
