#pragma once
// The flush that makes both queues (outbox and pending operations) due at once before the
// program exits or installs an update.
#include <memory>

namespace ormel {

struct AppState;

// Makes every queued and waiting outbox row, the server steps of every sent one (but those a
// start holds back, until their time) and every queued operation due now, writes the send
// outcomes not on record yet, and runs one pass of each queue, side by side.
void wake_queues(AppState& state);

// Body of the flush thread of the exit and update paths.
void flush_queues_thread(std::shared_ptr<AppState> state);

}  // namespace ormel
