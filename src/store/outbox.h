#pragma once
// Table `outbox`: messages on their way out, and `outbox_raw`: each one's message bytes, kept
// apart so that a change of status never rewrites them. The life of a row (which status
// follows which, and who moves it) is written down in outbox/outbox.h; these are its steps.
// The caller holds the database lock around each call (one call is one step: the claim reads
// the row under the same hold, the cancel reads and deletes under it).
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
// The message's end is on its way to the server or its reply is awaited: the server may take
// it at any moment from here on, so no start sends it again by itself.
inline constexpr const char* DELIVERING = "delivering";
inline constexpr const char* WAITING = "waiting";
inline constexpr const char* PASSWORD = "password";
inline constexpr const char* ERROR = "error";
// The server may have the message or not; only the user sends it again.
inline constexpr const char* UNSURE = "unsure";
// Delivered, and the server refused its copy in Sent: the row says so until the user has read
// it (its message is gone).
inline constexpr const char* UNFILED = "unfiled";
// Accepted by the SMTP server; the row keeps the bytes until the account's IMAP server has
// its steps (answered flag, copy in Sent, draft removal). Never listed, cancelled, retried
// or sent again; send_after is when those steps may be tried (again).
inline constexpr const char* SENT = "sent";
// Taken back into the compose view ("Ändra"): kept, never sent by a pass, until the changed
// mail is stored elsewhere (queued again, saved as a draft) or the user sends it as it was.
inline constexpr const char* EDITING = "editing";
}  // namespace outbox_status

// The longest wait the program gives a row (the back-off of a copy in Sent): a row written
// without its wait (by a version before waits were kept) counts as having been given that.
inline constexpr int64_t LONGEST_WAIT_SECONDS = 15 * 60;

struct NewOutboxRow {
  std::string account;
  std::string raw;  // for the insert without a spool file
  std::string env_from;
  std::string env_to;  // bare addresses joined with "\n"
  std::string compose_json;
  std::string subject;
  int64_t send_after = 0;
  int64_t wait = LONGEST_WAIT_SECONDS;  // how long before send_after the row was queued
};

// What a pass needs of a row; the message itself is read on its own (outbox_raw).
struct OutboxRow {
  int64_t id = 0;
  std::string account;
  std::string env_from;
  std::string env_to;
  std::string compose_json;
  std::string subject;
  // Sending: the "try again later" answers (4xx) in a row. Sent: the server's refusals of the
  // copy in Sent without a response code.
  int64_t deferrals = 0;
  // Sending: the tries whose data moved more slowly than the floor, whatever failed between
  // them, since the row was queued by the user. Sent: the failed tries of its server steps, for
  // their back-off.
  int64_t tries = 0;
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

// Inserts a 'queued' row with an empty error, and its message; the new id.
Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row);
// The same with the message copied in from `raw` in pieces (`row.raw` is not used), in one
// transaction: the message is never whole in memory on its way in.
Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row, const SpoolFile& raw);

// The row when it has this status; none when it has not or is gone.
Result<std::optional<OutboxRow>> outbox_row_in(Database& db, int64_t id, std::string_view status);

// The stored message of a row; none when the row is gone. A row of an older outbox keeps its
// message where that outbox left it (schema.h), and is read from there.
Result<std::optional<std::string>> outbox_raw(Database& db, int64_t id);

// Rows that are due: `now` has reached their time, or their time lies further ahead than the
// wait they were given (the clock was put back since), which counts as reached. Every writer
// of a time stores the wait with it (`wait`, the seconds from the moment it was set).
//
// (id, account) of the 'queued' and 'waiting' rows due at `now`, ascending by id.
Result<std::vector<std::pair<int64_t, std::string>>> due_outbox_rows(Database& db, int64_t now);
// The same for the server steps of 'sent' rows.
Result<std::vector<std::pair<int64_t, std::string>>> due_sent_rows(Database& db, int64_t now);

// Makes the row 'sending' when it is 'queued' or 'waiting' and due at `now` (or `due` says it
// is, whatever its time), and reads it back, both or neither. None when no row changed
// (cancelled, retried, deleted, claimed by another pass, not due); the error when the claim or
// the read could not be made (a full disk): the row is left as it was.
Result<std::optional<OutboxRow>> claim_outbox_row(Database& db, int64_t id, int64_t now,
                                                  bool due = false);

// A 'sending' row becomes 'delivering' before the message's end is written, synced to the disk
// whatever the store's setting (a power cut must not take it back); fails unless exactly that
// row changed.
Status mark_outbox_delivering(Database& db, int64_t id);

// Status, error, send_after and its wait of a row being sent ('sending' or 'delivering'); the
// count of 4xx answers starts again, or with `deferred` goes up by one. The count of tries that
// moved too slowly goes up by one with `too_slow` and stays as it is otherwise (only a delivery
// or the user's retry clears it). False when no such row is there (its account was removed
// meanwhile).
Result<bool> set_outbox_outcome(Database& db, int64_t id, std::string_view status,
                                std::string_view error, int64_t send_after, int64_t wait,
                                bool deferred = false, bool too_slow = false);

// A row the server accepted ('delivering'), or one the user says arrived ('unsure'), becomes
// 'sent', its server steps due at once; whether it changed.
Result<bool> mark_outbox_sent(Database& db, int64_t id);

// Takes the server steps of a due 'sent' row for one attempt, putting the next one off to
// `retry_at` (as a failed try would), and reads the row. None when the row is gone, not due
// or taken meanwhile.
std::optional<OutboxRow> claim_sent_row(Database& db, int64_t id, int64_t now, int64_t retry_at);

// A failed try of a 'sent' row's server steps at `now`: counted, the next one at `until`; with
// `uncoded` the server's refusal without a response code is counted too. Without `a_try` the
// row only waits until `until` (its login found no room), nothing counted but `uncoded`.
Status put_off_sent_row(Database& db, int64_t id, int64_t now, int64_t until, bool uncoded,
                        bool a_try = true);

// The account's other 'sent' rows due before `until` wait until then too (no try counted).
Status put_off_account_sent_rows(Database& db, const std::string& account, int64_t now,
                                 int64_t until);
// Every 'sent' row due before `until` waits until then (no try counted).
Status put_off_all_sent_rows(Database& db, int64_t now, int64_t until);

// A 'queued' row becomes due at `send_after`, given `wait` seconds from now; true when it was
// still queued.
Result<bool> hold_queued_outbox_row(Database& db, int64_t id, int64_t send_after, int64_t wait);

// Queues a row again, due at once, error and its counts (4xx answers, tries too slow) cleared,
// when it failed, waits, is in doubt or was left being changed; whether a row changed.
Result<bool> requeue_outbox_row(Database& db, int64_t id);

Status delete_outbox_row(Database& db, int64_t id);
// A 'sent' row whose copy the server refused becomes 'unfiled' with `message`, its message
// deleted; whether this call changed it.
Result<bool> mark_outbox_unfiled(Database& db, int64_t id, std::string_view message);
// Deletes an 'unfiled' row (the user has read it); whether there was one.
Result<bool> delete_unfiled_row(Database& db, int64_t id);

// Every row still to be sent (not the 'sent' ones), by id.
Result<std::vector<OutboxItem>> list_outbox_rows(Database& db);

// The compose_json of a row the user may take back ('queued', 'waiting', 'password',
// 'error', 'editing'); none when there is no such row.
Result<std::optional<std::string>> cancellable_compose_json(Database& db, int64_t id);

// Deletes the row when the user may take it back; whether it was deleted. With the read
// above under one hold of the mutex, a pass cannot claim the row between the two.
Result<bool> delete_unless_sending(Database& db, int64_t id);
// The row becomes 'editing' (no pass takes it) when the user may take it back; whether it is.
Result<bool> mark_outbox_editing(Database& db, int64_t id);

// Every queued and waiting row due now, and the server steps of every sent one, except that
// none held until `sent_not_before` or later becomes due before then (0: none is held).
Status make_outbox_due(Database& db, int64_t sent_not_before = 0);

// The account's rows that wait for a new password go back to the queue, due now, without
// their error or count of 4xx answers.
Status requeue_password_waits(Database& db, const std::string& account);
// The accounts that have rows waiting for a new password.
Result<std::vector<std::string>> accounts_waiting_for_password(Database& db);

// What a start does with the rows a process left behind: 'sending' ones never reached the
// message's end and are queued again; 'delivering' ones may have been taken by the server and
// are in doubt, with `in_doubt_text`; the server steps of 'sent' ones are due.
Status settle_outbox_at_start(Database& db, std::string_view in_doubt_text);
// The rows left in the middle of a send, (id, 'sending' or 'delivering'), by id: what a start
// that could not settle them (no room on the disk) keeps in mind.
Result<std::vector<std::pair<int64_t, std::string>>> rows_left_in_a_send(Database& db);
// The same settling for these rows alone, all or none: a later write of what a start could not.
Status settle_outbox_rows(Database& db, const std::vector<int64_t>& ids,
                          std::string_view in_doubt_text);

}  // namespace ormel
