#pragma once
#include <memory>

namespace ormel {

struct AppState;

// One pass over the due outbox rows.
void run_outbox(AppState& state);

// Body of the outbox thread: a pass every 700 ms for the life of the process.
[[noreturn]] void run_outbox_worker(std::shared_ptr<AppState> state);

}  // namespace ormel
