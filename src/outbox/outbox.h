#pragma once
// The outbox: send_email queues a built message due in 5 s (the undo window), and the three
// commands with which the page lists, retries and takes back queued mail. The pass that sends
// is run_outbox (outbox_worker.h).
//
// Status of a row (column `status`) and who moves it:
//   new → queued (send_email, due now + 5)
//   queued/waiting, due → sending (a pass claims it; the only way into 'sending')
//   sending → sent (accepted by the server) | waiting (offline, now + 20; or a 4xx answer,
//             now + 60, the MAX_DEFERRALS-th in a row → error; or the whole message written
//             and no reply to it, now + 3600) |
//             password (login refused, never) | error (anything else, never)
//   sending, stays (accepted, but the mark could not be written: kept in memory, the mark
//             tried again, never sent again in this run)
//   sent → deleted (the IMAP steps done, or refused by the server for good; while the server
//             cannot be reached or refuses for now, every 'sent' row of the account is put
//             off together, 20 s and then as long again as it has waited, at most 15 min;
//             after two days of that the row ends, and a copy never kept in Sent is told)
//   anything but sending/sent → queued, due at once (retry_send); password → queued
//             (clear_auth_problem)
//   anything but sending/sent → deleted (cancel_send, when its Compose can be given back)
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
// A server that answers "try again later" (4xx) is asked again a minute later; the tenth
// such answer in a row ends in "error" with its text: about ten minutes, past greylisting
// and short overloads, and the user is not left waiting for good.
inline constexpr int64_t DEFERRED_RETRY_SECONDS = 60;
inline constexpr int64_t MAX_DEFERRALS = 10;
// The server steps of a sent message that could not be done wait at most this long between
// tries, and end after this long.
inline constexpr int64_t STEPS_LONGEST_DELAY_SECONDS = 15 * 60;
inline constexpr int64_t STEPS_GIVE_UP_SECONDS = 2 * 24 * 3600;
// A message written whole whose reply never came may have been delivered: it is sent again
// only an hour later (the flush at exit does not hurry it), not at once.
inline constexpr int64_t UNCONFIRMED_RETRY_SECONDS = 3600;
// A delivery whose mark could not be written is tried again after 20 s, the wait doubling up
// to 10 minutes.
inline constexpr int64_t RECORD_RETRY_SECONDS = 20;
inline constexpr int64_t MAX_RECORD_RETRY_SECONDS = 600;

// Builds the message (its errors come back unchanged, nothing stored) and queues it due in
// 5 s; the new outbox id. Emits "outbox".
Result<int64_t> send_email(AppState& state, const Compose& compose);

// Every row, all accounts and statuses, by id.
Result<std::vector<OutboxItem>> outbox_list(AppState& state);
Json outbox_items_json(const std::vector<OutboxItem>& items);

// A row that is not being sent and not sent already becomes queued, due at once, error
// cleared; an unknown id is no error. Emits "outbox".
Status retry_send(AppState& state, int64_t id);

// Takes a row back unless a pass is sending it or sent it: its Compose, or none (unknown id,
// being sent,
// or a stored Compose that cannot be read, whose row then stays to be sent or retried).
// Emits "outbox" unless the store failed.
Result<std::optional<Compose>> cancel_send(AppState& state, int64_t id);

}  // namespace ormel
