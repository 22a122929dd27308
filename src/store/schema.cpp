#include "store/schema.h"

#include <utility>
#include <vector>

#include "store/outbox.h"
#include "store/texts.h"
#include "store/transaction.h"

namespace ormel {

// clang-format off
#define OUTBOX_TABLE \
    "CREATE TABLE IF NOT EXISTS outbox(\n" \
    "            id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,\n" \
    "            env_from TEXT NOT NULL, env_to TEXT NOT NULL, compose_json TEXT NOT NULL,\n" \
    "            subject TEXT NOT NULL DEFAULT '', send_after INTEGER NOT NULL,\n" \
    "            status TEXT NOT NULL DEFAULT 'queued', error TEXT NOT NULL DEFAULT '');"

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
    "         " OUTBOX_TABLE "\n"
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

const char* const SET_OLDER_OUTBOX_ASIDE =
    "DROP TRIGGER IF EXISTS outbox_raw_gone;\n"
    "             ALTER TABLE outbox RENAME TO outbox_older;";

const char* const NEW_OUTBOX_TABLE = OUTBOX_TABLE;

const char* const COPY_OLDER_OUTBOX =
    "INSERT INTO outbox(id, account, env_from, env_to, compose_json, subject, send_after, status,\n"
    "    error, deferrals, tries, wait)\n"
    "  SELECT id, account, env_from, env_to, compose_json, subject, send_after, status, error,\n"
    "    deferrals, tries, wait FROM outbox_older;\n"
    "DELETE FROM outbox_older WHERE length(raw)=0;\n"
    "UPDATE sqlite_sequence SET seq=(SELECT max(seq) FROM sqlite_sequence\n"
    "    WHERE name IN ('outbox','outbox_older')) WHERE name='outbox';\n"
    "INSERT INTO sqlite_sequence(name, seq) SELECT 'outbox', seq FROM sqlite_sequence\n"
    "    WHERE name='outbox_older' AND NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name='outbox');";

const char* const OLDER_OUTBOX_TRIGGER =
    "CREATE TRIGGER IF NOT EXISTS outbox_older_gone AFTER DELETE ON outbox BEGIN\n"
    "    DELETE FROM outbox_older WHERE id=OLD.id; END;";

const char* const DROP_OLDER_OUTBOX =
    "DROP TRIGGER IF EXISTS outbox_older_gone; DROP TABLE outbox_older;";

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

const char* const REMOVALS_TABLE =
    "CREATE TABLE IF NOT EXISTS account_removals(account TEXT PRIMARY KEY,\n"
    "    saved INTEGER NOT NULL DEFAULT 0);";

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

Result<bool> table_exists(Database& db, const std::string& table) {
  auto st = db.prepare("SELECT 1 FROM sqlite_master WHERE type='table' AND name=?1");
  if (!st) return st.take_error();
  st->bind(1, table);
  return st->step();
}

namespace {

// The words the version before wrote in a row whose message went out whole without a reply:
// the server may have it.
constexpr const char* OLDER_UNCONFIRMED_TEXT =
    "Det är oklart om mejlet kom fram, för servern svarade inte när hela mejlet hade skickats. "
    "Ormel försöker igen om en timme.";

// How a step went: done, or undone for want of room on the disk (rolled back whole, the room
// its writes took in the log given back: Transaction and Database see to that).
enum class Step { Done, NoRoom };

Result<Step> step_of(Database& db, Status s) {
  if (s) return Step::Done;
  if (db.disk_was_full()) return Step::NoRoom;
  return s.take_error();
}

// `statements` in one transaction.
Result<Step> run_step(Database& db, std::initializer_list<const char*> statements) {
  auto tx = Transaction::begin(db);
  if (!tx) return step_of(db, tx.take_error());
  for (const char* sql : statements)
    if (auto s = db.exec(sql); !s) return step_of(db, std::move(s));
  return step_of(db, tx->commit());
}

// An outbox of the versions before keeps each message in its row, and knew no 'delivering' or
// 'unsure': a row it left 'sending' may have reached the server (its 'sending' lasted until the
// reply), and one it called unconfirmed had. Its table is set aside whole as `outbox_older`
// (a rename writes none of its rows), the outbox is made anew from the rows' other columns, and
// each message stays where it is until its row goes: no change of a row's state ever writes its
// message again, so the upgrade needs a few pages of room whatever the outbox holds. The rows
// in doubt are set so in the new table, once: together with the wait column, which marks the
// store as seen by this version.
Result<Step> upgrade_outbox(Database& db) {
  auto has_raw = column_exists(db, "outbox", "raw");
  if (!has_raw) return has_raw.take_error();
  auto has_put_off = column_exists(db, "outbox", "put_off_since");
  if (!has_put_off) return has_put_off.take_error();
  auto has_wait = column_exists(db, "outbox", "wait");
  if (!has_wait) return has_wait.take_error();
  if (*has_wait && !*has_raw && !*has_put_off) return Step::Done;

  auto tx = Transaction::begin(db);
  if (!tx) return step_of(db, tx.take_error());
  if (!*has_wait)
    if (auto s = db.exec(MIGRATION_WAIT); !s) return step_of(db, std::move(s));
  if (*has_raw) {
    for (const char* sql : {SET_OLDER_OUTBOX_ASIDE, NEW_OUTBOX_TABLE, MIGRATION_DEFERRALS,
                            MIGRATION_TRIES, MIGRATION_WAIT, COPY_OLDER_OUTBOX,
                            OLDER_OUTBOX_TRIGGER})
      if (auto s = db.exec(sql); !s) return step_of(db, std::move(s));
  } else if (*has_put_off) {
    // No message in these rows: dropping the column writes little.
    if (auto s = db.exec(MIGRATION_PUT_OFF_GONE); !s) return step_of(db, std::move(s));
  }
  if (!*has_wait && (*has_raw || *has_put_off)) {
    auto st = db.prepare(MIGRATION_OLDER_DOUBT);
    if (!st) return st.take_error();
    st->bind(1, OLDER_SEND_IN_DOUBT_MESSAGE).bind(2, OLDER_UNCONFIRMED_TEXT);
    if (auto s = st->run(); !s) return step_of(db, std::move(s));
  }
  return step_of(db, tx->commit());
}

// The older table goes once its last message has gone with its row.
Result<Step> drop_older_outbox_when_empty(Database& db) {
  auto older = table_exists(db, "outbox_older");
  if (!older || !*older) return older ? Result<Step>(Step::Done) : older.take_error();
  {
    auto st = db.prepare("SELECT 1 FROM outbox_older LIMIT 1");
    if (!st) return st.take_error();
    auto row = st->step();
    if (!row) return row.take_error();
    if (*row) return Step::Done;
  }
  return run_step(db, {DROP_OLDER_OUTBOX});
}

}  // namespace

Status prepare_database(Database& db, LeftForLater* left) {
  if (left) *left = LeftForLater::Nothing;
  // The room the last process held for a record it never needed is the disk's again.
  db.give_back_leftover_room();
  // A step the tables need that the disk has no room for ends the preparation here: the store
  // is read as it is until a start with room makes it.
  auto upgrade_undone = [&] {
    if (left) *left = LeftForLater::Upgrade;
    return Status{};
  };
  auto essential = [&](Status s) -> Result<bool> {
    auto step = step_of(db, std::move(s));
    if (!step) return step.take_error();
    return *step == Step::Done;
  };

  if (auto done = essential(db.exec(SCHEMA_BATCH)); !done || !*done)
    return done ? upgrade_undone() : done.take_error();

  auto has_answered = column_exists(db, "messages", "answered");
  if (!has_answered) return has_answered.take_error();
  if (!*has_answered) {
    if (auto done = essential(db.exec(MIGRATION_ANSWERED)); !done || !*done)
      return done ? upgrade_undone() : done.take_error();
  }

  auto has_reply = column_exists(db, "messages", "in_reply_to");
  if (!has_reply) return has_reply.take_error();
  if (!*has_reply) {
    // The new column and the deletes that make sent folders sync again go together: a failure
    // half way must not leave the column without its deletes.
    auto step = run_step(db, {MIGRATION_IN_REPLY_TO});
    if (!step) return step.take_error();
    if (*step == Step::NoRoom) return upgrade_undone();
  }

  for (const auto& [column, sql] : {std::pair{"deferrals", MIGRATION_DEFERRALS},
                                    std::pair{"tries", MIGRATION_TRIES}}) {
    auto has = column_exists(db, "outbox", column);
    if (!has) return has.take_error();
    if (*has) continue;
    if (auto done = essential(db.exec(sql)); !done || !*done)
      return done ? upgrade_undone() : done.take_error();
  }

  auto upgraded = upgrade_outbox(db);
  if (!upgraded) return upgraded.take_error();
  if (*upgraded == Step::NoRoom) return upgrade_undone();
  for (const char* sql : {OUTBOX_RAW_TRIGGER, UNREADABLE_TABLE, LOGINS_TABLE, REMOVALS_TABLE}) {
    if (auto done = essential(db.exec(sql)); !done || !*done)
      return done ? upgrade_undone() : done.take_error();
  }

  // The rest tidies: the store works without it, only slower or with the last process's rows
  // as it left them, and a later start does it.
  bool tidied = true;
  auto tidy = [&](Result<Step> step) -> Status {
    if (!step) return step.take_error();
    tidied = tidied && *step == Step::Done;
    return {};
  };
  if (auto s = tidy(drop_older_outbox_when_empty(db)); !s) return s;
  if (auto s = tidy(step_of(db, settle_outbox_at_start(db, SEND_IN_DOUBT_AT_START_MESSAGE))); !s)
    return s;
  for (const char* index : {REPLY_INDEX, LIST_INDEX}) {
    // An index of a large store takes room: the log is written back first, so that what an
    // index too large for the disk wrote can be given back without room for anything else.
    (void)db.truncate_log();
    if (auto s = tidy(step_of(db, db.exec(index))); !s) return s;
  }
  if (!tidied && left) *left = LeftForLater::Tidying;
  return {};
}

}  // namespace ormel
