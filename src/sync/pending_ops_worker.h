#pragma once
// The pending-operations worker: carries queued moves and deletions out on the server.
#include <memory>
#include <string>

namespace ormel {

struct AppState;

// One pass over the due operations. Each due row is claimed ('queued' → 'running', exactly
// one row changed) before it is carried out, so two passes never do the same operation.
void run_pending_ops(AppState& state);

// Body of the pending-operations thread: a pass every 700 ms for the life of the process.
[[noreturn]] void run_pending_ops_worker(std::shared_ptr<AppState> state);

// Body of the short thread that sets \Seen on the server for a message just opened.
void mark_seen_on_server(std::shared_ptr<AppState> state, std::string account, std::string folder,
                         uint32_t uid);

}  // namespace ormel
