#pragma once
// Table `outbox`: messages waiting to be sent. The caller holds the database lock around each
// call (one call is one step: the claim reads the row under the same hold, the cancel reads and
// deletes under it).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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

// Status, error and send_after of one row, whatever its status now.
Status set_outbox_state(Database& db, int64_t id, std::string_view status,
                        std::string_view error, int64_t send_after);

Status delete_outbox_row(Database& db, int64_t id);

// Every row, by id.
Result<std::vector<OutboxItem>> list_outbox_rows(Database& db);

// The compose_json of a row that is not 'sending'; none when there is no such row.
Result<std::optional<std::string>> cancellable_compose_json(Database& db, int64_t id);

// Deletes the row unless it is 'sending'; whether it was deleted. With the read above under
// one hold of the mutex, a pass cannot claim the row between the two.
Result<bool> delete_unless_sending(Database& db, int64_t id);


// Every queued or waiting row due now.
Status make_outbox_due(Database& db);

// The account's rows that wait for a new password go back to the queue, due now, without
// their error.
Status requeue_password_waits(Database& db, const std::string& account);

}  // namespace ormel
