#pragma once
// The outbox: send_email queues a built message due in 5 s (the undo window), and the three
// commands with which the page lists, retries and takes back queued mail. The pass that sends
// is run_outbox (outbox_worker.h).
//
// Status of a row (column `status`) and who moves it:
//   new → queued (send_email, due now + 5)
//   queued/waiting, due → sending (a pass claims it; the only way into 'sending')
//   sending → deleted (accepted by the server) | waiting (offline, now + 20) |
//             password (login refused, never) | error (anything else, never)
//   any → queued, due at once (retry_send); password → queued (clear_auth_problem)
//   anything but sending → deleted (cancel_send, when its Compose can be given back)
//   sending → queued (start-up, for a process that died while sending)
#include <cstdint>
#include <optional>
#include <vector>

#include "compose/compose.h"
#include "core/error.h"
#include "store/outbox.h"
#include "util/json.h"

namespace ormel {

struct AppState;

// The undo window of a new row, and the retry delay after a network failure.
inline constexpr int64_t SEND_DELAY_SECONDS = 5;
inline constexpr int64_t OFFLINE_RETRY_SECONDS = 20;

// Builds the message (its errors come back unchanged, nothing stored) and queues it due in
// 5 s; the new outbox id. Emits "outbox".
Result<int64_t> send_email(AppState& state, const Compose& compose);

// Every row, all accounts and statuses, by id.
Result<std::vector<OutboxItem>> outbox_list(AppState& state);
Json outbox_items_json(const std::vector<OutboxItem>& items);

// Any row becomes queued, due at once, error cleared; an unknown id is no error. Emits
// "outbox".
Status retry_send(AppState& state, int64_t id);

// Takes a row back unless a pass is sending it: its Compose, or none (unknown id, being sent,
// or a stored Compose that cannot be read, whose row then stays to be sent or retried).
// Emits "outbox" unless the store failed.
Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id);

}  // namespace ormel
