#pragma once
// The flush that makes both queues (outbox and pending operations) due at once before the
// program exits or installs an update.
#include <memory>

namespace ormel {

struct AppState;

// Makes every waiting outbox row (but one put off for longer than a minute) and queued
// operation due now and runs one pass of each.
void wake_queues(AppState& state);

// Body of the flush thread of the exit and update paths.
void flush_queues_thread(std::shared_ptr<AppState> state);

}  // namespace ormel
