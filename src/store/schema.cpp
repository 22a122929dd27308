#include "store/schema.h"

#include <sys/statvfs.h>

#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include "store/outbox.h"
#include "store/texts.h"
#include "store/transaction.h"

namespace ormel {

// clang-format off
const char* const SCHEMA_BATCH =
    "PRAGMA journal_mode=WAL;\n"
    "         PRAGMA synchronous=NORMAL;\n"
    "         CREATE TABLE IF NOT EXISTS messages(\n"
    "            account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,\n"
    "            from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',\n"
    "            to_json TEXT NOT NULL DEFAULT '[]', cc_json TEXT NOT NULL DEFAULT '[]',\n"
    "            subject TEXT NOT NULL DEFAULT '', date INTEGER NOT NULL DEFAULT 0,\n"
    "            seen INTEGER NOT NULL DEFAULT 0, has_att INTEGER NOT NULL DEFAULT 0,\n"
    "            size INTEGER NOT NULL DEFAULT 0, message_id TEXT NOT NULL DEFAULT '',\n"
    "            raw BLOB, transient INTEGER NOT NULL DEFAULT 0,\n"
    "            PRIMARY KEY(account, folder, uid));\n"
    "         CREATE INDEX IF NOT EXISTS messages_date ON messages(account, folder, date);\n"
    "         CREATE TABLE IF NOT EXISTS folder_state(\n"
    "            account TEXT NOT NULL, folder TEXT NOT NULL, uidvalidity INTEGER NOT NULL,\n"
    "            PRIMARY KEY(account, folder));\n"
    "         CREATE TABLE IF NOT EXISTS contacts(\n"
    "            account TEXT NOT NULL, addr TEXT NOT NULL, name TEXT NOT NULL DEFAULT '',\n"
    "            uses INTEGER NOT NULL DEFAULT 0, last INTEGER NOT NULL DEFAULT 0,\n"
    "            PRIMARY KEY(account, addr));\n"
    "         CREATE TABLE IF NOT EXISTS outbox(\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,\n"
    "            env_from TEXT NOT NULL, env_to TEXT NOT NULL, compose_json TEXT NOT NULL,\n"
    "            subject TEXT NOT NULL DEFAULT '', send_after INTEGER NOT NULL,\n"
    "            status TEXT NOT NULL DEFAULT 'queued', error TEXT NOT NULL DEFAULT '');\n"
    "         CREATE TABLE IF NOT EXISTS outbox_raw(id INTEGER PRIMARY KEY, raw BLOB NOT NULL);\n"
    "         CREATE TABLE IF NOT EXISTS pending_ops(\n"
    "            id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL, folder TEXT NOT NULL,\n"
    "            uid INTEGER NOT NULL, op TEXT NOT NULL, run_after INTEGER NOT NULL,\n"
    "            status TEXT NOT NULL DEFAULT 'queued');\n"
    "         CREATE TABLE IF NOT EXISTS user_folders(\n"
    "            account TEXT NOT NULL, key TEXT NOT NULL, label TEXT NOT NULL,\n"
    "            PRIMARY KEY(account, key));\n"
    "         UPDATE pending_ops SET status='queued' WHERE status='running';";

const char* const MIGRATION_ANSWERED =
    "ALTER TABLE messages ADD COLUMN answered INTEGER NOT NULL DEFAULT 0;";

const char* const MIGRATION_DEFERRALS =
    "ALTER TABLE outbox ADD COLUMN deferrals INTEGER NOT NULL DEFAULT 0;";

const char* const MIGRATION_TRIES =
    "ALTER TABLE outbox ADD COLUMN tries INTEGER NOT NULL DEFAULT 0;";

const char* const MIGRATION_WAIT =
    "ALTER TABLE outbox ADD COLUMN wait INTEGER NOT NULL DEFAULT 900;";

const char* const MIGRATION_OLDER_DOUBT =
    "UPDATE outbox SET status='unsure', error=?1, send_after=9223372036854775807, deferrals=0 "
    "WHERE status='sending' OR (status='waiting' AND error=?2)";

const char* const MOVE_OUTBOX_MESSAGE =
    "INSERT OR REPLACE INTO outbox_raw(id, raw) SELECT id, raw FROM outbox WHERE id=?1";

const char* const EMPTY_OUTBOX_MESSAGE = "UPDATE outbox SET raw=x'' WHERE id=?1";

const char* const MIGRATION_RAW_GONE = "ALTER TABLE outbox DROP COLUMN raw;";

const char* const MIGRATION_PUT_OFF_GONE = "ALTER TABLE outbox DROP COLUMN put_off_since;";

const char* const OUTBOX_RAW_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS outbox_raw_gone AFTER DELETE ON outbox BEGIN\n"
    "    DELETE FROM outbox_raw WHERE id=OLD.id; END;";

const char* const MIGRATION_IN_REPLY_TO =
    "ALTER TABLE messages ADD COLUMN in_reply_to TEXT NOT NULL DEFAULT '';\n"
    "             DELETE FROM messages WHERE folder='sent';\n"
    "             DELETE FROM folder_state WHERE folder='sent';";

const char* const REPLY_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_reply ON messages(account, in_reply_to);";

const char* const UNREADABLE_TABLE =
    "CREATE TABLE IF NOT EXISTS unreadable_messages(\n"
    "    account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,\n"
    "    tried INTEGER NOT NULL, PRIMARY KEY(account, folder, uid));";

const char* const LOGINS_TABLE =
    "CREATE TABLE IF NOT EXISTS imap_logins(account TEXT NOT NULL, at INTEGER NOT NULL);";

const char* const LIST_INDEX =
    "CREATE INDEX IF NOT EXISTS messages_list ON messages(account, folder, date, uid, answered,\n"
    "    seen, has_att, message_id, from_name, from_addr, to_json, subject) WHERE transient=0;";
// clang-format on

Result<bool> column_exists(Database& db, const std::string& table, const std::string& column) {
  auto st = db.prepare("PRAGMA table_info(" + table + ")");
  if (!st) return st.take_error();
  std::vector<std::string> names;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    names.push_back(st->column_text(1));
  }
  for (const auto& n : names)
    if (n == column) return true;
  return false;
}

namespace {

// The words the version before wrote in a row whose message went out whole without a reply:
// the server may have it.
constexpr const char* OLDER_UNCONFIRMED_TEXT =
    "Det är oklart om mejlet kom fram, för servern svarade inte när hela mejlet hade skickats. "
    "Ormel försöker igen om en timme.";

// The message bytes an older store's outbox rows hold are moved this many at a time (at least
// one row a step).
constexpr int64_t MOVE_STEP_BYTES = 8 << 20;
// Room a step needs beyond twice its bytes (once in the log, once in the file before the old
// copies' pages are free again): the tables' own pages and the log's frame headers.
constexpr int64_t MOVE_STEP_SLACK_BYTES = 4 << 20;

// Bytes free for the store's folder; -1 when it cannot be told (a store in memory).
int64_t room_beside(Database& db) {
  const std::string path = db.file_path();
  if (path.empty()) return -1;
  struct statvfs fs {};
  if (::statvfs(std::filesystem::path(path).parent_path().c_str(), &fs) != 0) return -1;
  return static_cast<int64_t>(fs.f_bavail) * static_cast<int64_t>(fs.f_frsize);
}

// Writes the log back into the file and cuts it to nothing; false when that failed (the log
// then stays as it is, every commit in it safe).
bool truncate_log(Database& db) {
  return sqlite3_wal_checkpoint_v2(db.handle(), "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr,
                                   nullptr) == SQLITE_OK;
}

// How a step ended: done, left for a later start for want of room, or failed.
enum class Step { Done, NoRoom };

// A step's failure: "no room" when the disk was full (the step rolled back with `tx`, the log
// cut back), else the error.
Result<Step> step_failed(Database& db, std::optional<Transaction>& tx, Status failure) {
  if (!db.disk_was_full()) return failure.take_error();
  tx.reset();
  (void)truncate_log(db);
  return Step::NoRoom;
}

// Runs `statements` (one parameter each, `id`) for the ids in one transaction, then writes the
// log back.
Result<Step> run_step(Database& db, const std::vector<int64_t>& ids,
                      std::initializer_list<const char*> statements) {
  std::optional<Transaction> tx;
  {
    auto begun = Transaction::begin(db);
    if (!begun) return step_failed(db, tx, begun.take_error());
    tx.emplace(std::move(*begun));
  }
  for (int64_t id : ids) {
    for (const char* sql : statements) {
      auto st = db.prepare(sql);
      if (!st) return step_failed(db, tx, st.take_error());
      st->bind(1, id);
      if (auto s = st->run(); !s) return step_failed(db, tx, std::move(s));
    }
  }
  if (auto s = tx->commit(); !s) return step_failed(db, tx, std::move(s));
  tx.reset();
  // A log that cannot be written back holds the step safely; the next start goes on from it.
  return truncate_log(db) ? Step::Done : Step::NoRoom;
}

// A batch of schema changes in one transaction, then the log written back.
Result<Step> run_schema_step(Database& db, std::initializer_list<const char*> batches) {
  std::optional<Transaction> tx;
  {
    auto begun = Transaction::begin(db);
    if (!begun) return step_failed(db, tx, begun.take_error());
    tx.emplace(std::move(*begun));
  }
  for (const char* sql : batches) {
    if (auto s = db.exec(sql); !s) return step_failed(db, tx, std::move(s));
  }
  if (auto s = tx->commit(); !s) return step_failed(db, tx, std::move(s));
  tx.reset();
  return truncate_log(db) ? Step::Done : Step::NoRoom;
}

// The message bytes of an older store's outbox move from its rows into `outbox_raw` a step at
// a time, each step committed and the log written back and cut to nothing, so that neither
// the log nor the file grows by much more than a step, whatever the outbox holds. Then the old
// columns go. A step the disk has no room for waits for a later start: until then the rows
// not moved keep their bytes where they were, and are read and sent from there.
Result<Step> move_outbox_messages(Database& db, bool drop_put_off) {
  // A log an earlier try left behind (its frames never committed) gives its room back first.
  (void)truncate_log(db);
  std::vector<std::pair<int64_t, int64_t>> rows;  // (id, bytes) still in the old column
  {
    auto st = db.prepare("SELECT id, length(raw) FROM outbox WHERE length(raw)>0 ORDER BY id");
    if (!st) return st.take_error();
    for (;;) {
      auto row = st->step();
      if (!row) return row.take_error();
      if (!*row) break;
      rows.emplace_back(st->column_int(0), st->column_int(1));
    }
  }
  for (size_t i = 0; i < rows.size();) {
    std::vector<int64_t> ids;
    int64_t bytes = 0;
    for (; i < rows.size() && (ids.empty() || bytes + rows[i].second <= MOVE_STEP_BYTES); ++i) {
      ids.push_back(rows[i].first);
      bytes += rows[i].second;
    }
    const int64_t room = room_beside(db);
    if (room >= 0 && room < 2 * bytes + MOVE_STEP_SLACK_BYTES) return Step::NoRoom;
    auto step = run_step(db, ids, {MOVE_OUTBOX_MESSAGE, EMPTY_OUTBOX_MESSAGE});
    if (!step || *step != Step::Done) return step;
  }
  if (drop_put_off) return run_schema_step(db, {MIGRATION_RAW_GONE, MIGRATION_PUT_OFF_GONE});
  return run_schema_step(db, {MIGRATION_RAW_GONE});
}

}  // namespace

Status prepare_database(Database& db, std::string* notice) {
  if (auto s = db.exec(SCHEMA_BATCH); !s) return s;

  auto has_answered = column_exists(db, "messages", "answered");
  if (!has_answered) return has_answered.take_error();
  if (!*has_answered) {
    if (auto s = db.exec(MIGRATION_ANSWERED); !s) return s;
  }

  auto has_reply = column_exists(db, "messages", "in_reply_to");
  if (!has_reply) return has_reply.take_error();
  if (!*has_reply) {
    // The new column and the deletes that make sent folders sync again go together: a failure
    // half way must not leave the column without its deletes.
    auto tx = Transaction::begin(db);
    if (!tx) return tx.take_error();
    if (auto s = db.exec(MIGRATION_IN_REPLY_TO); !s) return s;
    if (auto s = tx->commit(); !s) return s;
  }

  auto has_deferrals = column_exists(db, "outbox", "deferrals");
  if (!has_deferrals) return has_deferrals.take_error();
  if (!*has_deferrals) {
    if (auto s = db.exec(MIGRATION_DEFERRALS); !s) return s;
  }

  auto has_tries = column_exists(db, "outbox", "tries");
  if (!has_tries) return has_tries.take_error();
  if (!*has_tries) {
    if (auto s = db.exec(MIGRATION_TRIES); !s) return s;
  }

  // An outbox of the versions before keeps its message bytes in its rows, and knew no
  // 'delivering' or 'unsure': a row it left 'sending' may have reached the server (its
  // 'sending' lasted until the reply), and one it called unconfirmed had. Both are in doubt,
  // set once, together with the wait column that marks the store as seen by this version.
  auto has_raw = column_exists(db, "outbox", "raw");
  if (!has_raw) return has_raw.take_error();
  auto has_put_off = column_exists(db, "outbox", "put_off_since");
  if (!has_put_off) return has_put_off.take_error();
  auto has_wait = column_exists(db, "outbox", "wait");
  if (!has_wait) return has_wait.take_error();
  if (!*has_wait) {
    // Rows whose message is still in them are written whole again: a disk without room for
    // the rows in doubt ends the start here (their doubt comes first), leaving no log behind.
    auto doubt = [&]() -> Status {
      auto tx = Transaction::begin(db);
      if (!tx) return tx.take_error();
      if (*has_raw || *has_put_off) {
        auto st = db.prepare(MIGRATION_OLDER_DOUBT);
        if (!st) return st.take_error();
        st->bind(1, OLDER_SEND_IN_DOUBT_MESSAGE).bind(2, OLDER_UNCONFIRMED_TEXT);
        if (auto s = st->run(); !s) return s;
      }
      if (auto s = db.exec(MIGRATION_WAIT); !s) return s;
      return tx->commit();
    };
    if (auto s = doubt(); !s) {
      if (db.disk_was_full()) (void)truncate_log(db);
      return s;
    }
  }

  bool no_room = false;
  if (*has_raw) {
    auto moved = move_outbox_messages(db, *has_put_off);
    if (!moved) return moved.take_error();
    no_room = *moved == Step::NoRoom;
  } else if (*has_put_off) {
    if (auto s = db.exec(MIGRATION_PUT_OFF_GONE); !s) return s;
  }
  if (auto s = db.exec(OUTBOX_RAW_TRIGGER); !s) return s;
  if (auto s = settle_outbox_at_start(db, SEND_IN_DOUBT_AT_START_MESSAGE); !s) return s;
  if (no_room) {
    // What a write too large for the disk left in the log goes too.
    (void)truncate_log(db);
    if (notice) *notice = NO_ROOM_TO_TIDY_MESSAGE;
  }

  if (auto s = db.exec(UNREADABLE_TABLE); !s) return s;
  if (auto s = db.exec(LOGINS_TABLE); !s) return s;
  if (auto s = db.exec(REPLY_INDEX); !s) return s;
  return db.exec(LIST_INDEX);
}

}  // namespace ormel
