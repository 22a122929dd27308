#pragma once
// What other tests ask of the store that the program never asks itself: rows read back whole,
// counts, and rows of shapes the program never writes (any status, any UID, a damaged table).
// Tests seed through the store's own functions; only what those cannot say goes here, so no
// SQL is written outside the store and its tests.
//
// Every function throws std::runtime_error with SQLite's text when the database fails. A probe
// given the AppState holds its database mutex for the call; one given a Database takes no lock.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "store/database.h"

namespace ormel::probe {

// The connection a probe works on, with the database mutex held when it came from an AppState.
class Db {
 public:
  Db(Database& db) : db_(&db) {}  // NOLINT: implicit on purpose
  Db(AppState& state) : lock_(state.db_mutex), db_(&state.db) {}  // NOLINT
  Database& operator*() const { return *db_; }
  Database* operator->() const { return db_; }

 private:
  std::unique_lock<std::mutex> lock_;
  Database* db_;
};

// ---- messages ----

// One row of `messages`, every column as stored (raw: none when NULL).
struct StoredMessage {
  std::string account;
  std::string folder = "inbox";
  int64_t uid = 1;
  std::string from_name;
  std::string from_addr;
  std::string to_json = "[]";
  std::string cc_json = "[]";
  std::string subject;
  int64_t date = 0;
  int64_t seen = 0;
  int64_t has_att = 0;
  int64_t size = 0;
  std::string message_id;
  int64_t transient = 0;
  int64_t answered = 0;
  std::string in_reply_to;
  std::optional<std::string> raw;
};

// Every row, by account, folder and uid.
std::vector<StoredMessage> messages(Db db);
// The rows for which `keep` is true.
int64_t count_messages_where(Db db, const std::function<bool(const StoredMessage&)>& keep);
// The rows of one folder.
int64_t count_messages(Db db, const std::string& account, const std::string& folder);
// The rows whose raw message is stored (without reading the bodies).
int64_t count_messages_with_body(Db db);
// The lowest and highest uid of the whole table; throws when it is empty.
int64_t lowest_message_uid(Db db);
int64_t highest_message_uid(Db db);

// A row of any shape, every column as given: UIDs outside 0..4294967295, flags other than 0
// and 1. The program's own writes cannot make those.
void insert_message_row(Db db, const StoredMessage& row);
// A stored row's size, or its transient flag, changed in place.
void set_message_size(Db db, const std::string& account, const std::string& folder, int64_t uid,
                      int64_t size);
void set_message_transient(Db db, const std::string& account, const std::string& folder,
                           int64_t uid, bool transient);

// ---- pending_ops ----

struct StoredPendingOp {
  int64_t id = 0;
  std::string account;
  std::string folder;
  int64_t uid = 0;
  std::string op;
  int64_t run_after = 0;
  std::string status;

  bool operator==(const StoredPendingOp&) const = default;
};

// Every row, by id.
std::vector<StoredPendingOp> pending_ops(Db db);
// The row's status, whatever it was.
void set_pending_op_status(Db db, int64_t id, const std::string& status);
// The row's due time (seconds since 1970), whatever it was.
void set_pending_op_run_after(Db db, int64_t id, int64_t run_after);
// From now on every insert into pending_ops fails with "disk full" and every delete with
// "read only"; allow_pending_op_inserts lifts the first.
void refuse_pending_op_writes(Db db);
void allow_pending_op_inserts(Db db);

// Writes that fail with "disk full" from now on, until lift_disk_full: the insert of one
// message row, the storing of one message's raw text, or a contact's use counted past `uses`.
void refuse_message_insert(Db db, int64_t uid);
void refuse_raw_message_write(Db db, int64_t uid);
void refuse_contact_uses_above(Db db, int64_t uses);
void lift_disk_full(Db db);

// The connection leaves the log as it is when it closes, even as the store's last one (SQLite
// otherwise writes the log into the store then, and syncs it): what a power cut may take back
// is not put on the disk by a test's own connection going.
void keep_log_at_close(Database& db);

// ---- outbox ----

struct StoredOutboxRow {
  int64_t id = 0;  // 0: the next id
  std::string account;
  std::string raw;
  std::string env_from;
  std::string env_to;
  std::string compose_json;
  std::string subject;
  int64_t send_after = 0;
  std::string status = "queued";
  std::string error;
  int64_t tries = 0;
  int64_t deferrals = 0;
  int64_t wait = 900;  // the wait send_after was set with (the store's default)
};

// Every row, by id.
std::vector<StoredOutboxRow> outbox_rows(Db db);
// The row with the given id; none when there is none.
std::optional<StoredOutboxRow> outbox_row(Db db, int64_t id);
// A row in any status at any time, with its id when given; the new id.
int64_t insert_outbox_row(Db db, const StoredOutboxRow& row);
// Every row goes.
void clear_outbox(Db db);
// The outbox as the version before left it, on a store that has none yet: the message bytes in
// the rows, the calendar's column, statuses of that version ('sending' lasted until the
// server's reply; a message without a reply to its end was 'waiting' with its own text). The
// rows' `tries` and `wait` are not kept: that version had neither.
void make_older_outbox(Db db, const std::vector<StoredOutboxRow>& rows);
// Messages as a version before the answered mark and the replies' column kept them, on a store
// that has none yet: `count` messages of `bytes` each in the account's Sent, whose deletion by
// the upgrade (its Sent is fetched anew) writes about as much to the log.
void make_older_messages(Db db, const std::string& account, int count, size_t bytes);
// Moving a row to this status fails with "disk full" from now on, until lift_disk_full.
void refuse_outbox_status(Db db, const std::string& status);
// The same for 'sent'.
void refuse_outbox_sent_mark(Db db);
// A row goes, as with its account, at the moment it would be moved to this status (the move
// then changes nothing), from now on.
void remove_outbox_row_at(Db db, const std::string& status);
// Every write of the outbox fails with "disk full" from now on (inserts, changes and deletes of
// rows and of their messages), until lift_disk_full.
void refuse_outbox_writes(Db db);


// ---- folder_state, user_folders, contacts ----

struct StoredFolderState {
  std::string account;
  std::string folder;
  int64_t uidvalidity = 0;
};
// Every row, by account and folder.
std::vector<StoredFolderState> folder_states(Db db);

struct StoredUserFolder {
  std::string account;
  std::string key;
  std::string label;
};
// Every row, by account and key.
std::vector<StoredUserFolder> user_folders(Db db);
// (key, label) of one account's rows, by key.
std::vector<std::vector<std::string>> user_folder_pairs(Db db, const std::string& account);

struct StoredContact {
  std::string account;
  std::string addr;
  std::string name;
  int64_t uses = 0;
  int64_t last = 0;
};
// Every row, by account and address.
std::vector<StoredContact> contacts(Db db);

// ---- any table ----

// The rows of `table` whose account is `account` (and whose folder is `folder`).
int64_t count_rows(Db db, const std::string& table, const std::string& account);
int64_t count_rows(Db db, const std::string& table, const std::string& account,
                   const std::string& folder);
// The table is gone: the store's next use of it fails.
void drop_table(Db db, const std::string& table);
// SQLite's journal mode of the connection ("wal", "delete", ...).
std::string journal_mode(Db db);

// A database of its own at `file` (not the program's schema) filled with a few hundred pages of
// random bytes: a file to damage.
void write_filler_database(const std::filesystem::path& file);

}  // namespace ormel::probe
