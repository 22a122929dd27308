#pragma once
// Table `outbox`: messages waiting to be sent. The caller holds the database lock around each
// call (one call is one step: the claim reads the row under the same hold, the cancel reads and
// deletes under it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The values of the status column.
namespace outbox_status {
inline constexpr const char* QUEUED = "queued";
inline constexpr const char* SENDING = "sending";
inline constexpr const char* WAITING = "waiting";
inline constexpr const char* PASSWORD = "password";
inline constexpr const char* ERROR = "error";
// Accepted by the SMTP server; the row keeps the bytes until the account's IMAP server has
// its steps (answered flag, copy in Sent, draft removal). Never listed, cancelled, retried
// or sent again; send_after is when those steps may be tried (again).
inline constexpr const char* SENT = "sent";
}  // namespace outbox_status

struct NewOutboxRow {
  std::string account;
  std::string raw;
  std::string env_from;
  std::string env_to;  // bare addresses joined with "\n"
  std::string compose_json;
  std::string subject;
  int64_t send_after = 0;
};

// What a pass needs of a claimed row.
struct OutboxRow {
  int64_t id = 0;
  std::string account;
  std::string raw;
  std::string env_from;
  std::string env_to;
  std::string compose_json;
  std::string subject;
  int64_t deferrals = 0;  // "try again later" answers in a row
  int64_t put_off_since = 0;  // 'sent': when its server steps were first put off; 0 never
};

// One row as the page lists it.
struct OutboxItem {
  int64_t id = 0;
  std::string account;
  std::string subject;
  std::string status;
  std::string error;
  int64_t send_after = 0;
};

// Inserts a 'queued' row with an empty error; the new id.
Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row);
// The same with the message copied in from `raw` in pieces (`row.raw` is not used), in one
// transaction: the message is never whole in memory on its way in.
Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row, const SpoolFile& raw);

// Ids of the 'queued' and 'waiting' rows due at `now`, ascending.
Result<std::vector<int64_t>> due_outbox_ids(Database& db, int64_t now);

// Makes the row 'sending' when it is 'queued' or 'waiting', and reads it back. None when no
// row changed (cancelled, retried, deleted or claimed by another pass) or the read failed.
std::optional<OutboxRow> claim_outbox_row(Database& db, int64_t id);

// Status, error and send_after of one row, whatever its status now; the count of 4xx answers
// starts again.
Status set_outbox_state(Database& db, int64_t id, std::string_view status,
                        std::string_view error, int64_t send_after);

// The same for a send the server put off (a 4xx answer), which also counts the answer.
Status set_outbox_deferred(Database& db, int64_t id, std::string_view status,
                           std::string_view error, int64_t send_after);

// A 'sending' row the server accepted becomes 'sent', its server steps due at `steps_at`.
Status mark_outbox_sent(Database& db, int64_t id, int64_t steps_at);

// Ids of the 'sent' rows whose server steps are due at `now`, ascending.
Result<std::vector<int64_t>> due_sent_ids(Database& db, int64_t now);

// Takes the server steps of a due 'sent' row for one attempt, putting the next one off to
// `retry_at`, and reads the row without its message (`raw` stays empty: it is read once a
// server session is had). None when the row is gone, not due or taken meanwhile.
std::optional<OutboxRow> claim_sent_row(Database& db, int64_t id, int64_t now, int64_t retry_at);

// The stored message of a row; none when the row is gone.
Result<std::optional<std::string>> outbox_raw(Database& db, int64_t id);

// Puts off the server steps of every 'sent' row of the account to `until`; a row put off for
// the first time keeps `now` as the start of its waiting.
Status put_off_sent_rows(Database& db, const std::string& account, int64_t now, int64_t until);

// When the account's 'sent' rows that wait longest were first put off; 0 when none was.
Result<int64_t> first_put_off(Database& db, const std::string& account);

// The account's 'sent' rows first put off before `before`, ascending by id: (id, subject).
Result<std::vector<std::pair<int64_t, std::string>>> sent_rows_put_off_before(
    Database& db, const std::string& account, int64_t before);

// The next try of a 'sent' row's server steps; none when the row is gone or not 'sent'.
Result<std::optional<int64_t>> sent_row_next_try(Database& db, int64_t id);

// A 'sent' row's server steps due at once (handed from the pass that sent it to another).
Status make_sent_row_due(Database& db, int64_t id);

// Queues a row again, due at once, error and count of 4xx answers cleared, unless a pass is
// sending it or it was sent; whether a row changed.
Result<bool> requeue_outbox_row(Database& db, int64_t id);

Status delete_outbox_row(Database& db, int64_t id);

// Every row still to be sent (not the 'sent' ones), by id.
Result<std::vector<OutboxItem>> list_outbox_rows(Database& db);

// The compose_json of a row that is neither 'sending' nor 'sent'; none when there is no
// such row.
Result<std::optional<std::string>> cancellable_compose_json(Database& db, int64_t id);

// Deletes the row unless it is 'sending' or 'sent'; whether it was deleted. With the read
// above under one hold of the mutex, a pass cannot claim the row between the two.
Result<bool> delete_unless_sending(Database& db, int64_t id);


// Every queued row due now, and every waiting one due by `waiting_until` (one put off for
// longer stays so), and the server steps of every sent one.
Status make_outbox_due(Database& db, int64_t waiting_until);

// The account's rows that wait for a new password go back to the queue, due now, without
// their error or count of 4xx answers.
Status requeue_password_waits(Database& db, const std::string& account);

}  // namespace ormel
