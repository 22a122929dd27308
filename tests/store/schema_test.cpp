#include "store/schema.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "store/outbox.h"
#include "store/probe/probe.h"
#include "store/texts.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

std::vector<std::string> column_names(Database& db, const std::string& table) {
  auto st = db.prepare("SELECT name FROM pragma_table_info('" + table + "')");
  EXPECT_TRUE(st.ok());
  std::vector<std::string> out;
  while (st->step().value()) out.push_back(st->column_text(0));
  return out;
}

std::vector<std::string> schema_objects(Database& db, const std::string& type) {
  auto st = db.prepare("SELECT name FROM sqlite_master WHERE type=?1 AND name NOT LIKE 'sqlite_%' "
                       "ORDER BY name");
  EXPECT_TRUE(st.ok());
  st->bind(1, type);
  std::vector<std::string> out;
  while (st->step().value()) out.push_back(st->column_text(0));
  return out;
}

int64_t scalar(Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  EXPECT_TRUE(st->step().value()) << sql;
  return st->column_int(0);
}

std::string text_scalar(Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  EXPECT_TRUE(st.ok()) << sql;
  EXPECT_TRUE(st->step().value()) << sql;
  return st->column_text(0);
}

// The old table as an earlier version created it: the batch's messages without the two later
// columns, or with `answered` only.
void make_old_messages(Database& db, bool with_answered) {
  std::string sql =
      "CREATE TABLE messages(account TEXT NOT NULL, folder TEXT NOT NULL, uid INTEGER NOT NULL,"
      "from_name TEXT NOT NULL DEFAULT '', from_addr TEXT NOT NULL DEFAULT '',"
      "to_json TEXT NOT NULL DEFAULT '[]', cc_json TEXT NOT NULL DEFAULT '[]',"
      "subject TEXT NOT NULL DEFAULT '', date INTEGER NOT NULL DEFAULT 0,"
      "seen INTEGER NOT NULL DEFAULT 0, has_att INTEGER NOT NULL DEFAULT 0,"
      "size INTEGER NOT NULL DEFAULT 0, message_id TEXT NOT NULL DEFAULT '',"
      "raw BLOB, transient INTEGER NOT NULL DEFAULT 0,";
  if (with_answered) sql += "answered INTEGER NOT NULL DEFAULT 0,";
  sql += "PRIMARY KEY(account, folder, uid));"
         "CREATE TABLE folder_state(account TEXT NOT NULL, folder TEXT NOT NULL,"
         "uidvalidity INTEGER NOT NULL, PRIMARY KEY(account, folder));"
         "INSERT INTO messages(account, folder, uid, subject) VALUES"
         " ('a@x.se','inbox',1,'in'),('a@x.se','sent',2,'ut'),('b@y.se','sent',3,'ut2');"
         "INSERT INTO folder_state VALUES ('a@x.se','inbox',7),('a@x.se','sent',8),('b@y.se','sent',9);";
  ASSERT_TRUE(db.exec(sql).ok());
}

TEST(Schema, BatchAndMigrationTextsAreExact) {
  EXPECT_EQ(std::strlen(SCHEMA_BATCH), 2186u);
  EXPECT_EQ(std::strlen(MIGRATION_ANSWERED), 68u);
  EXPECT_EQ(std::strlen(MIGRATION_IN_REPLY_TO), 183u);
  EXPECT_EQ(std::strlen(REPLY_INDEX), 76u);
  EXPECT_EQ(std::strlen(MIGRATION_DEFERRALS), 67u);
}

// A store at `file` as the version before left it, its outbox holding `count` messages of
// `size` bytes (the last one in `last_status`); the rows as written.
std::vector<probe::StoredOutboxRow> write_older_store(const std::filesystem::path& file, int count,
                                                      size_t size,
                                                      const char* last_status = "queued") {
  std::vector<probe::StoredOutboxRow> older;
  for (int i = 0; i < count; ++i) {
    older.push_back({.account = "a@example.test", .raw = std::string(size, char('a' + i % 26)),
                     .env_from = "a@example.test", .env_to = "b@example.test",
                     .compose_json = "{}", .subject = "Bilaga", .send_after = 5,
                     .status = i == count - 1 ? last_status : "queued"});
  }
  auto db = Database::open(file.string());
  EXPECT_TRUE(db.ok());
  probe::make_older_outbox(*db, older);
  return older;
}

TEST(Schema, FirstStartCreatesEverything) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(schema_objects(*db, "table"),
            (std::vector<std::string>{"contacts", "folder_state", "imap_logins", "messages",
                                      "outbox", "outbox_raw", "pending_ops",
                                      "unreadable_messages", "user_folders"}));
  EXPECT_EQ(schema_objects(*db, "index"),
            (std::vector<std::string>{"messages_date", "messages_list", "messages_reply"}));
  EXPECT_EQ(column_names(*db, "messages"),
            (std::vector<std::string>{"account", "folder", "uid", "from_name", "from_addr",
                                      "to_json", "cc_json", "subject", "date", "seen", "has_att",
                                      "size", "message_id", "raw", "transient", "answered",
                                      "in_reply_to"}));
  EXPECT_EQ(text_scalar(*db, "PRAGMA journal_mode"), "wal");
  // A second preparation on the same file changes nothing and succeeds.
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(column_names(*db, "messages").size(), 17u);
}

struct MigrationCase {
  const char* name;
  bool has_answered;
};

class Migrations : public ::testing::TestWithParam<MigrationCase> {};

TEST_P(Migrations, OldDatabaseIsBroughtUpToDate) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  make_old_messages(*db, GetParam().has_answered);
  ASSERT_TRUE(prepare_database(*db).ok());
  auto cols = column_names(*db, "messages");
  ASSERT_EQ(cols.size(), 17u);
  EXPECT_EQ(cols[15], "answered");
  EXPECT_EQ(cols[16], "in_reply_to");
  // Sent folders of every account are dropped so they sync again; other rows stay.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE folder='sent'"), 0);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM folder_state WHERE folder='sent'"), 0);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE folder='inbox'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM folder_state WHERE folder='inbox'"), 1);
  EXPECT_EQ(scalar(*db, "SELECT answered FROM messages WHERE uid=1"), 0);
  EXPECT_EQ(text_scalar(*db, "SELECT in_reply_to FROM messages WHERE uid=1"), "");
  // The table of messages left out is made beside the old ones.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM unreadable_messages"), 0);
  // The list index is built over the rows already there.
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages INDEXED BY messages_list "
                        "WHERE account='a@x.se' AND folder='inbox' AND transient=0"),
            1);
}

INSTANTIATE_TEST_SUITE_P(All, Migrations,
                         ::testing::Values(MigrationCase{"NeitherColumn", false},
                                           MigrationCase{"AnsweredOnly", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Schema, CurrentDatabaseKeepsSentMail) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  ASSERT_TRUE(db->exec("INSERT INTO messages(account, folder, uid) VALUES ('a','sent',5)").ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE folder='sent'"), 1);
}

TEST(Schema, StartupResetRequeuesInterruptedWork) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  ASSERT_TRUE(db->exec("INSERT INTO outbox(account, env_from, env_to, compose_json, send_after,"
                       " status) VALUES ('a', 'a', '[]', '{}', 1234, 'sending'),"
                       " ('a', 'a', '[]', '{}', 99, 'password'),"
                       " ('a', 'a', '[]', '{}', 4321, 'sent'),"
                       " ('a', 'a', '[]', '{}', 777, 'delivering');"
                       "INSERT INTO pending_ops(account, folder, uid, op, run_after, status)"
                       " VALUES ('a','inbox',1,'trash',555,'running')")
                  .ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(text_scalar(*db, "SELECT status FROM outbox WHERE send_after=1234"), "queued");
  EXPECT_EQ(text_scalar(*db, "SELECT status FROM outbox WHERE send_after=99"), "password");
  // The IMAP steps of a message sent before are due at once: no pass of this process has them.
  EXPECT_EQ(text_scalar(*db, "SELECT status FROM outbox WHERE send_after=0"), "sent");
  // A message whose end was on its way may have been taken: never sent again by itself.
  EXPECT_EQ(text_scalar(*db, "SELECT status || '|' || error || '|' || send_after FROM outbox "
                             "WHERE id=4"),
            std::string("unsure|") + SEND_IN_DOUBT_AT_START_MESSAGE + "|" + std::to_string(NEVER));
  EXPECT_EQ(text_scalar(*db, "SELECT status FROM pending_ops"), "queued");
  EXPECT_EQ(scalar(*db, "SELECT run_after FROM pending_ops"), 555);
}

// An outbox of the version before, its messages in the rows: they move to their own table, the
// calendar's column goes, and each message still goes with its row.
TEST(Schema, OutboxMessagesMoveOutOfTheirRows) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(db->exec(
                    "CREATE TABLE outbox(id INTEGER PRIMARY KEY AUTOINCREMENT, account TEXT NOT NULL,"
                    " raw BLOB NOT NULL, env_from TEXT NOT NULL, env_to TEXT NOT NULL,"
                    " compose_json TEXT NOT NULL, subject TEXT NOT NULL DEFAULT '',"
                    " send_after INTEGER NOT NULL, status TEXT NOT NULL DEFAULT 'queued',"
                    " error TEXT NOT NULL DEFAULT '', deferrals INTEGER NOT NULL DEFAULT 0,"
                    " put_off_since INTEGER NOT NULL DEFAULT 0);"
                    "INSERT INTO outbox(account, raw, env_from, env_to, compose_json, send_after,"
                    " status, put_off_since) VALUES ('a', x'4142', 'a', 'b', '{}', 5, 'queued', 0),"
                    " ('a', x'4344', 'a', 'b', '{}', 9, 'sent', 1700000000)")
                  .ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(column_names(*db, "outbox"),
            (std::vector<std::string>{"id", "account", "env_from", "env_to", "compose_json",
                                      "subject", "send_after", "status", "error", "deferrals",
                                      "tries", "wait"}));
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(CAST(raw AS TEXT), ',') FROM outbox_raw"),
            "AB,CD");
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(status || send_after, ',') FROM outbox"),
            "queued5,sent0");
  ASSERT_TRUE(db->exec("DELETE FROM outbox WHERE id=1").ok());
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(id) FROM outbox_raw"), "2");
}

// The outbox of the version before kept each message in its row and knew neither 'delivering'
// nor 'unsure': its 'sending' lasted until the server's reply to the message's end, so a row
// it left 'sending' (killed while the reply was awaited) may have reached the server, and one
// whose end got no reply it called unconfirmed and meant to send again in an hour. Both are in
// doubt after the start, never sent again by themselves; every other row keeps its state and
// every message its bytes. The doubt is set once: a row this version leaves 'sending' is
// queued again at the next start, as always.
TEST(Schema, OlderOutboxRowsKeepTheirDoubt) {
  const std::string unconfirmed =
      "Det är oklart om mejlet kom fram, för servern svarade inte när hela mejlet hade skickats. "
      "Ormel försöker igen om en timme.";
  const std::string offline =
      "Det går inte att nå e-postservern just nu. Kontrollera att datorn är ansluten till internet.";
  struct Case {
    const char* status;
    std::string error;
    int64_t send_after;
    const char* status_after;
    std::string error_after;
    int64_t send_after_after;
  };
  const std::vector<Case> cases = {
      {"queued", "", 1'700'000'005, "queued", "", 1'700'000'005},
      {"sending", "", 1'700'000'005, "unsure", OLDER_SEND_IN_DOUBT_MESSAGE, NEVER},
      {"waiting", unconfirmed, 1'700'003'600, "unsure", OLDER_SEND_IN_DOUBT_MESSAGE, NEVER},
      {"waiting", offline, 1'700'000'020, "waiting", offline, 1'700'000'020},
      {"password", "Lösenordet", NEVER, "password", "Lösenordet", NEVER},
      {"error", "550 nej", NEVER, "error", "550 nej", NEVER},
      {"sent", "", 1'700'000'300, "sent", "", 0},
  };
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  std::vector<probe::StoredOutboxRow> older;
  for (const Case& c : cases) {
    older.push_back({.account = "a@example.test", .raw = std::string("Meddelande ") + c.status,
                     .env_from = "a@example.test", .env_to = "b@example.test",
                     .compose_json = "{}", .subject = c.status, .send_after = c.send_after,
                     .status = c.status, .error = c.error, .deferrals = 2});
  }
  probe::make_older_outbox(*db, older);
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_FALSE(column_exists(*db, "outbox", "raw").value());
  EXPECT_FALSE(column_exists(*db, "outbox", "put_off_since").value());
  const auto rows = probe::outbox_rows(*db);
  ASSERT_EQ(rows.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(std::string(cases[i].status) + " " + cases[i].error);
    EXPECT_EQ(rows[i].status, cases[i].status_after);
    EXPECT_EQ(rows[i].error, cases[i].error_after);
    EXPECT_EQ(rows[i].send_after, cases[i].send_after_after);
    EXPECT_EQ(rows[i].raw, older[i].raw);
  }

  ASSERT_TRUE(claim_outbox_row(*db, rows[0].id, 1'700'000'010).value().has_value());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(probe::outbox_row(*db, rows[0].id).value().status, "queued");
  EXPECT_EQ(probe::outbox_row(*db, rows[1].id).value().status, "unsure");
}

// An older store whose outbox holds more than the disk has room for a second time: its
// messages move a step at a time, each step's log written back and cut, so the start goes
// through, no log is left behind, and the file grows by about a step.
TEST(Schema, OlderOutboxMovesInStepsTheDiskHasRoomFor) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(72 * MB);
  const auto file = disk / "ormel.db";
  const auto wal = disk.path() / "ormel.db-wal";
  const auto older = write_older_store(file, 20, 2 * MB);
  const uint64_t stored = std::filesystem::file_size(file);
  const uint64_t free_before = disk.free_bytes();
  ASSERT_LT(free_before, stored);  // less room than the queued mail takes
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  std::string notice;
  ASSERT_TRUE(prepare_database(*db, &notice).ok());
  EXPECT_EQ(notice, "");
  EXPECT_FALSE(column_exists(*db, "outbox", "raw").value());
  EXPECT_FALSE(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > 4 * MB);
  const auto rows = probe::outbox_rows(*db);
  ASSERT_EQ(rows.size(), older.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i].raw == older[i].raw) << i;
  std::printf("[ figures ] %.1f MB queued, %.1f MB free before, %.1f MB file and %.1f MB free "
              "after, log %.1f MB\n",
              double(stored) / MB, double(free_before) / MB,
              double(std::filesystem::file_size(file)) / MB, double(disk.free_bytes()) / MB,
              std::filesystem::exists(wal) ? double(std::filesystem::file_size(wal)) / MB : 0.0);
}

// With room for not even one step the start goes through all the same and says so, leaving no
// log that takes the last room: the rows keep their messages where they were and are read from
// there (a write that changes such a row waits for room as any write does), a new row goes in
// beside them, a refused copy loses its message, and a later start with room finishes.
TEST(Schema, OlderOutboxWithoutRoomForAStepStartsAndSaysSo) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(64 * MB);
  const auto file = disk / "ormel.db";
  const auto wal = disk.path() / "ormel.db-wal";
  const auto older = write_older_store(file, 3, 6 * MB, "sent");
  disk.leave_free(8 * MB);
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  std::string notice;
  auto prepared = prepare_database(*db, &notice);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(notice, NO_ROOM_TO_TIDY_MESSAGE);
  EXPECT_FALSE(std::filesystem::exists(wal) && std::filesystem::file_size(wal) > MB);
  // The rows as they were, their messages read from where they are.
  for (size_t i = 0; i < older.size(); ++i)
    EXPECT_TRUE(outbox_raw(*db, static_cast<int64_t>(i + 1)).value() == older[i].raw) << i;
  EXPECT_EQ(probe::outbox_row(*db, 3).value().status, "sent");
  auto id = insert_outbox_row(*db, {.account = "a@example.test", .raw = "Nytt",
                                    .env_from = "a@example.test", .env_to = "b@example.test",
                                    .compose_json = "{}", .subject = "Nytt", .send_after = 5});
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(outbox_raw(*db, *id).value(), "Nytt");
  // A copy the server refused loses its message wherever it is.
  ASSERT_TRUE(mark_outbox_unfiled(*db, 3, "Utan kopia").value());
  EXPECT_FALSE(outbox_raw(*db, 3).value().has_value());

  disk.leave_free(40 * MB);
  notice.clear();
  ASSERT_TRUE(prepare_database(*db, &notice).ok());
  EXPECT_EQ(notice, "");
  EXPECT_FALSE(column_exists(*db, "outbox", "raw").value());
  for (size_t i = 0; i < 2; ++i)
    EXPECT_TRUE(outbox_raw(*db, static_cast<int64_t>(i + 1)).value() == older[i].raw) << i;
  EXPECT_EQ(outbox_raw(*db, *id).value(), "Nytt");
  EXPECT_FALSE(outbox_raw(*db, 3).value().has_value());
}

TEST(Schema, FailedSecondMigrationLeavesNoHalfChange) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  make_old_messages(*db, true);
  // A trigger that makes the deletes fail: the added column must be rolled back with them.
  ASSERT_TRUE(db->exec("CREATE TRIGGER no_delete BEFORE DELETE ON folder_state BEGIN"
                       " SELECT RAISE(ABORT, 'blocked'); END;")
                  .ok());
  auto s = prepare_database(*db);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message, "Internt fel i den lokala lagringen (blocked).");
  EXPECT_FALSE(column_exists(*db, "messages", "in_reply_to").value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE folder='sent'"), 2);
  // Once the cause is gone the next start applies it whole.
  ASSERT_TRUE(db->exec("DROP TRIGGER no_delete").ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_TRUE(column_exists(*db, "messages", "in_reply_to").value());
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE folder='sent'"), 0);
}

TEST(Schema, ColumnExistsIsExactAndCaseSensitive) {
  test::TempDir dir;
  auto db = Database::open((dir / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_TRUE(column_exists(*db, "messages", "answered").value());
  EXPECT_FALSE(column_exists(*db, "messages", "Answered").value());
  EXPECT_FALSE(column_exists(*db, "messages", "answer").value());
}

}  // namespace
}  // namespace ormel
