// The updater against a local HTTPS host: what is offered, what is installed, and every
// download fault leaving the running program as it was.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <set>
#include <string_view>
#include <thread>

#include "outbox/outbox.h"
#include "outbox/outbox_worker.h"
#include "state/app_state.h"
#include "store/probe/probe.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "update/replace.h"
#include "update/update_fixture.h"
#include "update/updater.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

constexpr const char* OLD_PROGRAM = "#!/bin/sh\necho old\n";

struct UpdateHost : ::testing::Test {
  test::TrustTestCa trust;
  test::TestSigningKey key;
  test::HttpsFiles host;
  test::TempDir bin;
  std::filesystem::path program = bin / "ormel";
  std::shared_ptr<test::FakeProcess> process =
      std::make_shared<test::FakeProcess>(program, std::vector<std::string>{"ormel", "--autostart"});

  void SetUp() override {
    test::write_file(program, OLD_PROGRAM);
    ::chmod(program.c_str(), 0751);
  }

  UpdateSettings settings(const std::string& manifest_path = "latest.json") {
    UpdateSettings s;
    s.endpoint = host.url(manifest_path);
    s.public_key = key.public_base64();
    s.current_version = "1.0.18";
    return s;
  }

  // Publishes `bytes` as version `version` under `name`, the manifest pointing at `path`.
  void publish(const std::string& version, const std::string& bytes, const std::string& path,
               const std::string& notes = "  Snabbare sökning.\n") {
    host.put("ormel-new", bytes);
    host.put("latest.json", dump_compact(test::signed_manifest(key, version, host.url(path),
                                                               bytes, notes)));
  }
};

TEST_F(UpdateHost, OnlyANewerVersionIsOffered) {
  struct Case {
    const char* version;
    bool offered;
  } cases[] = {{"1.0.18", false}, {"1.0.17", false}, {"1.0.18.0", false}, {"1.0.19", true},
               {"1.1", true}};
  for (const auto& c : cases) {
    publish(c.version, test::program_of_version(c.version), "ormel-new");
    Updater updater(settings(), process);
    auto info = updater.check_update();
    ASSERT_TRUE(info) << info.error().message;
    ASSERT_EQ(info->has_value(), c.offered) << c.version;
    if (c.offered) {
      EXPECT_EQ((*info)->to_json(),
                (Json{{"version", c.version}, {"current", "1.0.18"}, {"notes", "Snabbare sökning."}}));
    }
  }
  // No manifest was asked for more than once per check, and no program at all.
  EXPECT_EQ(host.requests().size(), 5u);
}

// The signature names the version it was made for; a manifest cannot offer a signed file as
// another version, an older one above all. Nothing is downloaded for such an offer.
TEST_F(UpdateHost, OnlyTheVersionTheSignatureNamesIsOffered) {
  const std::string old_program = test::program_of_version("1.0.18");
  struct Case {
    const char* what;
    std::string comment;
    bool offered;
  } cases[] = {
      {"signed as offered", "ormel 1.0.20", true},
      {"the running version's file offered as newer", "ormel 1.0.18", false},
      {"an older file offered as newer", "ormel 1.0.17", false},
      {"another newer version", "ormel 1.0.19", false},
      {"minisign's own comment", "timestamp:1700000000\tfile:ormel-1.0.20\thashed", false},
      {"no product name", "1.0.20", false},
      {"a version and more", "ormel 1.0.20 beta", false},
  };
  for (const auto& c : cases) {
    host.put("ormel-new", old_program);
    host.put("latest.json",
             dump_compact(test::signed_manifest(key, "1.0.20", host.url("ormel-new"), old_program,
                                                "", c.comment)));
    Updater updater(settings(), process);
    auto info = updater.check_update();
    ASSERT_TRUE(info) << c.what;
    EXPECT_EQ(info->has_value(), c.offered) << c.what;
  }
  // A trusted comment changed after signing is not the publisher's.
  std::string sig = key.sign(old_program, true, "ormel 1.0.18");
  sig.replace(sig.find("ormel 1.0.18"), 12, "ormel 1.0.20");
  Json manifest = test::signed_manifest(key, "1.0.20", host.url("ormel-new"), old_program);
  manifest["signature"] = sig;
  host.put("latest.json", dump_compact(manifest));
  Updater updater(settings(), process);
  EXPECT_FALSE(updater.check_update().value().has_value());
  for (const auto& r : host.requests()) EXPECT_EQ(r.find("ormel-new"), std::string::npos) << r;
}

TEST_F(UpdateHost, ChecksThatOfferNothing) {
  publish("1.0.19", test::program_of_version("1.0.19"), "ormel-new", " \t\n ");
  // A notes text of blanks only is "".
  {
    Updater updater(settings(), process);
    auto info = updater.check_update();
    ASSERT_TRUE(info && *info);
    EXPECT_EQ((*info)->notes, "");
  }
  // A program folder nobody may write to (as a package's): nothing is asked at all.
  {
    size_t asked = host.requests().size();
    auto fixed = std::make_shared<test::FakeProcess>("/proc/self/status", std::vector<std::string>{});
    Updater updater(settings(), fixed);
    auto info = updater.check_update();
    ASSERT_TRUE(info);
    EXPECT_FALSE(info->has_value());
    EXPECT_EQ(host.requests().size(), asked);
  }
  // No manifest, a host that answers nothing, an unreadable manifest.
  for (const char* path : {"gone/latest.json", "hang/latest.json", "latest.json"}) {
    if (std::string(path) == "latest.json") host.put("latest.json", "{\"version\": \"1.0.19\"");
    Updater updater(settings(path), process);
    auto start = std::chrono::steady_clock::now();
    auto info = updater.check_update();
    ASSERT_TRUE(info) << path;
    EXPECT_FALSE(info->has_value()) << path;
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s) << path;
  }
}

TEST_F(UpdateHost, SettingsThatCannotWork) {
  struct Case {
    const char* what;
    std::string endpoint;
    std::string public_key;
  } cases[] = {
      {"plain http", "http://localhost/latest.json", key.public_base64()},
      {"not the manifest", host.url("other.json"), key.public_base64()},
      {"no key", host.url("latest.json"), ""},
  };
  for (const auto& c : cases) {
    UpdateSettings s = settings();
    s.endpoint = c.endpoint;
    s.public_key = c.public_key;
    Updater updater(s, process);
    auto info = updater.check_update();
    ASSERT_FALSE(info) << c.what;
    EXPECT_EQ(info.error().kind, ErrorKind::Other);
    EXPECT_EQ(info.error().message.rfind("Uppdateringskontrollen kunde inte starta (", 0), 0u)
        << info.error().message;
  }
}

TEST_F(UpdateHost, InstallReplacesTheProgramAndStartsIt) {
  test::AppStateFixture app;
  // 3 MB in 64 KB pieces: about 48 pieces, announced length.
  std::string program_bytes = test::program_of_version("1.0.19", 3 << 20);
  publish("1.0.19", program_bytes, "slow/ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  ASSERT_TRUE(updater.install_update(app.state));

  EXPECT_EQ(test::read_file(program), program_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // The previous program waits beside it for the new one's first start.
  EXPECT_EQ(test::files_in(bin.path()), (std::set<std::string>{".ormel.previous", "ormel"}));
  EXPECT_EQ(test::read_file(bin / ".ormel.previous"), OLD_PROGRAM);
  auto starts = process->starts();
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_EQ(starts[0].program, program);
  EXPECT_EQ(starts[0].args, (std::vector<std::string>{"ormel", "--autostart"}));

  // Progress: growing, the announced length, the last one at the end.
  auto payloads = app.events->payloads("update-progress");
  ASSERT_FALSE(payloads.empty());
  uint64_t before = 0;
  for (const auto& p : payloads) {
    Json j = Json::parse(p);
    EXPECT_EQ(j.begin().key(), "done");
    EXPECT_GT(j["done"].get<uint64_t>(), before);
    EXPECT_EQ(j["total"], program_bytes.size());
    before = j["done"].get<uint64_t>();
  }
  EXPECT_EQ(payloads.back(), "{\"done\":3145728,\"total\":3145728}");

  // The offer was used up.
  auto again = updater.install_update(app.state);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "Ingen uppdatering hittades.");
}

// A mail whose end is out when an update is installed: its reply is waited for as the quit
// waits for it (beyond the flush's 20 s, up to a minute), so the new program does not start
// with the mail in doubt. Before, the install went on after the flush's limit.
TEST_F(UpdateHost, InstallWaitsForTheReplyToAMessagesEndAsTheQuitDoes) {
  test::AppStateFixture app;
  test::ScriptedServerOptions options;
  options.cert = test::test_ca().server;
  test::ScriptedServer smtp(
      "S: 220 smtp.example.test ESMTP\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 STARTTLS\n"
      "C: STARTTLS\nS: 220 go\nTLS\nC~ EHLO .*\nS: 250-smtp.example.test\nS: 250 AUTH PLAIN\n"
      "C~ AUTH PLAIN .*\nS: 235 ok\n"
      "C: MAIL FROM:<alice@example.test>\nS: 250 ok\nC: RCPT TO:<bob@example.test>\nS: 250 ok\n"
      "C: DATA\nS: 354 go\nDATA\nHOLD\nS: 250 2.0.0 queued\nC: QUIT\nS: 221 bye\n",
      options);
  // Its IMAP server is nowhere: only the send matters here.
  Account alice = test::imap_account("alice@example.test", "127.0.0.1", 1, "alice");
  alice.smtp_port = smtp.port();
  app.add_account(alice, "alicepw");
  Compose mail;
  mail.account = "alice@example.test";
  mail.to = "bob@example.test";
  mail.subject = "Under uppdateringen";
  mail.body = "Hej!\n";
  auto id = send_email(app.app(), mail);
  ASSERT_TRUE(id.ok()) << id.error().message;
  app.clock->advance(5);
  dispatch_outbox(app.app());
  ASSERT_TRUE(smtp.wait_held());
  ASSERT_EQ(probe::outbox_row(app.app(), *id).value().status, "delivering");

  publish("1.0.19", test::program_of_version("1.0.19", 1000), "ormel-new");
  UpdateSettings s = settings();
  s.flush_limit = 300ms;
  Updater updater(s, process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  std::string status_at_start;
  std::thread install([&] {
    EXPECT_TRUE(updater.install_update(app.state));
    status_at_start = probe::outbox_row(app.app(), *id).value_or(probe::StoredOutboxRow{}).status;
  });
  // Well past the flush's limit the new program has not been started (a wait that shows
  // something does not happen).
  for (int i = 0; i < 30 && process->starts().empty(); ++i) std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(process->starts().empty()) << "started while the reply was awaited";
  smtp.release();
  install.join();
  EXPECT_EQ(process->starts().size(), 1u);
  EXPECT_EQ(status_at_start, "sent");
  EXPECT_TRUE(smtp.completed());
}

TEST_F(UpdateHost, WithoutALengthTheTotalIsZero) {
  test::AppStateFixture app;
  publish("1.0.19", test::program_of_version("1.0.19", 100000), "nolength/ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  ASSERT_TRUE(updater.install_update(app.state));
  auto payloads = app.events->payloads("update-progress");
  ASSERT_FALSE(payloads.empty());
  EXPECT_EQ(payloads.back(), "{\"done\":100000,\"total\":0}");
}

TEST_F(UpdateHost, DownloadFaultsLeaveTheProgramAlone) {
  test::AppStateFixture app;
  const std::string program_bytes(50000, 'n');
  struct Case {
    const char* what;
    std::string path;
    bool tamper;
  } cases[] = {
      {"bad signature", "ormel-new", true},
      {"truncated download", "truncated/ormel-new", false},
      {"a host that stops sending", "stall/ormel-new", false},
      {"no such file", "missing", false},
  };
  for (const auto& c : cases) {
    publish("1.0.19", program_bytes, c.path);
    if (c.tamper) host.put("ormel-new", program_bytes + "x");
    UpdateSettings s = settings();
    s.download_limits.low_speed_seconds = 2;  // 30 s in the program
    Updater updater(s, process);
    ASSERT_TRUE(updater.check_update().value().has_value()) << c.what;
    auto r = updater.install_update(app.state);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().kind, ErrorKind::Other);
    EXPECT_EQ(r.error().message.rfind("Uppdateringen kunde inte hämtas (", 0), 0u)
        << c.what << ": " << r.error().message;
    EXPECT_EQ(test::read_file(program), OLD_PROGRAM) << c.what;
    EXPECT_TRUE(process->starts().empty()) << c.what;
    // The offer is gone: a new check is needed first.
    EXPECT_EQ(updater.install_update(app.state).error().message, "Ingen uppdatering hittades.");
  }
}

// A signed file that does not run here as the offered version never takes the program's
// place: it is started with --version beside the program first.
TEST_F(UpdateHost, ANewFileThatDoesNotRunHereIsNotPutInPlace) {
  test::AppStateFixture app;
  test::TempDir made;
  test::write_file(made / "ormel", test::program_of_version("1.0.19"));
  auto tar = test::run_process({"tar", "-czf", (made / "ormel.tar.gz").string(), "-C",
                                made.path().string(), "ormel"});
  ASSERT_TRUE(tar.ok()) << tar.errors;
  // The start of a 64-bit ELF program for another machine.
  std::string elf("\x7f" "ELF\x02\x01\x01", 7);
  elf.resize(64, '\0');
  elf[16] = 2;  // an executable
#if defined(__x86_64__)
  elf[18] = static_cast<char>(0xB7);  // aarch64
#else
  elf[18] = 0x3E;  // x86-64
#endif
  struct Case {
    const char* what;
    std::string bytes;
    const char* cause;
  } cases[] = {
      {"a tar.gz", test::read_file(made / "ormel.tar.gz"), "cannot run here: Exec format error"},
      {"another machine's program", elf, "cannot run here: Exec format error"},
      {"a program that exits at once", "#!/bin/sh\nexit 0\n", "does not name its version"},
      {"a program that fails at once", "#!/bin/sh\necho 'ormel 1.0.19'\nexit 3\n",
       "ended with status 3"},
      {"another version", test::program_of_version("1.0.17"), "is version 1.0.17, not 1.0.19"},
      {"a program that never answers", "#!/bin/sh\nsleep 30\n", "did not answer within 300 ms"},
  };
  for (const auto& c : cases) {
    publish("1.0.19", c.bytes, "ormel-new");
    UpdateSettings s = settings();
    // A short wait only for the program that never answers: the others end by themselves,
    // however long a busy machine takes to start them.
    const bool never_answers = std::string_view(c.cause).starts_with("did not answer");
    s.program_check_limit = never_answers ? 300ms : 60000ms;
    Updater updater(s, process);
    ASSERT_TRUE(updater.check_update().value().has_value()) << c.what;
    auto r = updater.install_update(app.state);
    ASSERT_FALSE(r) << c.what;
    EXPECT_EQ(r.error().message.rfind("Uppdateringen kunde inte installeras (", 0), 0u) << c.what;
    EXPECT_NE(r.error().message.find(c.cause), std::string::npos)
        << c.what << ": " << r.error().message;
    EXPECT_EQ(test::read_file(program), OLD_PROGRAM) << c.what;
    EXPECT_EQ(test::files_in(bin.path()), std::set<std::string>{"ormel"}) << c.what;
    EXPECT_TRUE(process->starts().empty()) << c.what;
  }
}

// When the new program cannot be started, the previous one is back before the answer.
TEST_F(UpdateHost, ANewProgramThatCannotStartIsTakenBack) {
  test::AppStateFixture app;
  process->start_fails = true;
  publish("1.0.19", test::program_of_version("1.0.19"), "ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  auto r = updater.install_update(app.state);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "Uppdateringen kunde inte installeras (execv: Exec format error).");
  EXPECT_EQ(process->starts().size(), 1u);
  EXPECT_EQ(test::read_file(program), OLD_PROGRAM);
  EXPECT_EQ(test::files_in(bin.path()), std::set<std::string>{"ormel"});
}

TEST_F(UpdateHost, AFailedCheckKeepsTheEarlierOffer) {
  test::AppStateFixture app;
  const std::string new_program = test::program_of_version("1.0.19");
  publish("1.0.19", new_program, "ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  host.put("latest.json", "not json");
  ASSERT_FALSE(updater.check_update().value().has_value());
  ASSERT_TRUE(updater.install_update(app.state));
  EXPECT_EQ(test::read_file(program), new_program);
}

// The file is checked as it was read back from the disk; a refusal leaves the old one alone
// and nothing beside it.
TEST(ReplaceFile, ReadBackCheckDecides) {
  for (bool accept : {true, false}) {
    test::TempDir bin;
    const auto program = bin / "ormel";
    test::write_file(program, OLD_PROGRAM);
    ::chmod(program.c_str(), 0700);
    std::string seen;
    auto r = replace_file(program, "new bytes",
                          [&](std::string_view written, const std::filesystem::path&) -> Fallible<bool> {
      seen = std::string(written);
      if (!accept) return UpdateFault{"refused"};
      return true;
    });
    EXPECT_EQ(seen, "new bytes");
    EXPECT_EQ(r.ok(), accept);
    EXPECT_EQ(test::read_file(program), accept ? "new bytes" : OLD_PROGRAM);
    EXPECT_EQ(test::files_in(bin.path()).size(), accept ? 2u : 1u);  // with the previous program
    if (!accept) {
      EXPECT_EQ(r.error().cause, "refused");
    }
  }
}

// The start after an update, wherever the install or a start was cut off: the folder as the
// cut left it (with a leftover of a cut install), then the next start (confirmed when it is
// the new program's trial).
TEST(UpdateTrial, EveryCutLeavesAProgramThatStarts) {
  const std::string OLD = test::program_of_version("1.0.18"), NEW = "new program";
  const std::string BACK = "ormel 1.0.19";  // the mark of the new program's first start
  using Files = std::set<std::string>;
  struct Case {
    const char* what;
    std::string program;
    std::optional<std::string> previous;
    std::optional<std::string> mark;
    UpdateTrial::State state;
    std::string program_after;
    Files files_after;
  } cases[] = {
      {"no update", OLD, {}, {}, UpdateTrial::State::Normal, OLD, {"ormel"}},
      {"installed, not started yet", NEW, OLD, {}, UpdateTrial::State::Trial, NEW, {"ormel"}},
      {"cut between keeping the previous and the rename", OLD, OLD, {}, UpdateTrial::State::Trial,
       OLD, {"ormel"}},
      {"first start cut before its mark was written", NEW, OLD, "", UpdateTrial::State::Trial, NEW,
       {"ormel"}},
      {"first start ended before it got through", NEW, OLD, BACK, UpdateTrial::State::Restored, OLD,
       {".ormel.taken-back", "ormel"}},
      {"the same, marked by an older program", NEW, OLD, "1", UpdateTrial::State::Restored, OLD,
       {"ormel"}},
      {"the same, the previous program damaged", NEW, "\x7f" "ELF damaged", BACK,
       UpdateTrial::State::Normal, NEW, {"ormel"}},
      {"the same, the previous program's answer cut by a kill from outside", NEW,
       "#!/bin/sh\nkill -KILL $$\n", BACK, UpdateTrial::State::Trial, NEW, {"ormel"}},
      {"first starts ended on purpose, fewer than the limit", NEW, OLD, "quits 2",
       UpdateTrial::State::Trial, NEW, {"ormel"}},
      {"as many first starts ended on purpose as the limit", NEW, OLD, "quits 3",
       UpdateTrial::State::Restored, OLD, {".ormel.taken-back", "ormel"}},
      {"cut while confirming", NEW, {}, "1", UpdateTrial::State::Normal, NEW,
       {".ormel.starting", "ormel"}},
  };
  for (const auto& c : cases) {
    test::TempDir bin;
    const auto program = bin / "ormel";
    test::write_file(program, c.program);
    ::chmod(program.c_str(), 0755);
    if (c.previous) {
      if (*c.previous == c.program) {
        std::filesystem::create_hard_link(program, bin / ".ormel.previous");
      } else {
        test::write_file(bin / ".ormel.previous", *c.previous);
        ::chmod((bin / ".ormel.previous").c_str(), 0755);
      }
    }
    if (c.mark) test::write_file(bin / ".ormel.starting", *c.mark);
    test::write_file(bin / ".ormel.update-x3K9pQ", NEW.substr(0, 5));  // a cut install's
    UpdateTrial trial(program, "1.0.19");
    EXPECT_EQ(trial.state(), c.state) << c.what;
    trial.confirm();
    EXPECT_EQ(test::read_file(program), c.program_after) << c.what;
    EXPECT_EQ(test::files_in(bin.path()), c.files_after) << c.what;
    if (c.files_after.count(".ormel.taken-back")) {
      EXPECT_EQ(taken_back_version(program), std::optional<std::string>("1.0.19")) << c.what;
    }
    EXPECT_EQ(UpdateTrial(program, "1.0.19").state(), UpdateTrial::State::Normal) << c.what;
  }
}

// The first start holds its trial: another start meanwhile leaves it alone. A trial that ends
// unconfirmed (the process died) gives the previous program back at the next start, and a
// mark left by an earlier update does not count against the next one.
TEST(UpdateTrial, OneStartTriesTheNewProgram) {
  test::TempDir bin;
  const auto program = bin / "ormel";
  const std::string old_program = test::program_of_version("1.0.18");
  test::write_file(program, old_program);
  ::chmod(program.c_str(), 0755);
  test::write_file(bin / ".ormel.starting", "1");  // left by an earlier update's confirm
  ASSERT_TRUE(replace_file(program, "new program", {}));
  {
    UpdateTrial first(program, "1.0.19");
    ASSERT_EQ(first.state(), UpdateTrial::State::Trial);
    UpdateTrial second(program, "1.0.19");
    EXPECT_EQ(second.state(), UpdateTrial::State::Normal);
    EXPECT_EQ(test::read_file(program), "new program");
    EXPECT_EQ(test::read_file(bin / ".ormel.previous"), old_program);
  }  // ended without confirming
  UpdateTrial next(program, "1.0.18");
  EXPECT_EQ(next.state(), UpdateTrial::State::Restored);
  EXPECT_EQ(test::read_file(program), old_program);
  EXPECT_EQ(test::files_in(bin.path()), (std::set<std::string>{".ormel.taken-back", "ormel"}));
  EXPECT_EQ(taken_back_version(program), std::optional<std::string>("1.0.19"));
}

// A start that ends before it tried anything (no display, another copy runs) leaves the mark
// as it found it: the next start is the new program's trial again, not a way back.
TEST(UpdateTrial, AHarmlessEndLeavesTheMarkAsItWas) {
  for (bool mark_before : {false, true}) {
    test::TempDir bin;
    const auto program = bin / "ormel";
    test::write_file(program, "new program");
    test::write_file(bin / ".ormel.previous", test::program_of_version("1.0.18"));
    if (mark_before) test::write_file(bin / ".ormel.starting", "");
    const auto folder = test::files_in(bin.path());
    {
      UpdateTrial trial(program, "1.0.19");
      ASSERT_EQ(trial.state(), UpdateTrial::State::Trial) << mark_before;
      EXPECT_EQ(test::read_file(bin / ".ormel.starting"), "ormel 1.0.19") << mark_before;
      trial.withdraw();
      EXPECT_EQ(test::files_in(bin.path()), folder) << mark_before;
      if (mark_before) {
        EXPECT_EQ(test::read_file(bin / ".ormel.starting"), "") << mark_before;
      }
    }
    EXPECT_EQ(UpdateTrial(program, "1.0.19").state(), UpdateTrial::State::Trial) << mark_before;
    EXPECT_EQ(test::read_file(program), "new program") << mark_before;
  }
}

// Only a clear verdict on a program counts against it: it ran and answered wrongly, or it
// is no program. A failure that tells nothing of it (a time limit on a loaded machine, a kill
// from outside such as the memory killer's) is passing.
TEST(CheckProgramVersion, OnlyAFaultOfTheProgramIsAClearVerdict) {
  struct Case {
    const char* what;
    std::string program;
    std::chrono::milliseconds limit;
    bool passing;
  } cases[] = {
      {"no program", "\x7f" "ELF damaged", 10s, false},
      {"another program's answer", "#!/bin/sh\necho 'hello 1.0'\n", 10s, false},
      {"an error", "#!/bin/sh\nexit 3\n", 10s, false},
      {"a crash", "#!/bin/sh\nkill -SEGV $$\n", 10s, false},
      {"a kill from outside", "#!/bin/sh\nkill -KILL $$\n", 10s, true},
      {"no answer within the limit", "#!/bin/sh\nsleep 30\n", 200ms, true},
  };
  for (const auto& c : cases) {
    test::TempDir bin;
    const auto program = bin / "ormel";
    test::write_file(program, c.program);
    ::chmod(program.c_str(), 0755);
    auto r = check_program_version(program, "", c.limit);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().passing, c.passing) << c.what << ": " << r.error().cause;
  }
  test::TempDir bin;
  test::write_file(bin / "ormel", test::program_of_version("1.0.18"));
  ::chmod((bin / "ormel").c_str(), 0755);
  EXPECT_TRUE(check_program_version(bin / "ormel", "", 10s).ok());
}

// A previous program whose answer failed for a passing reason stays, and so does the mark:
// this start tries the new program as the first one did, and when it ends without getting
// through, on purpose or not, the next start looks at the way back again.
TEST(UpdateTrial, APassingFailureOfThePreviousProgramKeepsTheWayBack) {
  const std::string killed = "#!/bin/sh\nkill -KILL $$\n", back = "ormel 1.0.19";
  for (bool on_purpose : {false, true}) {
    test::TempDir bin;
    const auto program = bin / "ormel";
    test::write_file(program, "new program");
    test::write_file(bin / ".ormel.previous", killed);
    ::chmod((bin / ".ormel.previous").c_str(), 0755);
    test::write_file(bin / ".ormel.starting", back);
    {
      UpdateTrial trial(program, "1.0.19");
      ASSERT_EQ(trial.state(), UpdateTrial::State::Trial) << on_purpose;
      EXPECT_EQ(test::files_in(bin.path()),
                (std::set<std::string>{".ormel.previous", ".ormel.starting", "ormel"}));
      if (on_purpose) trial.quit();
    }
    EXPECT_EQ(test::read_file(bin / ".ormel.starting"), back) << on_purpose;
    // It answers again: the next start puts it back.
    const std::string old_program = test::program_of_version("1.0.18");
    test::write_file(bin / ".ormel.previous", old_program);
    EXPECT_EQ(UpdateTrial(program, "1.0.19").state(), UpdateTrial::State::Restored) << on_purpose;
    EXPECT_EQ(test::read_file(program), old_program) << on_purpose;
    EXPECT_EQ(taken_back_version(program), std::optional<std::string>("1.0.19")) << on_purpose;
  }
}

// A first start that the user or the system ends on purpose before it got through (the
// window closed while still blank, a logout) is no failed start: the next start tries the
// new program again, and one that gets through keeps it. Only after MAX_QUIT_TRIALS such
// starts in a row is it taken back (a page that never answers is closed by hand too); a
// start after such a quit that fails is taken back as ever.
TEST(UpdateTrial, AStartEndedOnPurposeIsNoFailedStart) {
  enum class Then { GetsThrough, Fails, QuitsEachTime };
  for (Then then : {Then::GetsThrough, Then::Fails, Then::QuitsEachTime}) {
    const int how = static_cast<int>(then);
    test::TempDir bin;
    const auto program = bin / "ormel";
    const std::string old_program = test::program_of_version("1.0.18");
    test::write_file(program, old_program);
    ::chmod(program.c_str(), 0755);
    ASSERT_TRUE(replace_file(program, "new program", {}));
    const int quits = then == Then::QuitsEachTime ? MAX_QUIT_TRIALS : 1;
    for (int i = 1; i <= quits; ++i) {
      UpdateTrial trial(program, "1.0.19");
      ASSERT_EQ(trial.state(), UpdateTrial::State::Trial) << how << " " << i;
      trial.quit();
      EXPECT_EQ(test::read_file(program), "new program") << how << " " << i;
      EXPECT_EQ(test::read_file(bin / ".ormel.starting"), "quits " + std::to_string(i)) << how;
      EXPECT_EQ(test::files_in(bin.path()),
                (std::set<std::string>{".ormel.previous", ".ormel.starting", "ormel"}));
    }
    if (then == Then::GetsThrough) {
      UpdateTrial trial(program, "1.0.19");
      ASSERT_EQ(trial.state(), UpdateTrial::State::Trial);
      trial.confirm();
      EXPECT_EQ(test::files_in(bin.path()), std::set<std::string>{"ormel"});
      EXPECT_EQ(test::read_file(program), "new program");
      continue;
    }
    if (then == Then::Fails) {
      UpdateTrial trial(program, "1.0.19");
      ASSERT_EQ(trial.state(), UpdateTrial::State::Trial);
    }  // ended without getting through
    EXPECT_EQ(UpdateTrial(program, "1.0.19").state(), UpdateTrial::State::Restored) << how;
    EXPECT_EQ(test::read_file(program), old_program) << how;
    EXPECT_EQ(test::files_in(bin.path()), (std::set<std::string>{".ormel.taken-back", "ormel"}));
    EXPECT_EQ(taken_back_version(program), std::optional<std::string>("1.0.19")) << how;
  }
}

// What a kill in the middle of an install leaves beside the program goes at the next install
// (and at the next start, above); a file that an install under way holds stays.
TEST(ReplaceFile, LeftoversOfACutInstallGoUnlessAnInstallHoldsThem) {
  test::TempDir bin;
  const auto program = bin / "ormel";
  test::write_file(program, "old program");
  const std::string big(1 << 20, 'n');
  test::write_file(bin / ".ormel.update-Ab3dE9", big);
  test::write_file(bin / ".ormel.update-held01", big);
  test::write_file(bin / ".ormel.update-seven77", "not one of ours: the name is longer");
  test::write_file(bin / ".other.update-Ab3dE9", "another program's");
  int held = ::open((bin / ".ormel.update-held01").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  ASSERT_TRUE(replace_file(program, "new program", {}));
  ::close(held);
  EXPECT_EQ(test::files_in(bin.path()),
            (std::set<std::string>{".ormel.previous", ".ormel.update-held01",
                                   ".ormel.update-seven77", ".other.update-Ab3dE9", "ormel"}));
  EXPECT_EQ(test::read_file(program), "new program");
}

// A version that was put in place here and taken back is not offered again; a newer one is,
// and nothing is downloaded for the one taken back.
TEST_F(UpdateHost, AVersionTakenBackIsOfferedNoMoreButANewerOneIs) {
  test::write_file(bin / ".ormel.previous", test::program_of_version("1.0.18"));
  ::chmod((bin / ".ormel.previous").c_str(), 0755);
  test::write_file(bin / ".ormel.starting", "ormel 1.0.19");
  ASSERT_EQ(UpdateTrial(program, "1.0.19").state(), UpdateTrial::State::Restored);
  ASSERT_EQ(taken_back_version(program), std::optional<std::string>("1.0.19"));
  const std::pair<const char*, bool> offers[] = {
      {"1.0.19", false}, {"1.0.19.0", false}, {"1.0.18.5", false}, {"1.0.20", true}};
  for (const auto& [version, offered] : offers) {
    publish(version, test::program_of_version(version), "ormel-new");
    Updater updater(settings(), process);
    auto r = updater.check_update();
    ASSERT_TRUE(r) << version;
    EXPECT_EQ(r.value().has_value(), offered) << version;
  }
  for (const auto& r : host.requests()) EXPECT_EQ(r.find("ormel-new"), std::string::npos) << r;
}

}  // namespace
}  // namespace ormel
