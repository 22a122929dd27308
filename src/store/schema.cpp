#include "store/schema.h"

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

const char* const MIGRATION_RAW_APART =
    "INSERT OR REPLACE INTO outbox_raw(id, raw) SELECT id, raw FROM outbox;\n"
    "             ALTER TABLE outbox DROP COLUMN raw;";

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

Status prepare_database(Database& db) {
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

  // The message bytes of an older store move to their table, all rows or none.
  auto has_raw = column_exists(db, "outbox", "raw");
  if (!has_raw) return has_raw.take_error();
  if (*has_raw) {
    auto tx = Transaction::begin(db);
    if (!tx) return tx.take_error();
    if (auto s = db.exec(MIGRATION_RAW_APART); !s) return s;
    if (auto s = tx->commit(); !s) return s;
  }
  auto has_put_off = column_exists(db, "outbox", "put_off_since");
  if (!has_put_off) return has_put_off.take_error();
  if (*has_put_off) {
    if (auto s = db.exec(MIGRATION_PUT_OFF_GONE); !s) return s;
  }
  if (auto s = db.exec(OUTBOX_RAW_TRIGGER); !s) return s;
  if (auto s = settle_outbox_at_start(db, SEND_IN_DOUBT_AT_START_MESSAGE); !s) return s;

  if (auto s = db.exec(UNREADABLE_TABLE); !s) return s;
  if (auto s = db.exec(REPLY_INDEX); !s) return s;
  return db.exec(LIST_INDEX);
}

}  // namespace ormel
