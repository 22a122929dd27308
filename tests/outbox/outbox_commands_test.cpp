// send_email's queueing and the three outbox commands on a real SQLite file, no servers.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "store/schema.h"
#include "support/small_disk.h"
#include "support/state_fixture.h"

namespace ormel {
namespace {

const std::string ANNA = "anna@example.test";

class OutboxCommands : public ::testing::Test {
 protected:
  OutboxCommands() { f.add_account(test::imap_account(ANNA, "localhost", 993), "pw"); }

  Compose compose(const std::string& subject = "Hej") {
    Compose c;
    c.account = ANNA;
    c.to = "Bo <bo@example.test>";
    c.subject = subject;
    c.body = "Hej!";
    return c;
  }

  // A row of the given status straight into the table.
  void insert_row(int64_t id, const std::string& account, const std::string& status,
                  const std::string& compose_json = "", const std::string& error = "",
                  int64_t send_after = 0) {
    probe::insert_outbox_row(f.app(), {.id = id,
                                       .account = account,
                                       .raw = "x",
                                       .env_from = "a@b.c",
                                       .env_to = "d@e.f",
                                       .compose_json = compose_json,
                                       .subject = "Ämne " + std::to_string(id),
                                       .send_after = send_after,
                                       .status = status,
                                       .error = error});
  }

  int64_t rows() { return static_cast<int64_t>(probe::outbox_rows(f.app()).size()); }
  bool has_row(int64_t id) { return probe::outbox_row(f.app(), id).has_value(); }

  test::AppStateFixture f;
};

TEST_F(OutboxCommands, SendEmailQueuesTheBuiltMessageForFiveSeconds) {
  auto first = send_email(f.app(), compose());
  ASSERT_TRUE(first.ok()) << first.error().message;
  auto second = send_email(f.app(), compose());
  ASSERT_TRUE(second.ok());
  EXPECT_GT(*second, *first);
  EXPECT_EQ(f.events->payloads("outbox"), (std::vector<std::string>{"null", "null"}));
  auto row = probe::outbox_row(f.app(), *first);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->status, "queued");
  EXPECT_EQ(row->error, "");
  EXPECT_EQ(row->send_after, f.clock->now() + 5);
  EXPECT_EQ(row->env_from, ANNA);
  EXPECT_EQ(row->compose_json, serialize_compose(compose()));

  // Ids are never reused, also after rows went.
  probe::clear_outbox(f.app());
  auto third = send_email(f.app(), compose());
  ASSERT_TRUE(third.ok());
  EXPECT_GT(*third, *second);

  // A clock before 1970 counts as 0: due at once after the window.
  f.clock->set(-1000);
  auto early = send_email(f.app(), compose());
  ASSERT_TRUE(early.ok());
  EXPECT_EQ(probe::outbox_row(f.app(), *early).value().send_after, 5);
}

// While the user is at the send's undo its time stands still: the page holds the new row, a
// little at a time, and lets it go with the time that was left. The passes' due rows follow.
TEST_F(OutboxCommands, AHeldSendFallsDueWhenTheHoldEnds) {
  auto id = send_email(f.app(), compose());
  ASSERT_TRUE(id.ok());
  auto due = [&] {
    std::lock_guard lock(f.app().db_mutex);
    auto rows = due_outbox_rows(f.app().db, f.clock->now());
    std::vector<int64_t> ids;
    if (rows.ok())
      for (const auto& [row, account] : *rows) ids.push_back(row);
    return ids;
  };
  f.clock->advance(4);
  ASSERT_TRUE(*hold_send(f.app(), *id, 30));
  EXPECT_EQ(probe::outbox_row(f.app(), *id).value().send_after, f.clock->now() + 30);
  EXPECT_EQ(probe::outbox_row(f.app(), *id).value().wait, 30);
  f.clock->advance(25);
  EXPECT_EQ(due(), std::vector<int64_t>{});
  ASSERT_TRUE(*hold_send(f.app(), *id, 1));
  EXPECT_EQ(due(), std::vector<int64_t>{});
  f.clock->advance(1);
  EXPECT_EQ(due(), std::vector<int64_t>{*id});
  // Never longer than a minute, nor before now.
  ASSERT_TRUE(*hold_send(f.app(), *id, INT64_MAX));
  EXPECT_EQ(probe::outbox_row(f.app(), *id).value().send_after, f.clock->now() + SEND_HOLD_LONGEST_SECONDS);
  ASSERT_TRUE(*hold_send(f.app(), *id, -3));
  EXPECT_EQ(probe::outbox_row(f.app(), *id).value().send_after, f.clock->now());
  // Only a queued row: one on its way, waiting or failed is left as it is.
  int64_t other = 60;
  for (const char* status : {"sending", "delivering", "waiting", "password", "error", "unsure", "sent"}) {
    insert_row(++other, ANNA, status, "", "", 123);
    auto held = hold_send(f.app(), other, 30);
    ASSERT_TRUE(held.ok()) << status;
    EXPECT_FALSE(*held) << status;
    EXPECT_EQ(probe::outbox_row(f.app(), other).value().send_after, 123) << status;
  }
  EXPECT_FALSE(*hold_send(f.app(), 999, 30));
}

TEST_F(OutboxCommands, SendEmailThatCannotBeBuiltLeavesNoTrace) {
  Compose no_recipient = compose();
  no_recipient.to = "  ";
  Compose missing_file = compose();
  missing_file.attachments = {(f.dir.path() / "finns-inte.pdf").string()};
  auto r = send_email(f.app(), no_recipient);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), CommandError::input(NO_RECIPIENT_MESSAGE));
  auto unreadable = send_email(f.app(), missing_file);
  ASSERT_FALSE(unreadable.ok());
  EXPECT_EQ(unreadable.error().kind, ErrorKind::Input) << unreadable.error().message;
  EXPECT_EQ(rows(), 0);
  EXPECT_EQ(f.events->count("outbox"), 0u);
}

// A mail larger than the room left on the disk: the send is refused with the storage text, and
// what it wrote of the message before the disk was full is given back; a mail that fits goes
// in afterwards.
TEST_F(OutboxCommands, SendRefusedForAFullDiskGivesItsRoomBack) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(48 * MB);
  {
    auto db = Database::open((disk / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(prepare_database(*db).ok());
    std::lock_guard lock(f.app().db_mutex);
    f.app().db = std::move(*db);
  }
  // 12 MB that do not pack: about 16 MB once encoded.
  const auto file = f.dir / "film.bin";
  {
    std::string bytes(12 * MB, '\0');
    std::mt19937_64 random(7);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
  }
  Compose large = compose("Film");
  large.attachments = {file.string()};
  disk.leave_free(10 * MB);
  const uint64_t free_before = disk.free_bytes();
  auto refused = send_email(f.app(), large);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message,
            "Internt fel i den lokala lagringen (det finns ingen plats kvar på disken).");
  EXPECT_EQ(rows(), 0);
  EXPECT_GE(disk.free_bytes() + (256 << 10), free_before);
  const auto wal = disk / "ormel.db-wal";
  EXPECT_LT(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0, 256u << 10);
  auto small = send_email(f.app(), compose("Liten"));
  ASSERT_TRUE(small.ok()) << small.error().message;
  EXPECT_EQ(rows(), 1);
}

// The store's log keeps no room for long: a mail of a few MB queued on a disk with room to
// spare stays in the log until the exit, which writes it back into the store's file; the same
// mail queued on a nearly full disk is written back at once. Before, a clean exit left the log
// with all of it, and a nearly full disk had that much less room.
TEST_F(OutboxCommands, TheStoresLogIsWrittenBackAtExitAndAtOnceOnANearlyFullDisk) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(100 * MB);
  {
    auto db = Database::open((disk / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(prepare_database(*db).ok());
    std::lock_guard lock(f.app().db_mutex);
    f.app().db = std::move(*db);
  }
  const auto wal = disk / "ormel.db-wal";
  auto log_size = [&] { return std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0; };
  const auto file = f.dir / "bilaga.bin";
  {
    std::string bytes(4 * MB, '\0');
    std::mt19937_64 random(3);
    for (size_t i = 0; i < bytes.size(); i += 8) {
      const uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    std::ofstream(file, std::ios::binary) << bytes;
  }
  Compose large = compose("Bilaga");
  large.attachments = {file.string()};

  disk.leave_free(NEARLY_FULL_DISK_BYTES + 16 * MB);
  ASSERT_TRUE(send_email(f.app(), large).ok());
  ASSERT_GT(log_size(), 4 * MB) << "the log was written back before the exit";
  flush_and_wait(f.state, real_flush_wait(5000), [](std::shared_ptr<AppState>) {});
  EXPECT_EQ(log_size(), 0u);

  disk.leave_free(NEARLY_FULL_DISK_BYTES - 24 * MB);
  ASSERT_TRUE(send_email(f.app(), large).ok());
  EXPECT_EQ(log_size(), 0u);
  EXPECT_EQ(rows(), 2);
}

TEST_F(OutboxCommands, ListShowsEveryRowOfEveryAccount) {
  auto empty = outbox_list(f.app());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(dump_compact(outbox_items_json(*empty)), "[]");

  insert_row(7, ANNA, "sending");
  insert_row(3, "bo@example.test", "error", "", "Fel.", NEVER);
  // Delivered, waiting only for its copy in Sent: no longer the outbox's as the page sees it.
  insert_row(9, ANNA, "sent");
  auto listed = outbox_list(f.app());
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(dump_compact(outbox_items_json(*listed)),
            R"([{"id":3,"account":"bo@example.test","subject":"Ämne 3","status":"error","error":"Fel.","send_after":9223372036854775807},)"
            R"({"id":7,"account":"anna@example.test","subject":"Ämne 7","status":"sending","error":"","send_after":0}])");
  EXPECT_EQ(f.events->count("outbox"), 0u);
}

TEST_F(OutboxCommands, CancelTakesBackEveryRowButOneBeingSent) {
  const std::string json = serialize_compose(compose("Tillbaka"));
  const std::vector<std::string> takeable = {"queued", "waiting", "password", "error"};
  int64_t id = 1;
  for (const auto& status : takeable) {
    SCOPED_TRACE(status);
    insert_row(id, ANNA, status, json);
    f.events->clear();
    auto taken = cancel_send(f.app(), id);
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(*taken);
    EXPECT_EQ(**taken, compose("Tillbaka"));
    EXPECT_EQ(rows(), 0);
    // Again: nothing left, still an event.
    auto again = cancel_send(f.app(), id);
    ASSERT_TRUE(again.ok());
    EXPECT_FALSE(*again);
    EXPECT_EQ(f.events->count("outbox"), 2u);
    ++id;
  }

  // Being sent, perhaps taken by the server already, or sent: handing it back would let the user
  // send it a second time believing it never left.
  for (const std::string status : {"sending", "delivering", "unsure", "sent"}) {
    SCOPED_TRACE(status);
    insert_row(50, ANNA, status, json);
    f.events->clear();
    auto refused = cancel_send(f.app(), 50);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(*refused);
    EXPECT_EQ(rows(), 1);
    EXPECT_EQ(f.events->count("outbox"), 1u);
    probe::clear_outbox(f.app());
  }

  // A Compose that cannot be given back: the answer is null and the message stays, so it is
  // not lost while the page believes it is on its way.
  insert_row(51, ANNA, "error", "");
  auto unreadable = cancel_send(f.app(), 51);
  ASSERT_TRUE(unreadable.ok());
  EXPECT_FALSE(*unreadable);
  EXPECT_TRUE(has_row(51));
}

TEST_F(OutboxCommands, RetryQueuesEveryRowButOneBeingSentOrSent) {
  struct Case {
    std::string status;
    std::vector<std::string> after;  // status, error, send_after
  };
  const std::string never = std::to_string(NEVER);
  const std::vector<Case> cases = {
      {"password", {"queued", "", "0"}},
      {"error", {"queued", "", "0"}},
      {"waiting", {"queued", "", "0"}},
      {"queued", {"queued", "", "0"}},
      // In doubt: the user's "send it again anyway".
      {"unsure", {"queued", "", "0"}},
      // Left being changed ("Ändra", then a restart): the user's "Skicka" as it was.
      {"editing", {"queued", "", "0"}},
      // A row a pass is submitting, one whose end may be with the server, or one the server has
      // accepted, is left as it is: queued again it would be handed back by a cancel or sent a
      // second time.
      {"sending", {"sending", "Fel.", never}},
      {"delivering", {"delivering", "Fel.", never}},
      {"sent", {"sent", "Fel.", never}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    insert_row(4, ANNA, c.status, serialize_compose(compose()), "Fel.", NEVER);
    f.events->clear();
    ASSERT_TRUE(retry_send(f.app(), 4).ok());
    auto row = probe::outbox_row(f.app(), 4);
    ASSERT_TRUE(row);
    EXPECT_EQ((std::vector<std::string>{row->status, row->error, std::to_string(row->send_after)}),
              c.after);
    EXPECT_EQ(f.events->count("outbox"), 1u);
    probe::clear_outbox(f.app());
  }
  ASSERT_TRUE(retry_send(f.app(), 99).ok());  // unknown: no error
}

// "Ändra" keeps the row until the changed mail is stored elsewhere: no pass sends it, a start
// keeps it, and only the page's cancel (after the new send or the saved draft) or its "Skicka"
// as it was ends it.
TEST_F(OutboxCommands, EditKeepsTheRowUnsentUntilItIsCancelledOrSent) {
  const std::string json = serialize_compose(compose("Ändras"));
  int64_t id = 1;
  for (const std::string status : {"queued", "waiting", "password", "error"}) {
    SCOPED_TRACE(status);
    insert_row(id, ANNA, status, json, "Fel.", 0);
    f.events->clear();
    auto taken = edit_send(f.app(), id);
    ASSERT_TRUE(taken.ok());
    ASSERT_TRUE(*taken);
    EXPECT_EQ(**taken, compose("Ändras"));
    EXPECT_EQ(f.events->count("outbox"), 1u);
    auto row = probe::outbox_row(f.app(), id);
    ASSERT_TRUE(row);
    EXPECT_EQ(row->status, "editing");
    EXPECT_EQ(row->error, "");
    {
      std::lock_guard lock(f.app().db_mutex);
      ASSERT_TRUE(make_outbox_due(f.app().db).ok());
      ASSERT_TRUE(settle_outbox_at_start(f.app().db, "Oklart.").ok());
      auto due = due_outbox_rows(f.app().db, f.clock->now() + 100000);
      ASSERT_TRUE(due.ok());
      EXPECT_TRUE(due->empty());
    }
    EXPECT_EQ(probe::outbox_row(f.app(), id).value().status, "editing");
    // Taken again after a restart: the same mail, the row still kept.
    auto again = edit_send(f.app(), id);
    ASSERT_TRUE(again.ok());
    ASSERT_TRUE(*again);
    EXPECT_TRUE(has_row(id));
    auto listed = outbox_list(f.app());
    ASSERT_TRUE(listed.ok());
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ((*listed)[0].status, "editing");
    // The changed mail is stored elsewhere: the page takes the row.
    auto cancelled = cancel_send(f.app(), id);
    ASSERT_TRUE(cancelled.ok());
    EXPECT_TRUE(*cancelled);
    EXPECT_FALSE(has_row(id));
    ++id;
  }
  // Being sent or sent: nothing to change.
  for (const std::string status : {"sending", "delivering", "unsure", "sent"}) {
    SCOPED_TRACE(status);
    insert_row(50, ANNA, status, json);
    auto refused = edit_send(f.app(), 50);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(*refused);
    EXPECT_EQ(probe::outbox_row(f.app(), 50).value().status, status);
    probe::clear_outbox(f.app());
  }
}

}  // namespace
}  // namespace ormel
