// What replies and forwards take from the stored original, through build_outgoing_message on
// a real store: forwarded attachments after the user's files, their bytes in the size limit,
// threading headers from the local copy only; and recipient texts made by the reading side
// parsing back to the same mailboxes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "compose/recipients.h"
#include "message_readers.h"
#include "mime/display.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/test_message.h"

namespace ormel {
namespace originals_test {

const std::string ALICE = "alice@example.test";

class Originals : public ::testing::Test {
 protected:
  void SetUp() override {
    f.add_account(test::imap_account(ALICE, "localhost", 993));
    Account sender = test::imap_account("bo@example.se", "localhost", 993);
    Compose original;
    original.to = ALICE;
    original.body = "Här kommer filerna.";
    original.attachments = {file("avtal.pdf", pdf_bytes), file("lista.txt", latin1_bytes)};
    auto built = build_mime_message(sender, original, {}, std::nullopt, false);
    ASSERT_TRUE(built) << built.error().message;
    store(5, built->raw.read_all());

    test::TestMessage answered;
    answered.message_id = "<m1@example.se>";
    answered.references = "<r1@example.se> <r2@example.se>";
    store(6, answered.text());
    store(7, std::nullopt);
  }

  void store(int64_t uid, std::optional<std::string> raw) {
    test::MessageRow row;
    row.account = ALICE;
    row.uid = uid;
    row.raw = std::move(raw);
    std::lock_guard lock(f.app().db_mutex);
    test::insert_message(f.app().db, row);
  }
  std::string file(const std::string& name, const std::string& bytes) {
    const std::string path = (f.dir / name).string();
    test::write_file(path, bytes);
    return path;
  }
  std::string sparse(const std::string& name, off_t size) {
    const std::string path = (f.dir / name).string();
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    return path;
  }
  Compose compose() {
    Compose c;
    c.account = ALICE;
    c.to = "bo@example.se";
    return c;
  }
  static std::string header(const Json& msg, const std::string& name) {
    for (const auto& h : msg.at("headers"))
      if (h[0] == name) return h[1].get<std::string>();
    return "<absent>";
  }

  const std::string pdf_bytes = "%PDF-1.4\n\x01\x02\xff";
  const std::string latin1_bytes = "k\xF6p m\xE5nga \xE4pplen\n";
  test::AppStateFixture f;
};

TEST_F(Originals, ForwardedAttachmentsFollowTheFilesInTheirOrder) {
  Compose c = compose();
  c.attachments = {file("egen.txt", "min egen")};
  c.forward_of = MsgRef{"inbox", 5};
  c.forward_attachments = {1, 0};
  auto built = build_outgoing_message(f.app(), c, false);
  ASSERT_TRUE(built) << built.error().message;
  const Json msg = test::python_read(built->raw.read_all());
  const Json& parts = msg.at("parts");
  ASSERT_EQ(parts.size(), 4u);
  const std::vector<std::tuple<std::string, std::string, std::string>> expected = {
      {"egen.txt", "text/plain", "min egen"},
      {"lista.txt", "text/plain", latin1_bytes},
      {"avtal.pdf", "application/pdf", pdf_bytes}};
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, type, bytes] = expected[i];
    EXPECT_EQ(parts[i + 1].at("filename"), name);
    EXPECT_EQ(parts[i + 1].at("type"), type);
    EXPECT_EQ(test::python_data(parts[i + 1]), bytes) << name;
  }
}

TEST_F(Originals, ForwardingErrorsAndTheSizeLimit) {
  Compose bad = compose();
  bad.forward_of = MsgRef{"inbox", 5};
  bad.forward_attachments = {0, 2};
  auto refused = build_outgoing_message(f.app(), bad, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), CommandError::other("Bilagan hittades inte."));

  // An unknown account is found before anything of the forward is looked at.
  bad.account = "ingen@example.se";
  EXPECT_EQ(build_outgoing_message(f.app(), bad, true).error(),
            CommandError::other("Kontot finns inte längre."));

  // With no indexes the original is not fetched at all, even when it is gone.
  Compose none = compose();
  none.forward_of = MsgRef{"inbox", 999};
  EXPECT_TRUE(build_outgoing_message(f.app(), none, false));

  // Forwarded bytes count towards the limit.
  Compose fits = compose();
  fits.forward_of = MsgRef{"inbox", 5};
  fits.forward_attachments = {0};
  fits.attachments = {sparse("stor.bin", off_t(ATTACHMENT_LIMIT - pdf_bytes.size()))};
  EXPECT_TRUE(build_outgoing_message(f.app(), fits, false));
  fits.attachments = {sparse("stor.bin", off_t(ATTACHMENT_LIMIT - pdf_bytes.size() + 1))};
  auto over = build_outgoing_message(f.app(), fits, false);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), CommandError::input(ATTACHMENTS_TOO_LARGE_MESSAGE));
}

TEST_F(Originals, ThreadingFromTheLocalCopyOnly) {
  for (bool draft : {false, true}) {
    Compose c = compose();
    c.reply_to = MsgRef{"inbox", 6};
    auto built = build_outgoing_message(f.app(), c, draft);
    ASSERT_TRUE(built) << built.error().message;
    const Json msg = test::python_read(built->raw.read_all());
    EXPECT_EQ(header(msg, "In-Reply-To"), "<m1@example.se>");
    EXPECT_EQ(header(msg, "References"), "<r1@example.se> <r2@example.se> <m1@example.se>");
  }
  // No raw copy stored, or no row at all: built without threading and without an error.
  for (uint32_t uid : {7u, 8u}) {
    Compose c = compose();
    c.reply_to = MsgRef{"inbox", uid};
    auto built = build_outgoing_message(f.app(), c, false);
    ASSERT_TRUE(built) << built.error().message;
    const Json msg = test::python_read(built->raw.read_all());
    EXPECT_EQ(header(msg, "In-Reply-To"), "<absent>");
    EXPECT_EQ(header(msg, "References"), "<absent>");
  }
}

TEST(RecipientRoundTrip, FormattedListsParseBackToTheSameMailboxes) {
  const std::vector<MailAddress> list = {
      {"Svensson, Anna", "anna@example.se"},
      {"Han sa \"hej\"", "han@example.se"},
      {"Åsa Öberg", "asa@exempel.se"},
      {"O'Brien; Kate", "kate@example.se"},
      {"snedstreck \\ här", "s@example.se"},
      {"<Ingen>", "ingen@example.se"},
      {"", "bar@example.se"},
  };
  const std::string text = format_address_list(list);
  auto parsed = parse_recipients(text, true);
  ASSERT_TRUE(parsed) << text << ": " << parsed.error().message;
  ASSERT_EQ(parsed->size(), list.size()) << text;
  for (size_t i = 0; i < list.size(); ++i) {
    EXPECT_EQ((*parsed)[i].address, list[i].addr) << text;
    EXPECT_EQ((*parsed)[i].name.value_or(""), list[i].name) << text;
  }
}

}  // namespace originals_test
}  // namespace ormel
