// Updating the real program end to end: the harness (a copy in a folder of its own) asks a
// local HTTPS host, downloads and checks the new harness build, flushes a queued mail to a
// real SMTP server, replaces its own file and becomes the new version with the same command
// line, all on the one pipe a page would use; and a new file that does not run, or a new
// version that dies in its start, leaves the user with the previous program.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "support/dovecot.h"
#include "support/harness_client.h"
#include "support/process.h"
#include "support/smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "update/update_fixture.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

const std::string ADDR = "upd-" + std::to_string(::getpid()) + "@example.test";
const std::string PW = "upd-lösen";

std::filesystem::path next_harness() {
  return std::filesystem::path(ORMEL_BINARY_DIR) / "tests" / "ormel_harness_next";
}

class HarnessUpdate : public ::testing::Test {
 protected:
  void SetUp() override {
    program_ = bin_ / "ormel";
    std::filesystem::copy_file(test::HarnessClient::binary(), program_);
    ::chmod(program_.c_str(), 0755);
    old_bytes_ = test::read_file(program_);
    new_bytes_ = test::read_file(next_harness());
    ASSERT_FALSE(new_bytes_.empty());
  }

  // The HTTPS host, started on first use: after the mail servers, which may move this
  // process into the test network namespace.
  test::HttpsFiles& host() {
    if (!host_) host_ = std::make_unique<test::HttpsFiles>();
    return *host_;
  }

  // Offers `version` at a file holding `served`, signed for `signed_bytes`.
  void publish(const std::string& version, const std::string& served,
               const std::string& signed_bytes) {
    host().put("ormel-next", served);
    host().put("latest.json",
               dump_compact(test::signed_manifest(key_, version, host().url("ormel-next"),
                                                  signed_bytes, "Snabbare sökning.")));
  }

  test::HarnessClient& start(const std::string& endpoint, bool workers = false,
                             std::vector<std::pair<std::string, std::string>> env = {}) {
    harness_ = std::make_unique<test::HarnessClient>(test::HarnessOptions{
        .data_dir = data_.path(),
        .workers = workers,
        .memory_credentials = true,
        .extra_args = {"--update-endpoint", endpoint, "--update-key", key_.public_base64(),
                       "--report-start"},
        .env = std::move(env),
        .program = program_});
    return *harness_;
  }

  // Whether the program's file holds `bytes` (not compared by EXPECT_EQ: a failure would
  // print tens of megabytes).
  bool holds(const std::string& bytes) const { return test::read_file(program_) == bytes; }

  // The program's folder: the program alone once no update waits for its first start.
  std::set<std::string> program_folder() const { return test::files_in(bin_.path()); }

  // The n-th "started" line (from 1), waiting for it.
  Json started(size_t n) {
    for (int i = 0; i < 600; ++i) {
      std::vector<Json> seen;
      for (const auto& a : harness_->answers())
        if (a.contains("started")) seen.push_back(a["started"]);
      if (seen.size() >= n) return seen[n - 1];
      std::this_thread::sleep_for(100ms);
    }
    ADD_FAILURE() << "no start line " << n;
    return Json();
  }

  test::TrustTestCa trust_;
  test::TestSigningKey key_;
  std::unique_ptr<test::HttpsFiles> host_;
  test::TempDir bin_;
  test::TempDir data_;
  std::filesystem::path program_;
  std::string old_bytes_;
  std::string new_bytes_;
  std::unique_ptr<test::HarnessClient> harness_;
};

TEST_F(HarnessUpdate, InstallsAfterTheFlushAndStartsTheNewVersion) {
  ORMEL_REQUIRE_TEST_NETNS();
  test::DovecotOptions imap;
  imap.users = {{ADDR, PW}};
  test::Dovecot dovecot(imap);
  dovecot.start();
  test::SmtpServerOptions smtp_options;
  smtp_options.users = {{ADDR, PW}};
  test::SmtpServer smtp(smtp_options);
  smtp.start();

  publish("1.0.19", new_bytes_, new_bytes_);
  auto& h = start(host().url("latest.json"), true);
  Json first = started(1);
  EXPECT_EQ(first["version"], "1.0.18");

  auto added = h.call("add_account", {{"name", "Eva"},
                                      {"email", ADDR},
                                      {"password", PW},
                                      {"servers", {{"imap_host", "localhost"},
                                                   {"imap_port", 993},
                                                   {"smtp_host", "localhost"},
                                                   {"smtp_port", 465}}}});
  ASSERT_TRUE(added.ok) << dump_compact(*added.err);
  // A mail in its undo window, due in about 5 s: the flush sends it before the new program.
  auto sent = h.call("send_email", {{"compose", {{"account", ADDR},
                                                 {"to", "bo@example.test"},
                                                 {"subject", "Before the update"},
                                                 {"body", "Hej!"}}}});
  ASSERT_TRUE(sent.ok) << dump_compact(*sent.err);

  auto check = h.call("check_update");
  ASSERT_TRUE(check.ok) << dump_compact(*check.err);
  EXPECT_EQ(*check.ok, (Json{{"version", "1.0.19"}, {"current", "1.0.18"}, {"notes", "Snabbare sökning."}}));

  h.send("install_update");
  Json second = started(2);
  EXPECT_EQ(second["version"], "1.0.19");
  EXPECT_EQ(second["args"], first["args"]);
  EXPECT_TRUE(holds(new_bytes_));
  struct stat st {};
  ASSERT_EQ(::stat(program_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);

  // The mail went out before the old program ended.
  ASSERT_EQ(smtp.deliveries().size(), 1u);
  EXPECT_NE(smtp.deliveries()[0].data.find("Before the update"), std::string::npos);
  // Progress reached the end of the file.
  auto events = h.events();
  std::optional<Json> last;
  for (const auto& e : events)
    if (e["event"] == "update-progress") last = e["payload"];
  ASSERT_TRUE(last);
  EXPECT_EQ(*last, (Json{{"done", new_bytes_.size()}, {"total", new_bytes_.size()}}));

  // The new program answers on the same line, with the same data: nothing is left to send,
  // and the offered version is now its own.
  auto outbox = h.call("outbox_list");
  ASSERT_TRUE(outbox.ok);
  EXPECT_EQ(*outbox.ok, Json::array());
  auto again = h.call("check_update");
  ASSERT_TRUE(again.ok);
  EXPECT_TRUE(again.ok->is_null());
  // Its start got through: the previous program is let go.
  EXPECT_EQ(program_folder(), std::set<std::string>{"ormel"});
}

// A signed file that is no program for this machine, or a program that ends at once, never
// takes the program's place: the running program goes on and answers.
TEST_F(HarnessUpdate, ANewFileThatDoesNotRunStaysOut) {
  test::TempDir made;
  test::write_file(made / "ormel", "#!/bin/sh\necho 'ormel 1.0.19'\n");
  auto tar = test::run_process({"tar", "-czf", (made / "ormel.tar.gz").string(), "-C",
                                made.path().string(), "ormel"});
  ASSERT_TRUE(tar.ok()) << tar.errors;
  const std::pair<const char*, std::string> cases[] = {
      {"a tar.gz", test::read_file(made / "ormel.tar.gz")},
      {"a program that exits at once", "#!/bin/sh\nexit 0\n"},
  };
  auto& h = start(host().url("latest.json"));
  for (const auto& [what, bytes] : cases) {
    publish("1.0.19", bytes, bytes);
    ASSERT_TRUE(h.call("check_update").ok->is_object()) << what;
    auto r = h.call("install_update");
    ASSERT_TRUE(r.err) << what;
    EXPECT_EQ((*r.err)["message"].get<std::string>().rfind("Uppdateringen kunde inte installeras (", 0), 0u)
        << what << ": " << dump_compact(*r.err);
    EXPECT_TRUE(holds(old_bytes_)) << what;
    EXPECT_EQ(program_folder(), std::set<std::string>{"ormel"}) << what;
  }
  EXPECT_TRUE(h.call("outbox_list").ok);
  size_t starts = 0;
  for (const auto& a : h.answers()) starts += a.contains("started");
  EXPECT_EQ(starts, 1u);
}

// A new version that runs here but dies in its start, before its start got through (in its
// set-up, or before its first answer): the next start puts the previous program back and runs
// it, and that version is not offered again: two more starts download nothing.
TEST_F(HarnessUpdate, ANewVersionThatDiesInItsStartIsTakenBackAndNotInstalledAgain) {
  for (const char* dies_where : {"ORMEL_HARNESS_DIE_AT_START", "ORMEL_HARNESS_DIE_AT_FIRST_ANSWER"}) {
    SCOPED_TRACE(dies_where);
    std::filesystem::copy_file(test::HarnessClient::binary(), program_,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::remove(bin_ / ".ormel.taken-back");
    publish("1.0.19", new_bytes_, new_bytes_);
    const std::vector<std::pair<std::string, std::string>> dies = {{dies_where, "1.0.19"}};
    auto downloads = [&] {
      size_t n = 0;
      for (const auto& r : host().requests()) n += r.find("ormel-next") != std::string::npos;
      return n;
    };
    const size_t downloads_before = downloads();
    auto& h = start(host().url("latest.json"), false, dies);
    EXPECT_EQ(started(1)["version"], "1.0.18");
    ASSERT_TRUE(h.call("check_update").ok->is_object());
    h.send("install_update");
    EXPECT_EQ(started(2)["version"], "1.0.19");
    if (std::string(dies_where) == "ORMEL_HARNESS_DIE_AT_FIRST_ANSWER")
      h.send("outbox_list");  // the page's first call
    EXPECT_EQ(h.finish(), -1);  // killed
    EXPECT_TRUE(holds(new_bytes_));
    EXPECT_EQ(program_folder(),
              (std::set<std::string>{".ormel.previous", ".ormel.starting", "ormel"}));
    EXPECT_EQ(test::read_file(bin_ / ".ormel.starting"), "ormel 1.0.19");
    EXPECT_EQ(downloads(), downloads_before + 1);

    for (int again = 0; again < 2; ++again) {
      auto& next = start(host().url("latest.json"), false, dies);
      EXPECT_EQ(started(1)["version"], "1.0.18");
      EXPECT_TRUE(holds(old_bytes_));
      EXPECT_EQ(program_folder(), (std::set<std::string>{".ormel.taken-back", "ormel"}));
      auto offer = next.call("check_update");
      ASSERT_TRUE(offer.ok);
      EXPECT_TRUE(offer.ok->is_null()) << dump_compact(*offer.ok);
      EXPECT_EQ(next.call("install_update").err.value_or(Json())["message"],
                "Ingen uppdatering hittades.");
      harness_.reset();
    }
    EXPECT_EQ(downloads(), downloads_before + 1);
  }
}

TEST_F(HarnessUpdate, ABadSignatureLeavesTheProgramAndItKeepsRunning) {
  publish("1.0.19", new_bytes_ + "tampered", new_bytes_);
  auto& h = start(host().url("latest.json"));
  started(1);
  // libcurl is loaded by the first check, not at start.
  auto curl_loaded = [&] {
    return test::read_file("/proc/" + std::to_string(h.pid()) + "/maps").find("libcurl") !=
           std::string::npos;
  };
  EXPECT_FALSE(curl_loaded());
  ASSERT_TRUE(h.call("check_update").ok->is_object());
  EXPECT_TRUE(curl_loaded());
  auto r = h.call("install_update");
  ASSERT_TRUE(r.err);
  EXPECT_EQ((*r.err)["kind"], "other");
  EXPECT_EQ((*r.err)["message"].get<std::string>().rfind("Uppdateringen kunde inte hämtas (", 0), 0u)
      << dump_compact(*r.err);
  EXPECT_TRUE(holds(old_bytes_));
  EXPECT_TRUE(h.call("outbox_list").ok);
  auto again = h.call("install_update");
  EXPECT_EQ((*again.err)["message"], "Ingen uppdatering hittades.");
}

TEST_F(HarnessUpdate, OfflineTheCheckAnswersNullSoon) {
  // Nothing listens on port 1; a host that takes the connection and answers nothing.
  for (const std::string& endpoint : {std::string("https://localhost:1/latest.json"),
                                      host().url("hang/latest.json")}) {
    auto& h = start(endpoint);
    started(1);
    auto t0 = std::chrono::steady_clock::now();
    auto r = h.call("check_update");
    ASSERT_TRUE(r.ok) << endpoint;
    EXPECT_TRUE(r.ok->is_null()) << endpoint;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 4500ms) << endpoint;
    harness_.reset();
  }
}

}  // namespace
}  // namespace ormel
