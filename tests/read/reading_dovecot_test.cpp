// Opening messages and their attachments through the harness, as the page does it, against a
// real Dovecot: the seen flag here at once and on the server shortly after, reading offline
// from the store, saving into a Downloads folder of the test's own, opening through a
// recording opener, file information and web links.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "platform/secret_store.h"
#include "read/attachment_files.h"
#include "support/dovecot.h"
#include "support/harness_client.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel {
namespace reading_dovecot_test {

namespace fs = std::filesystem;

// The process id makes the account name, and the secret stored under it, differ between test
// processes running at once.
const std::string ACCOUNT = "alice-" + std::to_string(::getpid()) + "@example.test";

std::string message_with_files() {
  test::TestMessage m;
  m.subject = "Med filer";
  m.content_type = "multipart/mixed; boundary=\"b\"";
  m.body =
      "--b\nContent-Type: text/plain; charset=utf-8\n\nHej Alice.\n"
      "--b\nContent-Type: application/pdf\nContent-Disposition: attachment; filename=\"namn.pdf\"\n"
      "Content-Transfer-Encoding: base64\n\nJVBERi0xLjQ=\n"
      "--b\nContent-Type: application/octet-stream\nContent-Disposition: attachment; "
      "filename=\"uppdatering.exe\"\nContent-Transfer-Encoding: base64\n\nTVo=\n--b--\n";
  return m.text();
}

// Each newline-ended line of the recording opener's log holds one JSON string, the target it was
// asked to open. With no log file, nothing was opened and the list is empty.
std::vector<std::string> opened_targets(const fs::path& log) {
  std::vector<std::string> out;
  if (!fs::exists(log)) return out;
  std::string text = test::read_file(log);
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    out.push_back(Json::parse(text.substr(pos, nl - pos)).get<std::string>());
    pos = nl + 1;
  }
  return out;
}

class ReadingThroughTheHarness : public ::testing::Test {
 protected:
  // The test CA is trusted so IMAPS to localhost verifies. The password goes into the real Secret
  // Service because the harness runs with memory_credentials false. user-dirs.dirs points the
  // Downloads folder at dir/Hämtade, and TMPDIR points at dir/tmp. h() starts the harness only
  // after all of this, so saved and opened files land under dir.
  void SetUp() override {
    ORMEL_REQUIRE_TEST_NETNS();
    dovecot = std::make_unique<test::Dovecot>();
    dovecot->start();
    trust = std::make_unique<test::TrustTestCa>();
    fs::create_directories(dir / "data");
    ASSERT_TRUE(save_accounts(dir / "data", {test::imap_account(ACCOUNT, "localhost",
                                                                 test::Dovecot::kImapsPort, "alice")})
                    .ok());
    ASSERT_EQ(SecretServiceStore().store(APP_IDENTIFIER, ACCOUNT, "alicepw").outcome,
              CredentialStore::Outcome::Ok);
    fs::create_directories(dir / "config");
    test::write_file(dir / "config" / "user-dirs.dirs",
                     "XDG_DOWNLOAD_DIR=\"" + (dir / "Hämtade").string() + "\"\n");
    fs::create_directories(dir / "tmp");
    config_env = std::make_unique<test::ScopedEnv>("XDG_CONFIG_HOME", (dir / "config").string());
    tmp_env = std::make_unique<test::ScopedEnv>("TMPDIR", (dir / "tmp").string());
  }
  // The harness is reset before the secret is removed. Removal is attempted only inside the test
  // network namespace that SetUp required, and its result is ignored.
  void TearDown() override {
    harness.reset();
    if (test::in_test_netns()) (void)SecretServiceStore().remove(APP_IDENTIFIER, ACCOUNT);
  }

  // Created lazily on first use. --record-opener sends every open request to opened.jsonl, where
  // opened_targets reads it back.
  test::HarnessClient& h() {
    if (!harness)
      harness = std::make_unique<test::HarnessClient>(test::HarnessOptions{
          .data_dir = dir / "data",
          .memory_credentials = false,
          .extra_args = {"--record-opener", (dir / "opened.jsonl").string()}});
    return *harness;
  }

  // Reports the error JSON on failure and returns a null Json, so later checks still run instead
  // of crashing on a missing value.
  Json ok(const std::string& cmd, const Json& args) {
    auto a = h().call(cmd, args);
    EXPECT_TRUE(a.ok.has_value()) << cmd << ": " << (a.err ? dump_compact(*a.err) : "");
    return a.ok.value_or(Json());
  }

  test::TempDir dir;
  std::unique_ptr<test::Dovecot> dovecot;
  std::unique_ptr<test::TrustTestCa> trust;
  std::unique_ptr<test::ScopedEnv> config_env, tmp_env;
  std::unique_ptr<test::HarnessClient> harness;
};

TEST_F(ReadingThroughTheHarness, OpenSaveAndOpenAttachments) {
  dovecot->save("alice", "INBOX", message_with_files());
  const Json inbox = {{"account", ACCOUNT}, {"folder", "inbox"}};
  ok("refresh", inbox);
  Json list = ok("list_messages", inbox);
  ASSERT_EQ(list.size(), 1u);
  ASSERT_EQ(list[0]["seen"], false);
  const Json msg = {{"account", ACCOUNT}, {"folder", "inbox"}, {"uid", 1}};

  // Opening answers the view and marks the message read here at once ...
  Json view = ok("open_message", msg);
  EXPECT_EQ(view["subject"], "Med filer");
  EXPECT_EQ(view["text"], "Hej Alice.");
  EXPECT_EQ(view["html"], nullptr);
  EXPECT_EQ(dump_compact(view["attachments"]),
            R"([{"index":0,"name":"namn.pdf","mime":"application/pdf","size":8,"image":null,)"
            R"("dangerous":false},{"index":1,"name":"uppdatering.exe","mime":)"
            R"("application/octet-stream","size":2,"image":null,"dangerous":true}])");
  // The local seen flag is checked straight after the open, before the server has been asked
  // anything.
  EXPECT_EQ(ok("list_messages", inbox)[0]["seen"], true);
  // ... and on the server shortly after.
  bool seen_on_server = false;
  // The test polls up to 100 times at 100 ms, giving the server about 10 seconds to show \Seen.
  for (int i = 0; i < 100 && !seen_on_server; ++i) {
    seen_on_server = dovecot->fetch("alice", "flags", "INBOX").find("\\Seen") != std::string::npos;
    if (!seen_on_server) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(seen_on_server);

  // With the server gone, the stored message still opens, and its attachments still work.
  dovecot->stop();
  // With Dovecot stopped, this open and everything after it are served from the local store.
  EXPECT_EQ(ok("open_message", msg)["subject"], "Med filer");

  Json pdf = msg;
  pdf["index"] = 0;
  EXPECT_EQ(ok("save_attachment", pdf), "namn.pdf");
  // A second save of the same file does not overwrite the first; it gets " (1)" before the
  // extension.
  EXPECT_EQ(ok("save_attachment", pdf), "namn (1).pdf");
  for (const char* name : {"namn.pdf", "namn (1).pdf"}) {
    fs::path saved = dir / "Hämtade" / name;
    EXPECT_EQ(test::read_file(saved), "%PDF-1.4");
    char mark[64];
    // If the attribute is missing, n is not positive and the string is empty, so the comparison
    // fails instead of reading unset bytes.
    ssize_t n = getxattr(saved.c_str(), ZONE_ATTRIBUTE, mark, sizeof mark);
    EXPECT_EQ(std::string(mark, n > 0 ? static_cast<size_t>(n) : 0), ZONE_IDENTIFIER);
  }

  Json exe = msg;
  exe["index"] = 1;
  // Both commands refuse the dangerous part with the same input error. The check after the loop
  // confirms nothing was written to Downloads.
  for (const char* cmd : {"save_attachment", "open_attachment"}) {
    auto refused = h().call(cmd, exe);
    ASSERT_TRUE(refused.err.has_value()) << cmd;
    EXPECT_EQ(dump_compact(*refused.err),
              R"({"kind":"input","message":"Den här bilagan är ett program eller liknande som )"
              R"(kan skada datorn, så Ormel öppnar och sparar den inte."})");
  }
  EXPECT_FALSE(fs::exists(dir / "Hämtade" / "uppdatering.exe"));

  EXPECT_EQ(ok("open_attachment", pdf), nullptr);
  // open_attachment answers null. It writes the file under TMPDIR in a folder named for the
  // effective user id, then hands that path to the opener.
  fs::path written =
      dir / "tmp" / ("ormel-bilagor-" + std::to_string(::geteuid())) / "1-0" / "namn.pdf";
  EXPECT_EQ(test::read_file(written), "%PDF-1.4");
  EXPECT_EQ(opened_targets(dir / "opened.jsonl"), std::vector<std::string>{written.string()});

  // Index 2 is past the message's two attachments.
  auto gone = h().call("save_attachment", Json{{"account", ACCOUNT}, {"folder", "inbox"},
                                               {"uid", 1}, {"index", 2}});
  ASSERT_TRUE(gone.err.has_value());
  EXPECT_EQ(dump_compact(*gone.err), R"({"kind":"other","message":"Bilagan hittades inte."})");
}

TEST_F(ReadingThroughTheHarness, FilesInfoAndWebLinks) {
  test::write_file(dir / "brev.pdf", "12345");
  const std::string file = (dir / "brev.pdf").string();
  const std::string missing = (dir / "saknas.txt").string();
  const std::string folder = dir.path().string();
  // A missing path is not an error: it is listed with size 0. A folder gets its own name and the
  // size stat reports for it.
  Json infos = ok("files_info", {{"paths", {file, missing, folder}}});
  ASSERT_EQ(infos.size(), 3u);
  EXPECT_EQ(dump_compact(infos[0]), R"({"path":")" + file + R"(","name":"brev.pdf","size":5})");
  EXPECT_EQ(dump_compact(infos[1]), R"({"path":")" + missing + R"(","name":"saknas.txt","size":0})");
  EXPECT_EQ(infos[2]["name"], dir.path().filename().string());
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(infos[2]["size"], static_cast<uint64_t>(st.st_size));
  EXPECT_EQ(dump_compact(ok("files_info", {{"paths", Json::array()}})), "[]");

  // The link is trimmed, and its scheme and host are lowercased while the path keeps its case. The
  // answer is null on success.
  EXPECT_EQ(ok("open_url", {{"url", "  HTTPS://Example.se/Sida?a=1 "}}), nullptr);
  for (const char* bad : {"mailto:anna@example.se", "javascript:alert(1)", "http:/x", "", "ftp://x", "http://"}) {
    auto refused = h().call("open_url", {{"url", bad}});
    ASSERT_TRUE(refused.err.has_value()) << bad;
    EXPECT_EQ(dump_compact(*refused.err), R"({"kind":"input","message":"Länken kan inte öppnas."})");
  }
  // Only the one accepted link reaches the opener. Every refused one is stopped before it.
  EXPECT_EQ(opened_targets(dir / "opened.jsonl"),
            (std::vector<std::string>{"https://example.se/Sida?a=1"}));
}

}  // namespace reading_dovecot_test
}  // namespace ormel
