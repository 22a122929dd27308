// A message the server cannot read against a real Dovecot: a maildir file whose name gives a
// larger size than the file holds makes Dovecot end the session when the message is fetched
// ("Cached message size larger than expected"). The rest of the folder must still arrive.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dovecot_account.h"
#include "sync/bodies.h"
#include "sync/headers.h"
#include "sync/older_mail.h"
#include "sync/sync.h"
#include "state/app_state.h"

namespace ormel {
namespace {

namespace fs = std::filesystem;
using test::ALICE;

class UnreadableMessage : public test::DovecotAccountTest {
 protected:
  using Row = probe::StoredMessage;

  // Seeds the inbox with `count` messages (UIDs 1..count) and damages the file of `uid`
  // before the server has seen any of them.
  void seed_with_damaged(size_t count, uint32_t uid) {
    dovecot->seed_maildir("alice", "INBOX", count);
    std::vector<fs::path> files;
    for (const auto& e : fs::directory_iterator(dovecot->maildir("alice", "INBOX") / "cur"))
      files.push_back(e.path());
    std::sort(files.begin(), files.end());
    ASSERT_EQ(files.size(), count);
    const fs::path file = files.at(uid - 1);
    std::smatch m;
    const std::string name = file.filename().string();
    static const std::regex size_in_name(",S=([0-9]+)");
    ASSERT_TRUE(std::regex_search(name, m, size_in_name)) << name;
    const std::string larger =
        m.prefix().str() + ",S=" + std::to_string(std::stoul(m[1].str()) + 500) + m.suffix().str();
    fs::rename(file, file.parent_path() / larger);
  }

  std::vector<int64_t> inbox_uids() {
    std::vector<int64_t> uids;
    for (const Row& m : probe::messages(app()))
      if (m.account == ALICE && m.folder == "inbox") uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  }
  // 1..count without `gap`.
  static std::vector<int64_t> all_but(int64_t count, int64_t gap) {
    std::vector<int64_t> uids;
    for (int64_t u = 1; u <= count; ++u)
      if (u != gap) uids.push_back(u);
    return uids;
  }
  size_t fetches_naming(uint32_t uid, const std::string& items) {
    size_t n = 0;
    const std::regex named("UID FETCH ([0-9]+,)*" + std::to_string(uid) + "[ ,]");
    for (const std::string& c : commands_with(items))
      if (std::regex_search(c, named)) ++n;
    return n;
  }
  void expect_never_offline() {
    EXPECT_TRUE(app().online.load());
    EXPECT_EQ(f->events->payloads("net"), std::vector<std::string>{});
  }
};

TEST_F(UnreadableMessage, TheFolderKeepsEveryOtherMessageAndStaysOnline) {
  seed_with_damaged(300, 150);

  auto pass = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(pass.ok()) << pass.error().message;
  EXPECT_TRUE(*pass);
  // The window is the newest 200 (101..300); all but the damaged one are stored.
  EXPECT_EQ(inbox_uids().size(), 199u);
  EXPECT_NE(dovecot->log().find("Cached message size larger than expected"), std::string::npos)
      << "the damaged file should have made the server drop the session";

  auto older = load_more(app(), ALICE, "inbox");
  ASSERT_TRUE(older.ok()) << older.error().message;
  EXPECT_EQ(*older, 100u);
  EXPECT_EQ(inbox_uids(), all_but(300, 150));
  expect_never_offline();
}

TEST_F(UnreadableMessage, TheMessageLeftOutIsTriedAgainOnlyAfterADay) {
  seed_with_damaged(120, 60);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(inbox_uids(), all_but(120, 60));

  // The next passes within the day do not ask for it.
  clear_commands();
  f->clock->advance(UNREADABLE_RETRY_SECONDS - 60);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  EXPECT_EQ(fetches_naming(60, "BODY.PEEK[HEADER]"), 0u);

  // A day later it is asked for again; still unreadable, it is left out once more.
  f->clock->advance(120);
  auto again = sync_folder(app(), ALICE, "inbox");
  ASSERT_TRUE(again.ok()) << again.error().message;
  EXPECT_GE(fetches_naming(60, "BODY.PEEK[HEADER]"), 1u);
  EXPECT_EQ(inbox_uids(), all_but(120, 60));
  clear_commands();
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  EXPECT_EQ(fetches_naming(60, "BODY.PEEK[HEADER]"), 0u);
  expect_never_offline();
}

TEST_F(UnreadableMessage, ThePrefetchStoresEveryOtherBody) {
  seed_with_damaged(40, 38);
  ASSERT_TRUE(sync_folder(app(), ALICE, "inbox").ok());
  ASSERT_EQ(inbox_uids(), all_but(40, 38));
  // A row for the damaged message, as a server that still gives its header would leave it,
  // dated among the newest so the first prefetch asks for its body; a day on, the header
  // fetch's note no longer keeps it out.
  Row damaged;
  damaged.account = ALICE;
  damaged.folder = "inbox";
  damaged.uid = 38;
  damaged.subject = "Message 38";
  for (const Row& m : probe::messages(app()))
    if (m.folder == "inbox" && m.uid == 37) damaged.date = m.date + 1;
  probe::insert_message_row(app(), damaged);
  f->clock->advance(UNREADABLE_RETRY_SECONDS + 1);

  prefetch_bodies(app(), ALICE, "inbox");
  prefetch_bodies(app(), ALICE, "inbox");
  auto with_body = [&] {
    std::vector<int64_t> uids;
    for (const Row& m : probe::messages(app()))
      if (m.folder == "inbox" && m.raw) uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    return uids;
  };
  EXPECT_EQ(with_body(), all_but(40, 38));

  clear_commands();
  prefetch_bodies(app(), ALICE, "inbox");
  EXPECT_EQ(fetches_naming(38, "BODY.PEEK[]"), 0u);
  expect_never_offline();
}

}  // namespace
}  // namespace ormel
