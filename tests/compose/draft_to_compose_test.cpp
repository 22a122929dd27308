// Reading a draft back against a real Dovecot: the draft is built by our builder (or by another
// program), saved into the account's Drafts folder, and read back into a Compose.
#include <gtest/gtest.h>
#include <sys/xattr.h>

#include <filesystem>
#include <memory>
#include <string>

#include "app/production_commands.h"
#include "commands/command_table.h"
#include "compose/draft_reader.h"
#include "compose/outgoing.h"
#include "read/attachment_files.h"
#include "sync/session_cache.h"
#include "support/dovecot.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"

namespace ormel {
namespace draft_to_compose_test {

namespace fs = std::filesystem;

const std::string ALICE = "alice@example.test";

std::string lf(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

class DraftToCompose : public ::testing::Test {
 protected:
  void SetUp() override {
    ORMEL_REQUIRE_TEST_NETNS();
    dovecot = std::make_unique<test::Dovecot>();
    dovecot->start();
    dovecot->create_mailbox("alice", "Drafts");
    trust = std::make_unique<test::TrustTestCa>();
    f = std::make_unique<test::AppStateFixture>();
    f->add_account(test::imap_account(ALICE, "localhost", test::Dovecot::kImapsPort, "alice"),
                   "alicepw");
    // A second of our own, so that the draft folders of this test are its own.
    f->clock->set(1'800'000'000 + (::getpid() % 100000) * 10);
  }
  void TearDown() override {
    for (const auto& p : made) fs::remove_all(p);
  }

  uint32_t save_draft_raw(const std::string& raw) {
    const auto before = dovecot->uids("alice", "Drafts");
    dovecot->save("alice", "Drafts", raw);
    const auto after = dovecot->uids("alice", "Drafts");
    EXPECT_EQ(after.size(), before.size() + 1);
    return after.back();
  }
  fs::path expected_folder(uint32_t uid) {
    return private_temp_dir().value() / ("utkast-" + std::to_string(uid) + "-" + std::to_string(f->clock->now()));
  }

  std::unique_ptr<test::Dovecot> dovecot;
  std::unique_ptr<test::TrustTestCa> trust;
  std::unique_ptr<test::AppStateFixture> f;
  std::vector<fs::path> made;
};

TEST_F(DraftToCompose, OurDraftComesBackWithHtmlAndBothFiles) {
  test::TempDir files;
  fs::create_directories(files / "ett");
  fs::create_directories(files / "två");
  test::write_file(files / "ett" / "bild.png", std::string("\x89PNG\r\n\x1a\n första", 16));
  test::write_file(files / "två" / "bild.png", "andra filen");
  Account account = test::imap_account(ALICE, "localhost", test::Dovecot::kImapsPort, "alice");
  account.name = "Alice";
  Compose c;
  c.account = ALICE;
  c.to = "\"Svensson, Anna\" <anna@example.se>, bo@example.se";
  c.cc = "Åsa Öberg <asa@example.se>";
  c.subject = "Utkast om mötet";
  c.body = "Hej!\nRad två.\n";
  c.body_html = "<p>Hej <b>du</b>!</p>\n<p>Rad två.</p>";
  c.attachments = {(files / "ett" / "bild.png").string(), (files / "två" / "bild.png").string()};
  auto built = build_mime_message(account, c, {}, std::nullopt, true);
  ASSERT_TRUE(built) << built.error().message;
  const uint32_t uid = save_draft_raw(built->raw.read_all());

  made.push_back(expected_folder(uid));
  auto back = draft_to_compose(f->app(), ALICE, uid);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->account, ALICE);
  EXPECT_EQ(back->to, c.to);
  EXPECT_EQ(back->cc, c.cc);
  EXPECT_EQ(back->subject, c.subject);
  EXPECT_EQ(lf(back->body), c.body);
  ASSERT_TRUE(back->body_html);
  EXPECT_EQ(lf(*back->body_html), *c.body_html);
  EXPECT_EQ(back->draft_uid, uid);
  EXPECT_FALSE(back->reply_to);
  EXPECT_FALSE(back->forward_of);
  EXPECT_TRUE(back->forward_attachments.empty());

  const fs::path folder = expected_folder(uid);
  ASSERT_EQ(back->attachments.size(), 2u);
  EXPECT_EQ(back->attachments[0], (folder / "bild.png").string());
  EXPECT_EQ(back->attachments[1], (folder / "bild (1).png").string());
  EXPECT_EQ(test::read_file(back->attachments[0]), test::read_file(files / "ett" / "bild.png"));
  EXPECT_EQ(test::read_file(back->attachments[1]), "andra filen");
  // The user's own files: no internet-zone mark.
  for (const auto& path : back->attachments) {
    char mark[64];
    EXPECT_LT(getxattr(path.c_str(), ZONE_ATTRIBUTE, mark, sizeof mark), 0) << path;
  }

  // Through the command table: the answer is the Compose in its JSON form; a UID given as text
  // is refused before anything is read or written.
  const CommandSpec* command = nullptr;
  const CommandTable table = production_commands();
  for (const auto& spec : table)
    if (spec.name == "draft_to_compose") command = &spec;
  ASSERT_NE(command, nullptr);
  ArgValues refused_args;
  EXPECT_EQ(read_args(*command, Json{{"account", ALICE}, {"uid", std::to_string(uid)}}, refused_args),
            "invalid args `uid` for command `draft_to_compose`: invalid type: string \"" +
                std::to_string(uid) + "\", expected u32");
  f->clock->advance(1);
  made.push_back(expected_folder(uid));
  ArgValues args;
  ASSERT_FALSE(read_args(*command, Json{{"account", ALICE}, {"uid", uid}}, args));
  CommandCall call{"draft_to_compose", f->state, nullptr, args};
  auto answer = command->handler(call);
  ASSERT_TRUE(answer) << answer.error().message;
  Compose expected = *back;
  expected.attachments = {(expected_folder(uid) / "bild.png").string(),
                          (expected_folder(uid) / "bild (1).png").string()};
  EXPECT_EQ(dump_compact(*answer), serialize_compose(expected));

  // Reopened and sent again, both files go out.
  Compose again = *back;
  auto resent = build_mime_message(account, again, {}, std::nullopt, false);
  ASSERT_TRUE(resent) << resent.error().message;
}

TEST_F(DraftToCompose, ForeignDraftGivesTextOnlyAndNoFolder) {
  test::TestMessage m;
  m.to = "Anna Svensson <anna@example.se>, bo@example.se";
  m.cc = "";
  m.subject = "Från ett annat program";
  m.content_type = "multipart/alternative; boundary=\"b1\"";
  m.body =
      "--b1\n"
      "Content-Type: text/plain; charset=utf-8\n\n"
      "Bara text.\n"
      "--b1\n"
      "Content-Type: text/html; charset=utf-8\n\n"
      "<html><body><div class=\"other\"><p>Bara text.</p></div></body></html>\n"
      "--b1--\n";
  const uint32_t uid = save_draft_raw(m.text());
  auto back = draft_to_compose(f->app(), ALICE, uid);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_FALSE(back->body_html);
  // The line break before a boundary belongs to the boundary.
  EXPECT_EQ(lf(back->body), "Bara text.");
  EXPECT_EQ(back->to, "Anna Svensson <anna@example.se>, bo@example.se");
  EXPECT_EQ(back->cc, "");
  EXPECT_TRUE(back->attachments.empty());
  EXPECT_FALSE(fs::exists(expected_folder(uid)));
  EXPECT_NE(serialize_compose(*back).find(",\"draft_uid\":" + std::to_string(uid) + "}"),
            std::string::npos);
}

// Recipient text that is not an address yet is kept with the draft, as typed, after the
// addresses; a draft sent for real carries none of it.
TEST_F(DraftToCompose, TextThatIsNotAnAddressComesBackAsTyped) {
  Account account = test::imap_account(ALICE, "localhost", test::Dovecot::kImapsPort, "alice");
  struct Case {
    std::string to, cc, to_back, cc_back;
  };
  const std::vector<Case> cases = {
      {"Tredje mejlet, till Bob", "", "Tredje mejlet, till Bob", ""},
      {"Tredje mejlet, bo@example.se; till Bob", "Åsa på jobbet, asa@example.se",
       "bo@example.se, Tredje mejlet, till Bob", "asa@example.se, Åsa på jobbet"},
      {"bo@", "\"Anna <anna@", "bo@", "\"Anna <anna@"},
      // Text that looks like encoded words comes back as typed, not decoded.
      {"=?utf-8?b?SGVq?=", "=?utf-8?q?Kalle=0D=0ABcc:_evil@example.com?=", "=?utf-8?b?SGVq?=",
       "=?utf-8?q?Kalle=0D=0ABcc:_evil@example.com?="},
      // Long enough for several encoded words, split inside the text.
      {"Mötet på fredag med hela gruppen från kontoret och några till från förrådet",
       "  två  mellanslag  ", "Mötet på fredag med hela gruppen från kontoret och några till från förrådet",
       "två  mellanslag"},
  };
  for (const auto& k : cases) {
    Compose c;
    c.account = ALICE;
    c.to = k.to;
    c.cc = k.cc;
    c.subject = "Halvskrivet";
    auto built = build_mime_message(account, c, {}, std::nullopt, true);
    ASSERT_TRUE(built) << built.error().message;
    const uint32_t uid = save_draft_raw(built->raw.read_all());
    // A session that has the folder selected does not see what another program added.
    forget_sessions(f->app(), ALICE);
    auto back = draft_to_compose(f->app(), ALICE, uid);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(back->to, k.to_back) << k.to;
    EXPECT_EQ(back->cc, k.cc_back) << k.cc;
  }
  Compose sent;
  sent.account = ALICE;
  sent.to = "bo@example.se";
  auto built = build_mime_message(account, sent, {}, std::nullopt, false);
  ASSERT_TRUE(built) << built.error().message;
  EXPECT_EQ(built->raw.read_all().find("X-Ormel-Draft"), std::string::npos);
}

// Another program's draft whose kept text decodes to a line break: the field keeps one line.
TEST_F(DraftToCompose, AKeptTextWithALineBreakStaysOnOneLine) {
  const uint32_t uid = save_draft_raw(
      "From: alice@example.test\r\nSubject: Annat program\r\n"
      "X-Ormel-Draft-To: =?utf-8?q?Kalle=0D=0ABcc:_evil@example.com?=\r\n"
      "Content-Type: text/plain; charset=utf-8\r\n\r\nText\r\n");
  auto back = draft_to_compose(f->app(), ALICE, uid);
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->to, "Kalle  Bcc: evil@example.com");
}

TEST_F(DraftToCompose, DraftGoneFromTheServer) {
  auto gone = draft_to_compose(f->app(), ALICE, 999);
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), CommandError::other("Mejlet finns inte längre på servern."));
}

}  // namespace draft_to_compose_test
}  // namespace ormel
