/*
 * Test probes read and write the store's SQLite tables directly, for what the store's own
 * functions never do. Each public function prepares one statement through the file-local helpers,
 * binds its arguments, and steps or runs it; the helpers turn every CommandError into
 * std::runtime_error. Readers copy each row column by column into the matching Stored struct, in a
 * fixed ORDER BY. Failures are injected by creating triggers that RAISE(ABORT) on chosen writes,
 * and several of these share the name disk_full, so only one of them can exist at a time until
 * lift_disk_full drops it.
 */
#include "store/probe/probe.h"

#include <stdexcept>

namespace ormel::probe {

namespace {

// Every helper below funnels a failed result through here, so callers see only the error's message
// text and not its kind.
[[noreturn]] void fail(const CommandError& e) { throw std::runtime_error(e.message); }

// The statement is moved out of the result, so the caller owns it for its binds and steps.
Statement prepare(Database& db, const std::string& sql) {
  auto st = db.prepare_once(sql);
  if (!st) fail(st.error());
  return std::move(*st);
}

// True while a row is ready and false once the statement is done; a step error throws instead of
// ending the loop, so no reader returns a shortened list.
bool next(Statement& st) {
  auto row = st.step();
  if (!row) fail(row.error());
  return *row;
}

// For statements that return no rows, such as INSERT, UPDATE and DELETE.
void run(Statement& st) {
  if (auto s = st.run(); !s) fail(s.error());
}

// Callers pass several statements separated by semicolons here, such as a schema or two triggers
// at once.
void exec(Database& db, const std::string& sql) {
  if (auto s = db.exec(sql); !s) fail(s.error());
}

// Reads column 0 of the first row. MIN or MAX over an empty table yields one NULL row, which
// throws here rather than returning 0. COUNT(*) always yields a number, so a count over no rows
// returns 0.
int64_t single_int(Statement& st, const std::string& what) {
  if (!next(st) || st.column_is_null(0)) throw std::runtime_error("no value: " + what);
  return st.column_int(0);
}

// The range constructor uses the blob's length, so embedded NUL bytes are kept.
std::string blob_text(const Statement& st, int col) {
  auto bytes = st.column_blob(col);
  return std::string(bytes.begin(), bytes.end());
}

// Table names come from the tests themselves, never from outside: still, only plain names.
const std::string& table_name(const std::string& table) {
  // A table name cannot be bound as a parameter, so it is checked by exact match against six known
  // names before any SQL is built. Anything else throws invalid_argument, and the caller's own
  // string is returned unchanged.
  for (const char* known :
       {"messages", "folder_state", "contacts", "outbox", "pending_ops", "user_folders"})
    if (table == known) return table;
  throw std::invalid_argument("no such table: " + table);
}

}  // namespace

// ---- messages ----

std::vector<StoredMessage> messages(Db db) {
  // The column positions in this SELECT are the indexes read below; ORDER BY gives a fixed order
  // that tests can compare against.
  auto st = prepare(*db,
                    "SELECT account, folder, uid, from_name, from_addr, to_json, cc_json, subject, "
                    "date, seen, has_att, size, message_id, transient, answered, in_reply_to, raw "
                    "FROM messages ORDER BY account, folder, uid");
  std::vector<StoredMessage> out;
  while (next(st)) {
    StoredMessage m;
    m.account = st.column_text(0);
    m.folder = st.column_text(1);
    m.uid = st.column_int(2);
    m.from_name = st.column_text(3);
    m.from_addr = st.column_text(4);
    m.to_json = st.column_text(5);
    m.cc_json = st.column_text(6);
    m.subject = st.column_text(7);
    m.date = st.column_int(8);
    m.seen = st.column_int(9);
    m.has_att = st.column_int(10);
    m.size = st.column_int(11);
    m.message_id = st.column_text(12);
    m.transient = st.column_int(13);
    m.answered = st.column_int(14);
    m.in_reply_to = st.column_text(15);
    // A NULL raw stays nullopt, while an empty blob becomes an empty string, so "not stored" and
    // "stored empty" stay distinct.
    if (!st.column_is_null(16)) m.raw = blob_text(st, 16);
    out.push_back(std::move(m));
  }
  return out;
}

int64_t count_messages_where(Db db, const std::function<bool(const StoredMessage&)>& keep) {
  int64_t n = 0;
  // This reads every row, raw bodies included, and filters in C++. Passing *db builds a second Db
  // from a plain Database, which takes no lock, so a caller's held AppState mutex is not locked a
  // second time.
  for (const auto& m : messages(*db))
    if (keep(m)) ++n;
  return n;
}

int64_t count_messages(Db db, const std::string& account, const std::string& folder) {
  // Delegates with the fixed table name; *db again avoids relocking the mutex.
  return count_rows(*db, "messages", account, folder);
}

int64_t count_messages_with_body(Db db) {
  // Tests raw only for NULL, so no body is read.
  auto st = prepare(*db, "SELECT COUNT(*) FROM messages WHERE raw IS NOT NULL");
  return single_int(st, "messages with a body");
}

int64_t lowest_message_uid(Db db) {
  // Throws on an empty table, through single_int's NULL check.
  auto st = prepare(*db, "SELECT MIN(uid) FROM messages");
  return single_int(st, "lowest uid");
}

int64_t highest_message_uid(Db db) {
  auto st = prepare(*db, "SELECT MAX(uid) FROM messages");
  return single_int(st, "highest uid");
}

// Binds all 17 columns as given, with no range checks, so out-of-range UIDs and flags other than 0
// and 1 reach the table.
void insert_message_row(Db db, const StoredMessage& r) {
  auto st = prepare(*db,
                    "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, "
                    "cc_json, subject, date, seen, has_att, size, message_id, transient, answered, "
                    "in_reply_to, raw) VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,"
                    "?16,?17)");
  st.bind(1, r.account).bind(2, r.folder).bind(3, r.uid).bind(4, r.from_name);
  st.bind(5, r.from_addr).bind(6, r.to_json).bind(7, r.cc_json).bind(8, r.subject);
  st.bind(9, r.date).bind(10, r.seen).bind(11, r.has_att).bind(12, r.size);
  st.bind(13, r.message_id).bind(14, r.transient).bind(15, r.answered).bind(16, r.in_reply_to);
  // An absent raw becomes NULL; a present one, even if empty, becomes a blob. This mirrors how
  // messages() reads the column back.
  if (r.raw) {
    st.bind_blob(17, r.raw->data(), r.raw->size());
  } else {
    st.bind_null(17);
  }
  run(st);
}

void set_message_size(Db db, const std::string& account, const std::string& folder, int64_t uid,
                      int64_t size) {
  // The parameters are numbered, so ?4 can come first in the text. A key that matches no row
  // changes nothing and raises no error.
  auto st = prepare(*db, "UPDATE messages SET size=?4 WHERE account=?1 AND folder=?2 AND uid=?3");
  st.bind(1, account).bind(2, folder).bind(3, uid).bind(4, size);
  run(st);
}

void set_message_transient(Db db, const std::string& account, const std::string& folder,
                           int64_t uid, bool transient) {
  auto st =
      prepare(*db, "UPDATE messages SET transient=?4 WHERE account=?1 AND folder=?2 AND uid=?3");
  // The flag is stored as the integer 0 or 1.
  st.bind(1, account).bind(2, folder).bind(3, uid).bind(4, transient ? 1 : 0);
  run(st);
}

// ---- pending_ops ----

std::vector<StoredPendingOp> pending_ops(Db db) {
  auto st = prepare(
      *db, "SELECT id, account, folder, uid, op, run_after, status FROM pending_ops ORDER BY id");
  std::vector<StoredPendingOp> out;
  while (next(st)) {
    // This positional initialiser relies on StoredPendingOp's field order (id, account, folder,
    // uid, op, run_after, status) matching the SELECT's column order.
    out.push_back({st.column_int(0), st.column_text(1), st.column_text(2), st.column_int(3),
                   st.column_text(4), st.column_int(5), st.column_text(6)});
  }
  return out;
}

void set_pending_op_status(Db db, int64_t id, const std::string& status) {
  // Any status text is accepted; a missing id updates nothing.
  auto st = prepare(*db, "UPDATE pending_ops SET status=?2 WHERE id=?1");
  st.bind(1, id).bind(2, status);
  run(st);
}

void set_pending_op_run_after(Db db, int64_t id, int64_t run_after) {
  auto st = prepare(*db, "UPDATE pending_ops SET run_after=?2 WHERE id=?1");
  st.bind(1, id).bind(2, run_after);
  run(st);
}

// Creates two triggers: inserts abort with 'disk full' and deletes with 'read only'. Updates are
// not refused. Calling this twice fails, because the trigger names already exist.
void refuse_pending_op_writes(Db db) {
  exec(*db,
       "CREATE TRIGGER refuse BEFORE INSERT ON pending_ops BEGIN"
       " SELECT RAISE(ABORT, 'disk full'); END;"
       "CREATE TRIGGER keep BEFORE DELETE ON pending_ops BEGIN"
       " SELECT RAISE(ABORT, 'read only'); END;");
}

// Drops only the insert trigger, so deletes stay refused. With no IF EXISTS, this throws unless
// refuse_pending_op_writes ran first.
void allow_pending_op_inserts(Db db) { exec(*db, "DROP TRIGGER refuse"); }

void refuse_message_insert(Db db, int64_t uid) {
  // The uid is written into the WHEN clause as a number. Only an insert carrying that uid aborts,
  // in any account or folder; every other insert passes.
  exec(*db, "CREATE TRIGGER disk_full BEFORE INSERT ON messages WHEN NEW.uid=" +
                std::to_string(uid) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void refuse_raw_message_write(Db db, int64_t uid) {
  // Fires on an UPDATE whose SET list names raw. An INSERT that already carries raw is not
  // refused.
  exec(*db, "CREATE TRIGGER disk_full BEFORE UPDATE OF raw ON messages WHEN NEW.uid=" +
                std::to_string(uid) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void refuse_contact_uses_above(Db db, int64_t uses) {
  // For example, with uses=3 an update to 4 aborts and an update to 3 passes. Inserts into
  // contacts are not covered.
  exec(*db, "CREATE TRIGGER disk_full BEFORE UPDATE ON contacts WHEN NEW.uses > " +
                std::to_string(uses) + " BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void lift_disk_full(Db db) {
  // With no IF EXISTS, this throws unless some disk_full trigger exists. The loop then drops the
  // five outbox triggers from refuse_outbox_writes: 2 tables × 3 events, minus outbox UPDATE,
  // which is named disk_full and was already dropped. IF EXISTS lets the loop pass when only a
  // single-table trigger was made.
  exec(*db, "DROP TRIGGER disk_full");
  for (const char* table : {"outbox", "outbox_raw"})
    for (const char* event : {"INSERT", "UPDATE", "DELETE"})
      if (std::string(table) != "outbox" || std::string(event) != "UPDATE")
        exec(*db, std::string("DROP TRIGGER IF EXISTS disk_full_") + table + "_" + event);
}

void keep_log_at_close(Database& db) {
  // Sets SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE to 1 on this connection only; nullptr means the
  // resulting setting is not read back. A non-OK return throws with the connection's error text.
  if (sqlite3_db_config(db.handle(), SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr) != SQLITE_OK)
    throw std::runtime_error(sqlite3_errmsg(db.handle()));
}

// ---- outbox ----

namespace {

// The rows with their messages, also those an older outbox keeps aside.
std::string outbox_columns(Database& db) {
  // An outbox as the version before left it (not brought up to date: the disk had no room)
  // holds each message in its row and has no tries or wait.
  auto in_rows = prepare(db, "SELECT 1 FROM pragma_table_info('outbox') WHERE name='raw'");
  // The old layout keeps raw in the row and has no tries or wait, so constants stand in for them:
  // 0, and the struct's default of 900. Both SELECTs yield the same 13 columns, so outbox_from
  // reads either.
  if (next(in_rows)) {
    return "SELECT id, account, raw, env_from, env_to, compose_json, subject, send_after, status, "
           "error, 0, deferrals, 900 FROM outbox";
  }
  // Checks whether an outbox_older table exists; if so, a row's bytes come from outbox_raw, or
  // from outbox_older when outbox_raw has none, via coalesce.
  auto older = prepare(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='outbox_older'");
  const bool aside = next(older);
  // The LEFT JOIN keeps outbox rows that have no outbox_raw row, with a NULL raw column. Callers
  // append clauses naming outbox.id, which is valid for both shapes because the main table is
  // named outbox in each.
  return std::string("SELECT outbox.id, outbox.account, ") +
         (aside ? "coalesce(outbox_raw.raw, outbox_older.raw)" : "outbox_raw.raw") +
         ", outbox.env_from, outbox.env_to, outbox.compose_json, outbox.subject, "
         "outbox.send_after, outbox.status, outbox.error, outbox.tries, outbox.deferrals, "
         "outbox.wait FROM outbox LEFT JOIN outbox_raw ON outbox_raw.id=outbox.id" +
         (aside ? " LEFT JOIN outbox_older ON outbox_older.id=outbox.id" : "");
}

StoredOutboxRow outbox_from(const Statement& st) {
  // The positional order follows StoredOutboxRow's fields and the 13 selected columns.
  return {st.column_int(0),  st.column_text(1), blob_text(st, 2),  st.column_text(3),
          st.column_text(4), st.column_text(5), st.column_text(6), st.column_int(7),
          st.column_text(8), st.column_text(9), st.column_int(10), st.column_int(11),
          st.column_int(12)};
}

}  // namespace

std::vector<StoredOutboxRow> outbox_rows(Db db) {
  auto st = prepare(*db, outbox_columns(*db) + " ORDER BY outbox.id");
  std::vector<StoredOutboxRow> out;
  while (next(st)) out.push_back(outbox_from(st));
  return out;
}

std::optional<StoredOutboxRow> outbox_row(Db db, int64_t id) {
  // Returns nullopt when no row has this id; the first match is used otherwise.
  auto st = prepare(*db, outbox_columns(*db) + " WHERE outbox.id=?1");
  st.bind(1, id);
  if (!next(st)) return std::nullopt;
  return outbox_from(st);
}

int64_t insert_outbox_row(Db db, const StoredOutboxRow& r) {
  auto st = prepare(*db,
                    "INSERT INTO outbox(id, account, env_from, env_to, compose_json, subject, "
                    "send_after, status, error, tries, deferrals, wait) "
                    "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12)");
  // An id of 0 binds NULL, so SQLite assigns the next id; any other value is inserted as given.
  if (r.id != 0) {
    st.bind(1, r.id);
  } else {
    st.bind_null(1);
  }
  st.bind(2, r.account).bind(3, r.env_from);
  st.bind(4, r.env_to).bind(5, r.compose_json).bind(6, r.subject).bind(7, r.send_after);
  st.bind(8, r.status).bind(9, r.error).bind(10, r.tries).bind(11, r.deferrals);
  st.bind(12, r.wait);
  run(st);
  // Read right after the first insert on this connection, so it is the outbox row's id whether it
  // was given or assigned. The message bytes are then stored under that id.
  const int64_t id = db->last_insert_rowid();
  auto raw = prepare(*db, "INSERT INTO outbox_raw(id, raw) VALUES(?1,?2)");
  raw.bind(1, id).bind_blob(2, r.raw.data(), r.raw.size());
  run(raw);
  return id;
}

// Issues only a DELETE on outbox.
void clear_outbox(Db db) { exec(*db, "DELETE FROM outbox"); }

// Builds the older layout: raw inside the row, plus deferrals and put_off_since added by ALTER,
// switched to WAL first. CREATE TABLE has no IF NOT EXISTS, so this throws when an outbox already
// exists. put_off_since is left at its default of 0.
void make_older_outbox(Db db, const std::vector<StoredOutboxRow>& rows) {
  // The table as the version before created it and its start brought it up to date.
  exec(*db,
       "PRAGMA journal_mode=WAL;"
       "CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, "
       "raw BLOB NOT NULL, env_from TEXT NOT NULL, env_to TEXT NOT NULL, "
       "compose_json TEXT NOT NULL, subject TEXT NOT NULL DEFAULT '', "
       "send_after INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'queued', "
       "error TEXT NOT NULL DEFAULT '');"
       "ALTER TABLE outbox ADD COLUMN deferrals INTEGER NOT NULL DEFAULT 0;"
       "ALTER TABLE outbox ADD COLUMN put_off_since INTEGER NOT NULL DEFAULT 0;");
  // Each row's tries and wait are ignored, because this table has no such columns.
  for (const StoredOutboxRow& r : rows) {
    auto st = prepare(*db,
                      "INSERT INTO outbox(id, account, raw, env_from, env_to, compose_json, "
                      "subject, send_after, status, error, deferrals) "
                      "VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11)");
    if (r.id != 0) {
      st.bind(1, r.id);
    } else {
      st.bind_null(1);
    }
    st.bind(2, r.account).bind_blob(3, r.raw.data(), r.raw.size()).bind(4, r.env_from);
    st.bind(5, r.env_to).bind(6, r.compose_json).bind(7, r.subject).bind(8, r.send_after);
    st.bind(9, r.status).bind(10, r.error).bind(11, r.deferrals);
    run(st);
  }
}

void make_older_messages(Db db, const std::string& account, int count, size_t bytes) {
  // This table lacks the answered and in_reply_to columns.
  exec(*db,
       "PRAGMA journal_mode=WAL;"
       "CREATE TABLE messages(account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,"
       "from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',"
       "to_json TEXT NOT NULL DEFAULT '[]', cc_json TEXT NOT NULL DEFAULT '[]',"
       "subject TEXT NOT NULL DEFAULT '', date INTEGER NOT NULL DEFAULT 0,"
       "seen INTEGER NOT NULL DEFAULT 0, has_att INTEGER NOT NULL DEFAULT 0,"
       "size INTEGER NOT NULL DEFAULT 0, message_id TEXT NOT NULL DEFAULT '',"
       "raw BLOB, transient INTEGER NOT NULL DEFAULT 0, PRIMARY KEY(account, folder, uid));"
       "CREATE INDEX messages_date ON messages(account, folder, date);");
  // All inserts commit together in one transaction.
  exec(*db, "BEGIN");
  const std::string raw(bytes, 'm');
  auto st = prepare(*db, "INSERT INTO messages(account, folder, uid, subject, date, raw) "
                         "VALUES(?1,'sent',?2,?3,?2,?4)");
  for (int uid = 1; uid <= count; ++uid) {
    st.bind(1, account).bind(2, int64_t{uid}).bind(3, "Skickat " + std::to_string(uid));
    st.bind_blob(4, raw.data(), raw.size());
    run(st);
    // The reset is needed to run the same prepared statement again; every parameter is rebound on
    // the next pass.
    st.reset();
  }
  exec(*db, "COMMIT");
}

void refuse_outbox_status(Db db, const std::string& status) {
  // The status is placed between single quotes inside the WHEN clause.
  exec(*db, "CREATE TRIGGER disk_full BEFORE UPDATE OF status ON outbox WHEN NEW.status='" +
                status + "' BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

void remove_outbox_row_at(Db db, const std::string& status) {
  // Before the status update, the trigger deletes the row, and RAISE(IGNORE) then skips the update
  // itself. The caller's UPDATE reports success while the row is gone. The trigger is named
  // row_gone, which lift_disk_full does not drop.
  exec(*db, "CREATE TRIGGER row_gone BEFORE UPDATE OF status ON outbox WHEN NEW.status='" + status +
                "' BEGIN DELETE FROM outbox WHERE id=OLD.id; SELECT RAISE(IGNORE); END");
}

void refuse_outbox_writes(Db db) {
  for (const char* table : {"outbox", "outbox_raw"}) {
    for (const char* event : {"INSERT", "UPDATE", "DELETE"}) {
      // The outbox UPDATE trigger takes the shared name disk_full, so lift_disk_full's first DROP
      // removes it. Creating all six therefore fails if another disk_full trigger already exists.
      const std::string name = std::string(table) == "outbox" && std::string(event) == "UPDATE"
                                   ? std::string("disk_full")
                                   : std::string("disk_full_") + table + "_" + event;
      exec(*db, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                    " BEGIN SELECT RAISE(ABORT, 'database or disk is full'); END");
    }
  }
}

void refuse_outbox_sent_mark(Db db) {
  // Identical to refuse_outbox_status("sent").
  exec(*db, "CREATE TRIGGER disk_full BEFORE UPDATE OF status ON outbox WHEN NEW.status='sent' "
            "BEGIN SELECT RAISE(ABORT, 'disk full'); END");
}

// ---- folder_state, user_folders, contacts ----

std::vector<StoredFolderState> folder_states(Db db) {
  // This reader and the three that follow map columns by position into their structs, in their
  // ORDER BY order.
  auto st = prepare(
      *db, "SELECT account, folder, uidvalidity FROM folder_state ORDER BY account, folder");
  std::vector<StoredFolderState> out;
  while (next(st)) out.push_back({st.column_text(0), st.column_text(1), st.column_int(2)});
  return out;
}

std::vector<StoredUserFolder> user_folders(Db db) {
  auto st = prepare(*db, "SELECT account, key, label FROM user_folders ORDER BY account, key");
  std::vector<StoredUserFolder> out;
  while (next(st)) out.push_back({st.column_text(0), st.column_text(1), st.column_text(2)});
  return out;
}

std::vector<std::vector<std::string>> user_folder_pairs(Db db, const std::string& account) {
  auto st = prepare(*db, "SELECT key, label FROM user_folders WHERE account=?1 ORDER BY key");
  st.bind(1, account);
  std::vector<std::vector<std::string>> out;
  while (next(st)) out.push_back({st.column_text(0), st.column_text(1)});
  return out;
}

std::vector<StoredContact> contacts(Db db) {
  auto st =
      prepare(*db, "SELECT account, addr, name, uses, last FROM contacts ORDER BY account, addr");
  std::vector<StoredContact> out;
  while (next(st)) {
    out.push_back(
        {st.column_text(0), st.column_text(1), st.column_text(2), st.column_int(3), st.column_int(4)});
  }
  return out;
}

// ---- any table ----

int64_t count_rows(Db db, const std::string& table, const std::string& account) {
  // A table that lacks an account column fails at prepare and throws.
  auto st = prepare(*db, "SELECT COUNT(*) FROM " + table_name(table) + " WHERE account=?1");
  st.bind(1, account);
  return single_int(st, table);
}

int64_t count_rows(Db db, const std::string& table, const std::string& account,
                   const std::string& folder) {
  // The same, with folder also bound; a table without a folder column throws.
  auto st = prepare(
      *db, "SELECT COUNT(*) FROM " + table_name(table) + " WHERE account=?1 AND folder=?2");
  st.bind(1, account).bind(2, folder);
  return single_int(st, table);
}

// The name is checked against the known tables before the DROP.
void drop_table(Db db, const std::string& table) { exec(*db, "DROP TABLE " + table_name(table)); }

std::string journal_mode(Db db) {
  auto st = prepare(*db, "PRAGMA journal_mode");
  if (!next(st)) throw std::runtime_error("no journal mode");
  return st.column_text(0);
}

// Opens a separate connection to a file of its own, not the program's store.
void write_filler_database(const std::filesystem::path& file) {
  auto db = Database::open(file.string());
  if (!db) fail(db.error());
  // The recursive CTE counts i from 1 to 600, inserting 600 rows of 1000 random bytes each. A
  // second call on the same file throws, because t already exists.
  exec(*db,
       "CREATE TABLE t(x BLOB);"
       "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
       "INSERT INTO t SELECT randomblob(1000) FROM n;");
}

}  // namespace ormel::probe
