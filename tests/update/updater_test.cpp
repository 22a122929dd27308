// The updater against a local HTTPS host: what is offered, what is installed, and every
// download fault leaving the running program as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>

#include "state/app_state.h"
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
    publish(c.version, "new", "ormel-new");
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

TEST_F(UpdateHost, ChecksThatOfferNothing) {
  publish("1.0.19", "new", "ormel-new", " \t\n ");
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
  std::string program_bytes(3 << 20, 'n');
  publish("1.0.19", program_bytes, "slow/ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  ASSERT_TRUE(updater.install_update(app.state));

  EXPECT_EQ(test::read_file(program), program_bytes);
  struct stat st {};
  ASSERT_EQ(::stat(program.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  // Nothing left beside it.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin.path()),
                          std::filesystem::directory_iterator()), 1);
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

TEST_F(UpdateHost, WithoutALengthTheTotalIsZero) {
  test::AppStateFixture app;
  publish("1.0.19", std::string(100000, 'n'), "nolength/ormel-new");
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

TEST_F(UpdateHost, AFailedCheckKeepsTheEarlierOffer) {
  test::AppStateFixture app;
  publish("1.0.19", "new program", "ormel-new");
  Updater updater(settings(), process);
  ASSERT_TRUE(updater.check_update().value().has_value());
  host.put("latest.json", "not json");
  ASSERT_FALSE(updater.check_update().value().has_value());
  ASSERT_TRUE(updater.install_update(app.state));
  EXPECT_EQ(test::read_file(program), "new program");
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
    auto r = replace_file(program, "new bytes", [&](std::string_view written) -> Fallible<bool> {
      seen = std::string(written);
      if (!accept) return UpdateFault{"refused"};
      return true;
    });
    EXPECT_EQ(seen, "new bytes");
    EXPECT_EQ(r.ok(), accept);
    EXPECT_EQ(test::read_file(program), accept ? "new bytes" : OLD_PROGRAM);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(bin.path()),
                            std::filesystem::directory_iterator()), 1);
    if (!accept) {
      EXPECT_EQ(r.error().cause, "refused");
    }
  }
}

}  // namespace
}  // namespace ormel
