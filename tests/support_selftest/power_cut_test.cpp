// The power-cut file system: a power cut takes back what was written since a file's last sync,
// and keeps what was synced, whatever process wrote it. The writers here are child processes
// that end without closing the store (as a killed program does); the store is read only after
// the cut (a connection closing last writes the log back).
#include "support/power_cut.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

#include "store/database.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "store/schema.h"
#include "support/temp_dir.h"

namespace ormel::test {
namespace {

// `write` on the store opened through the VFS and prepared as the program's start does (with
// the store's own setting of syncs), in a child that then ends on the spot.
void in_child_that_dies(const std::filesystem::path& file,
                        const std::function<void(Database&)>& write) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    auto db = Database::open("file:" + file.string() + "?vfs=" + power_cut::VFS_NAME);
    if (!db || !prepare_database(*db).ok()) ::_exit(2);
    write(*db);
    ::_exit(0);  // nothing closed: the log is neither written back nor synced
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

NewOutboxRow row_to(const std::string& to) {
  return {.account = "a@example.test", .raw = "Hej", .env_from = "a@example.test", .env_to = to,
          .compose_json = "{}", .subject = to, .send_after = 0};
}

TEST(PowerCut, TakesBackWhatWasNotSyncedAndKeepsWhatWas) {
  TempDir dir;
  const auto notes = dir / "notes";
  const auto file = dir / "ormel.db";
  power_cut::install(notes, /*as_default=*/false);
  // The store made and on the disk (its log written back and synced).
  in_child_that_dies(file, [](Database&) {});
  power_cut::checkpoint(file);

  // A commit in the log, which the store's own setting does not sync: gone after the cut.
  in_child_that_dies(file, [](Database& db) {
    if (!insert_outbox_row(db, row_to("b@example.test")).ok()) ::_exit(3);
  });
  EXPECT_TRUE(std::filesystem::file_size(file.string() + "-wal") > 0);
  power_cut::cut(notes);
  {
    auto db = Database::open(file.string());
    ASSERT_TRUE(db.ok());
    EXPECT_TRUE(probe::outbox_rows(*db).empty());
    EXPECT_TRUE(quick_check(*db).ok());
  }

  // A synced commit keeps itself and every commit before it in the log.
  in_child_that_dies(file, [](Database& db) {
    auto id = insert_outbox_row(db, row_to("c@example.test"));
    if (!id || !claim_outbox_row(db, *id, 10).ok() || !mark_outbox_delivering(db, *id).ok())
      ::_exit(3);
    if (!insert_outbox_row(db, row_to("d@example.test")).ok()) ::_exit(3);
  });
  power_cut::cut(notes);
  auto db = Database::open(file.string());
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE(quick_check(*db).ok());
  const auto rows = probe::outbox_rows(*db);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].env_to, "c@example.test");
  EXPECT_EQ(rows[0].status, "delivering");
  EXPECT_EQ(rows[0].raw, "Hej");
}

}  // namespace
}  // namespace ormel::test
