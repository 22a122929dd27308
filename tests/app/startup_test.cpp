// Start-up as the program meets it: on a real data folder, through the harness where the
// whole back end is involved.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include "app/setup.h"
#include "compose/compose.h"
#include "outbox/flush.h"
#include "outbox/outbox.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "store/schema.h"
#include "store/texts.h"
#include "support/harness_client.h"
#include "support/small_disk.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

class RecordingWindow final : public WindowOps {
 public:
  bool minimize(const std::string& label) override {
    minimized.push_back(label);
    return true;
  }
  bool set_title(const std::string&) override { return true; }
  bool set_unread_picture(const std::vector<uint8_t>&) override { return true; }
  Expected<void, std::string> print() override { return {}; }
  std::vector<std::string> minimized;
};

// Each case runs in a child process: the instance lock lives as long as the process.
int run_setup_in_child(const std::filesystem::path& dir, std::vector<std::string> args,
                       bool expect_minimized) {
  pid_t pid = fork();
  if (pid == 0) {
    auto window = std::make_shared<RecordingWindow>();
    ShellServices s;
    s.args = std::move(args);
    s.window = window;
    s.credentials = std::make_shared<MemoryCredentialStore>();
    s.data_dir = dir;
    s.start_workers = false;
    auto r = setup_app(s);
    if (!r.ok() || !r->state) _exit(10);
    bool minimized = window->minimized == std::vector<std::string>{"main"};
    _exit(minimized == expect_minimized ? 0 : 11);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(Startup, AutostartArgumentMinimizesOnlyWhenExact) {
  struct Case {
    std::vector<std::string> args;
    bool minimized;
  };
  const Case cases[] = {
      {{"/usr/bin/ormel", "--autostart"}, true},
      {{"--autostart"}, true},  // the program's own path counts as an argument too
      {{"/usr/bin/ormel", "--Autostart"}, false},
      {{"/usr/bin/ormel", "--autostart=1"}, false},
      {{"/usr/bin/ormel", " --autostart"}, false},
      {{"/usr/bin/ormel"}, false},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    EXPECT_EQ(run_setup_in_child(dir / "data", c.args, c.minimized), 0) << c.args.back();
  }
}

TEST(Startup, DataFolderThatCannotBeMadeEndsStartup) {
  test::TempDir dir;
  test::write_file(dir / "data", "a file where the folder should be");
  ShellServices s;
  s.data_dir = dir / "data";
  s.start_workers = false;
  auto r = setup_app(s);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, ErrorKind::Other);
}

TEST(Startup, FreshFolderThroughHarness) {
  test::TempDir dir;
  {
    test::HarnessClient h({.data_dir = dir / "data"});
    auto a = h.call("get_accounts");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(dump_compact(*a.ok), "[]");
    EXPECT_EQ(h.finish(), 0);
  }
  EXPECT_TRUE(std::filesystem::exists(dir / "data" / "ormel.db"));
  EXPECT_FALSE(std::filesystem::exists(dir / "data" / "konton.json"));
  auto perms = std::filesystem::status(dir / "data").permissions();
  EXPECT_EQ(perms & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  auto db = Database::open((dir / "data" / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  EXPECT_EQ(probe::journal_mode(*db), "wal");
}

const char* CUSTOM_ACCOUNT =
    R"({"id":"Anna@Exempel.se","name":"Anna","email":"Anna@Exempel.se","provider":"custom",)"
    R"("imap_host":"imap.exempel.se","imap_port":993,"smtp_host":"smtp.exempel.se",)"
    R"("smtp_port":465,"color":"#2f6f5e"})";

TEST(Startup, AccountsFileIsReadAndCompleted) {
  test::TempDir dir;
  std::filesystem::create_directories(dir / "data");
  std::string gmail =
      R"({"id":"b@gmail.com","name":"B","email":"b@gmail.com","provider":"gmail",)"
      R"("imap_host":"edited.example","imap_port":1,"smtp_host":"edited.example","smtp_port":2,)"
      R"("color":"#b5523b","signature":"Hej","username":"","label":"x"})";
  std::string text = std::string("[") + CUSTOM_ACCOUNT + "," + gmail + "]";
  test::write_file(dir / "data" / "konton.json", text);
  test::HarnessClient h({.data_dir = dir / "data"});
  auto a = h.call("get_accounts");
  ASSERT_TRUE(a.ok);
  ASSERT_EQ(a.ok->size(), 2u);
  const Json& custom = (*a.ok)[0];
  EXPECT_EQ(custom["label"], "imap.exempel.se");
  EXPECT_EQ(custom["signature"], "");
  EXPECT_EQ(custom["username"], "");
  EXPECT_EQ(custom["imap_host"], "imap.exempel.se");
  const Json& g = (*a.ok)[1];
  EXPECT_EQ(g["imap_host"], "imap.gmail.com");
  EXPECT_EQ(g["smtp_host"], "smtp.gmail.com");
  EXPECT_EQ(g["app_password"], true);
  std::vector<std::string> keys;
  for (auto it = custom.begin(); it != custom.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "name", "email", "provider", "imap_host",
                                            "imap_port", "smtp_host", "smtp_port", "color",
                                            "signature", "username", "label", "password_help",
                                            "app_password"}));
  // Start-up never writes the file.
  EXPECT_EQ(test::read_file(dir / "data" / "konton.json"), text);
}

TEST(Startup, BrokenAccountsFileGivesNoAccountsAndStaysUntouched) {
  const std::string good = std::string("[") + CUSTOM_ACCOUNT + "]";
  std::string dup = good;
  dup.replace(dup.find("\"name\""), 6, "\"id\"");  // a second "id" key
  const std::string cases[] = {"\xEF\xBB\xBF" + good, dup, good + " x"};
  for (const auto& text : cases) {
    test::TempDir dir;
    std::filesystem::create_directories(dir / "data");
    test::write_file(dir / "data" / "konton.json", text);
    test::HarnessClient h({.data_dir = dir / "data"});
    auto a = h.call("get_accounts");
    ASSERT_TRUE(a.ok);
    EXPECT_EQ(dump_compact(*a.ok), "[]");
    h.finish();
    EXPECT_EQ(test::read_file(dir / "data" / "konton.json"), text);
  }
}

TEST(Startup, SecondCopyTouchesNothingAndExitsZero) {
  test::TempDir dir;
  test::HarnessClient first({.data_dir = dir / "data"});
  ASSERT_TRUE(first.call("get_accounts").ok);
  // While the first copy runs, a row is mid-send; the second copy must not reset it.
  {
    auto db = Database::open((dir / "data" / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    probe::insert_outbox_row(*db, {.account = "a",
                                   .raw = std::string(1, '\0'),
                                   .env_from = "a",
                                   .env_to = "[]",
                                   .compose_json = "{}",
                                   .send_after = 1,
                                   .status = "sending"});
  }
  test::HarnessClient second({.data_dir = dir / "data"});
  EXPECT_EQ(second.finish(), 0);
  auto db = Database::open((dir / "data" / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  auto rows = probe::outbox_rows(*db);
  ASSERT_FALSE(rows.empty());
  EXPECT_EQ(rows[0].status, "sending");
  // The first copy still answers.
  EXPECT_TRUE(first.call("is_online").ok);
}

// A store of the version before on a nearly full disk: its outbox holds a 10 MB mail it left
// 'sending' (in doubt now) and a 6 MB one queued, and the disk has less room than the large mail
// takes. The program starts, twice, with the large mail in doubt and the other queued, without a
// word about room, and the disk has as much room after the starts as before them.
TEST(Startup, OlderStoreWithALargeMailInDoubtStartsOnANearlyFullDisk) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(64 * MB);
  const auto data = disk / "data";
  std::filesystem::create_directories(data);
  const std::vector<probe::StoredOutboxRow> older = {
      {.account = "a@example.test", .raw = std::string(10 * MB, 'a'),
       .env_from = "a@example.test", .env_to = "b@example.test", .compose_json = "{}",
       .subject = "Stor bilaga", .send_after = 5, .status = "sending"},
      {.account = "a@example.test", .raw = std::string(6 * MB, 'b'),
       .env_from = "a@example.test", .env_to = "b@example.test", .compose_json = "{}",
       .subject = "Bilaga", .send_after = 5, .status = "queued"},
      {.account = "a@example.test", .raw = "Hej", .env_from = "a@example.test",
       .env_to = "b@example.test", .compose_json = "{}", .subject = "Liten", .send_after = 5,
       .status = "sending"}};
  {
    auto db = Database::open((data / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    probe::make_older_outbox(*db, older);
  }
  disk.leave_free(8 * MB);
  const uint64_t free_before = disk.free_bytes();
  for (int start = 1; start <= 2; ++start) {
    SCOPED_TRACE("start " + std::to_string(start));
    test::HarnessClient h({.data_dir = data});
    auto notice = h.call("start_notice");
    ASSERT_TRUE(notice.ok) << (notice.err ? dump_compact(*notice.err) : "no answer: the start failed");
    EXPECT_TRUE(notice.ok->is_null()) << dump_compact(*notice.ok);
    auto listed = h.call("outbox_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.ok->size(), 3u);
    EXPECT_EQ((*listed.ok)[0]["status"], "unsure");
    EXPECT_EQ((*listed.ok)[0]["error"], OLDER_SEND_IN_DOUBT_MESSAGE);
    EXPECT_EQ((*listed.ok)[1]["status"], "queued");
    EXPECT_EQ((*listed.ok)[2]["status"], "unsure");
    EXPECT_EQ(h.finish(), 0);
    EXPECT_GE(disk.free_bytes() + MB, free_before);
  }
  auto db = Database::open((data / "ormel.db").string());
  ASSERT_TRUE(db.ok());
  for (size_t i = 0; i < older.size(); ++i)
    EXPECT_TRUE(outbox_raw(*db, static_cast<int64_t>(i + 1)).value() == older[i].raw) << i;
}

// With no room at all beside the store, the start of the version before's store goes through
// all the same and tells the user what to do; it writes nothing the disk has no room for and
// leaves no log behind. Once there is room, the next start brings the store up to date.
TEST(Startup, OlderStoreOnAFullDiskStartsAndTellsTheUserWhatToDo) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(32 * MB);
  const auto data = disk / "data";
  std::filesystem::create_directories(data);
  {
    auto db = Database::open((data / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    probe::make_older_outbox(*db, {{.account = "a@example.test", .raw = std::string(4 * MB, 'a'),
                                    .env_from = "a@example.test", .env_to = "b@example.test",
                                    .compose_json = "{}", .subject = "Bilaga", .send_after = 5,
                                    .status = "sending"}});
  }
  // Room for the store's shared memory file (32 KB) and nothing more.
  disk.leave_free(32 << 10);
  const uint64_t free_before = disk.free_bytes();
  {
    test::HarnessClient h({.data_dir = data});
    auto notice = h.call("start_notice");
    ASSERT_TRUE(notice.ok) << (notice.err ? dump_compact(*notice.err) : "no answer: the start failed");
    EXPECT_EQ(*notice.ok, NO_ROOM_TO_UPGRADE_MESSAGE);
    EXPECT_EQ(h.finish(), 0);
  }
  // The store's shared memory file (32 KB) stays behind a process that ends without closing it.
  EXPECT_GE(disk.free_bytes() + (32 << 10), free_before);
  EXPECT_FALSE(std::filesystem::exists(data / "ormel.db-wal") &&
               std::filesystem::file_size(data / "ormel.db-wal") > 0);

  disk.leave_free(8 * MB);
  test::HarnessClient h({.data_dir = data});
  auto notice = h.call("start_notice");
  ASSERT_TRUE(notice.ok);
  EXPECT_TRUE(notice.ok->is_null()) << dump_compact(*notice.ok);
  auto listed = h.call("outbox_list");
  ASSERT_TRUE(listed.ok);
  ASSERT_EQ(listed.ok->size(), 1u);
  EXPECT_EQ((*listed.ok)[0]["status"], "unsure");
  EXPECT_EQ(h.finish(), 0);
}

// A store of a version before whose upgrade the disk has no room for (its Sent is fetched anew,
// and deleting the old copies needs more than the 2 MB left): the start keeps its word that
// nothing is fetched or sent. Every command that would change the store answers the notice,
// no card says "Skickar …", the quit's flush neither sends nor moves, and the failed upgrade
// gives its room back. Before, "Skicka" answered "Internt fel i den lokala lagringen (table
// outbox has no column named wait).", the queued mails showed spinners, and the flush made them
// due.
TEST(Startup, AStoreWithoutRoomForItsUpgradeIsLeftAsItIs) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  constexpr uint64_t MB = 1 << 20;
  test::SmallDisk disk(48 * MB);
  const auto data = disk / "data";
  std::filesystem::create_directories(data);
  const std::string account = "Anna@Exempel.se";
  test::write_file(data / "konton.json", std::string("[") + CUSTOM_ACCOUNT + "]");
  {
    auto db = Database::open((data / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    probe::make_older_messages(*db, account, 20000, 400);
    probe::make_older_outbox(*db, {{.account = account, .raw = "Hej", .env_from = account,
                                    .env_to = "b@example.test", .compose_json = "{}",
                                    .subject = "Köad", .send_after = 5, .status = "queued"},
                                   {.account = account, .raw = "Hej", .env_from = account,
                                    .env_to = "b@example.test", .compose_json = "{}",
                                    .subject = "Väntar", .send_after = 5, .status = "waiting",
                                    .error = "Det går inte att nå e-postservern."}});
  }
  disk.leave_free(2 * MB);
  const uint64_t free_before = disk.free_bytes();
  {
    test::HarnessClient h({.data_dir = data});
    auto notice = h.call("start_notice");
    ASSERT_TRUE(notice.ok) << (notice.err ? dump_compact(*notice.err) : "no answer: the start failed");
    ASSERT_EQ(*notice.ok, NO_ROOM_TO_UPGRADE_MESSAGE);
    // The upgrade that did not fit gave its room back at once (the store's shared memory file
    // and an empty log aside).
    EXPECT_GE(disk.free_bytes() + (64 << 10), free_before);
    auto listed = h.call("outbox_list");
    ASSERT_TRUE(listed.ok);
    ASSERT_EQ(listed.ok->size(), 2u);
    for (const Json& item : *listed.ok) {
      EXPECT_EQ(item["status"], "error") << dump_compact(item);
      EXPECT_EQ(item["error"], NO_ROOM_TO_UPGRADE_MESSAGE);
    }
    const Json compose = {{"account", account}, {"to", "b@example.test"}, {"subject", "Ny"},
                          {"body", "Hej"}};
    const std::vector<std::pair<std::string, Json>> commands = {
        {"send_email", {{"compose", compose}}},
        {"refresh", {{"account", account}, {"folder", "inbox"}}},
        {"move_message", {{"account", account}, {"folder", "sent"}, {"uid", 1}, {"dest", "trash"}}},
        {"retry_send", {{"id", 1}}},
        {"cancel_send", {{"id", 1}}}};
    for (const auto& [name, args] : commands) {
      SCOPED_TRACE(name);
      auto answer = h.call(name, args);
      ASSERT_TRUE(answer.err) << (answer.ok ? dump_compact(*answer.ok) : "");
      EXPECT_EQ((*answer.err)["message"], NO_ROOM_TO_UPGRADE_MESSAGE);
    }
    EXPECT_EQ(h.finish(), 0);
  }
  // The room the upgrade tried to take is the disk's again, and no log is left.
  EXPECT_GE(disk.free_bytes() + (64 << 10), free_before);
  const auto wal = data / "ormel.db-wal";
  EXPECT_EQ(std::filesystem::exists(wal) ? std::filesystem::file_size(wal) : 0, 0u);

  // The quit's flush in a start of this kind: nothing is made due, nothing goes.
  const auto rows_before = [&] {
    auto db = Database::open((data / "ormel.db").string());
    return probe::outbox_rows(*db);
  }();
  ShellServices services;
  services.data_dir = data;
  services.credentials = std::make_shared<MemoryCredentialStore>();
  services.start_workers = false;
  auto started = setup_app(services);
  ASSERT_TRUE(started.ok() && started->state);
  ASSERT_TRUE(started->state->store_not_upgraded);
  wake_queues(*started->state);
  auto db = Database::open((data / "ormel.db").string());
  const auto rows_after = probe::outbox_rows(*db);
  ASSERT_EQ(rows_after.size(), rows_before.size());
  for (size_t i = 0; i < rows_after.size(); ++i) {
    EXPECT_EQ(rows_after[i].status, rows_before[i].status) << i;
    EXPECT_EQ(rows_after[i].send_after, rows_before[i].send_after) << i;
    EXPECT_EQ(rows_after[i].error, rows_before[i].error) << i;
  }
}

// The last process left one mail in the middle of its send ('sending') and one whose end had
// gone ('delivering'), and the disk has no room to settle them at the start. Neither is shown
// as being sent: the first as failed for want of room, the second in doubt; once there is room
// the first is given back for editing ("Ändra") and the second counted as sent on the user's
// word. Before, both showed a spinner all session, and "Ändra" found nothing to give back.
TEST(Startup, RowsTheLastProcessLeftAreSettledWhenTheDiskHasRoomAgain) {
  if (!test::SmallDisk::available()) GTEST_SKIP() << "a disk of its own needs root";
  test::SmallDisk disk(16 << 20);
  const auto data = disk / "data";
  std::filesystem::create_directories(data);
  Compose mail;
  mail.account = "a@example.test";
  mail.to = "b@example.test";
  mail.subject = "Halvvägs";
  {
    auto db = Database::open((data / "ormel.db").string());
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(prepare_database(*db).ok());
    for (const char* status : {"sending", "delivering"}) {
      probe::insert_outbox_row(*db, {.account = mail.account, .raw = "Hej",
                                     .env_from = mail.account, .env_to = mail.to,
                                     .compose_json = serialize_compose(mail),
                                     .subject = status, .status = status});
    }
  }
  disk.leave_free(32 << 10);  // the store's shared memory file, and nothing more
  ShellServices services;
  services.data_dir = data;
  services.credentials = std::make_shared<MemoryCredentialStore>();
  services.start_workers = false;
  auto started = setup_app(services);
  ASSERT_TRUE(started.ok() && started->state);
  AppState& state = *started->state;
  EXPECT_EQ(state.start_notice, NO_ROOM_TO_TIDY_MESSAGE);
  auto listed = outbox_list(state);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 2u);
  EXPECT_EQ((*listed)[0].status, "error");
  EXPECT_EQ((*listed)[0].error, "Internt fel i den lokala lagringen (det finns ingen plats kvar på disken).");
  EXPECT_EQ((*listed)[1].status, "unsure");
  EXPECT_EQ((*listed)[1].error, SEND_IN_DOUBT_AT_START_MESSAGE);

  disk.leave_free(1 << 20);
  auto back = cancel_send(state, 1);
  ASSERT_TRUE(back.ok()) << back.error().message;
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ((*back)->subject, "Halvvägs");
  ASSERT_TRUE(mark_sent(state, 2).ok());
  auto rows = probe::outbox_rows(state);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].id, 2);
  EXPECT_EQ(rows[0].status, "sent");
}

}  // namespace
}  // namespace ormel
