#pragma once
#include <memory>

namespace ormel {

struct AppState;

// One pass over the due outbox rows: each due message is sent and its server steps (copy in
// Sent, draft removal) follow at once; then the due server steps of messages sent before.
// The flush at exit runs it.
void run_outbox(AppState& state);

// The two halves of the worker's passes, one thread each: the due messages are sent (their
// server steps made due for the other half), and the due server steps are taken.
void run_outbox_sends(AppState& state);
void run_outbox_steps(AppState& state);

// Body of the outbox thread: a pass of sends every 700 ms for the life of the process, and a
// thread of its own with a pass of server steps every 700 ms.
[[noreturn]] void run_outbox_worker(std::shared_ptr<AppState> state);

}  // namespace ormel
