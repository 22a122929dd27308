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

// A file's size; 0 when it is not there.
uint64_t bytes_of(const std::filesystem::path& file) {
  return std::filesystem::exists(file) ? std::filesystem::file_size(file) : 0;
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
            (std::vector<std::string>{"account_removals", "contacts", "folder_state",
                                      "imap_logins", "messages", "outbox", "outbox_raw",
                                      "pending_ops", "unreadable_messages", "user_folders"}));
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

// An outbox of the version before, its messages in the rows: the rows are copied into a new
// table without them and the old one is kept aside with the messages, which are read from there
// and go with their rows; the calendar's column goes, ids are never used again, and once the
// last older message has gone the next start drops the older table.
TEST(Schema, OlderOutboxMessagesStayAsideAndGoWithTheirRows) {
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
                    " ('a', x'4344', 'a', 'b', '{}', 9, 'sent', 1700000000),"
                    " ('a', x'4546', 'a', 'b', '{}', 9, 'queued', 0);"
                    "DELETE FROM outbox WHERE id=3;")
                  .ok());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_EQ(column_names(*db, "outbox"),
            (std::vector<std::string>{"id", "account", "env_from", "env_to", "compose_json",
                                      "subject", "send_after", "status", "error", "deferrals",
                                      "tries", "wait"}));
  EXPECT_EQ(outbox_raw(*db, 1).value(), "AB");
  EXPECT_EQ(outbox_raw(*db, 2).value(), "CD");
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(status || send_after, ',') FROM outbox"),
            "queued5,sent0");
  auto id = insert_outbox_row(*db, {.account = "a", .raw = "GH", .env_from = "a", .env_to = "b",
                                    .compose_json = "{}", .send_after = 5});
  ASSERT_TRUE(id.ok()) << id.error().message;
  EXPECT_EQ(*id, 4);
  EXPECT_EQ(outbox_raw(*db, 4).value(), "GH");
  ASSERT_TRUE(db->exec("DELETE FROM outbox WHERE id=1").ok());
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(id) FROM outbox_older"), "2");
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_TRUE(table_exists(*db, "outbox_older").value());
  // A copy the server refused loses its message wherever it is.
  ASSERT_TRUE(mark_outbox_unfiled(*db, 2, "Utan kopia").value());
  EXPECT_FALSE(outbox_raw(*db, 2).value().has_value());
  ASSERT_TRUE(prepare_database(*db).ok());
  EXPECT_FALSE(table_exists(*db, "outbox_older").value());
  EXPECT_EQ(outbox_raw(*db, 4).value(), "GH");
  ASSERT_TRUE(db->exec("DELETE FROM outbox").ok());
  EXPECT_EQ(insert_outbox_row(*db, {.account = "a", .raw = "IJ", .env_from = "a", .env_to = "b",
                                    .compose_json = "{}", .send_after = 5})
                .value(),
            5);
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

// An older store whose outbox holds more than the disk has room for, a large row among them in
// doubt: the start goes through without a word, writes no message again, leaves no log
// behind, and takes no room worth speaking of.
TEST(Schema, OlderOutboxStartsOnADiskWithLessRoomThanItHolds) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(48 * MB);
  const auto file = disk / "ormel.db";
  const auto wal = disk.path() / "ormel.db-wal";
  const auto older = write_older_store(file, 20, 2 * MB, "sending");
  disk.leave_free(3 * MB);
  const uint64_t free_before = disk.free_bytes();
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  LeftForLater left = LeftForLater::Upgrade;
  auto prepared = prepare_database(*db, &left);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(left, LeftForLater::Nothing);
  EXPECT_FALSE(column_exists(*db, "outbox", "raw").value());
  const auto rows = probe::outbox_rows(*db);
  ASSERT_EQ(rows.size(), older.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i].raw == older[i].raw) << i;
  EXPECT_EQ(rows.back().status, "unsure");
  // Each row's changes from here on are small as well.
  ASSERT_TRUE(requeue_outbox_row(*db, rows.back().id).value());
  ASSERT_TRUE(claim_outbox_row(*db, rows.back().id, 1'700'000'000).value().has_value());
  EXPECT_LT(bytes_of(wal), 256u << 10);
  EXPECT_GE(disk.free_bytes() + MB, free_before);
}

// With no room for the upgrade at all, the start goes through all the same: nothing of it is
// kept, no log is left behind, and the store is as the version before left it, its rows in
// doubt untouched; a later start with room makes it.
TEST(Schema, OlderOutboxWithoutRoomForTheUpgradeIsLeftForALaterStart) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(16 * MB);
  const auto file = disk / "ormel.db";
  const auto wal = disk.path() / "ormel.db-wal";
  const auto older = write_older_store(file, 3, 2 * MB, "sending");
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  // The shared memory file is made on the first read; after it, no room.
  EXPECT_TRUE(column_exists(*db, "outbox", "raw").value());
  disk.leave_free(0);
  const uint64_t free_before = disk.free_bytes();
  LeftForLater left = LeftForLater::Nothing;
  auto prepared = prepare_database(*db, &left);
  ASSERT_TRUE(prepared.ok()) << prepared.error().message;
  EXPECT_EQ(left, LeftForLater::Upgrade);
  EXPECT_LT(bytes_of(wal), 1u);
  EXPECT_GE(disk.free_bytes(), free_before);
  EXPECT_TRUE(column_exists(*db, "outbox", "raw").value());
  EXPECT_FALSE(column_exists(*db, "outbox", "wait").value());
  EXPECT_EQ(text_scalar(*db, "SELECT group_concat(status) FROM outbox"), "queued,queued,sending");

  disk.leave_free(4 * MB);
  ASSERT_TRUE(prepare_database(*db, &left).ok());
  EXPECT_EQ(left, LeftForLater::Nothing);
  const auto rows = probe::outbox_rows(*db);
  ASSERT_EQ(rows.size(), older.size());
  for (size_t i = 0; i < rows.size(); ++i) EXPECT_TRUE(rows[i].raw == older[i].raw) << i;
  EXPECT_EQ(rows.back().status, "unsure");
}

// A store without the list index whose messages need more room for it than the disk has: the
// start goes through and says it could not tidy everything, the room the index took while it
// was built is given back, the lists read the table; a later start with room makes it.
TEST(Schema, AnIndexWithoutRoomIsLeftForALaterStart) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(48 * MB);
  const auto file = disk / "ormel.db";
  const auto wal = disk.path() / "ormel.db-wal";
  {
    auto db = Database::open(file.string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(prepare_database(*db).ok());
    ASSERT_TRUE(db->exec("DROP INDEX messages_list; BEGIN;").ok());
    auto st = db->prepare(
        "INSERT INTO messages(account, folder, uid, from_name, from_addr, subject, date) "
        "VALUES('a@example.test', 'inbox', ?1, ?2, 'avsandare@example.test', ?2, ?1)");
    ASSERT_TRUE(st.ok());
    for (int64_t uid = 1; uid <= 40000; ++uid) {
      st->bind(1, uid).bind(2, std::string(150, char('a' + uid % 26)) + std::to_string(uid));
      ASSERT_TRUE(st->run().ok());
      st->reset();
    }
    ASSERT_TRUE(db->exec("COMMIT;").ok());
  }
  disk.leave_free(2 * MB);
  const uint64_t free_before = disk.free_bytes();
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  LeftForLater left = LeftForLater::Nothing;
  ASSERT_TRUE(prepare_database(*db, &left).ok());
  EXPECT_EQ(left, LeftForLater::Tidying);
  EXPECT_EQ(schema_objects(*db, "index"),
            (std::vector<std::string>{"messages_date", "messages_reply"}));
  EXPECT_LT(bytes_of(wal), 256u << 10);
  EXPECT_GE(disk.free_bytes() + (256 << 10), free_before);
  EXPECT_EQ(scalar(*db, "SELECT COUNT(*) FROM messages WHERE account='a@example.test' AND "
                        "folder='inbox' AND transient=0"),
            40000);

  disk.leave_free(24 * MB);
  ASSERT_TRUE(prepare_database(*db, &left).ok());
  EXPECT_EQ(left, LeftForLater::Nothing);
  EXPECT_EQ(schema_objects(*db, "index"),
            (std::vector<std::string>{"messages_date", "messages_list", "messages_reply"}));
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
