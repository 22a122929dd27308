// A chunk of headers or bodies is stored in one transaction on the real database file: a
// failure in the middle leaves none of the chunk behind, so what the next pass looks at (the
// missing UIDs of the window, the lowest stored UID for older mail, the bodies still NULL)
// brings the whole chunk in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "imap/imap_response.h"
#include "store/messages.h"
#include "store/probe/probe.h"
#include "support/state_fixture.h"
#include "support/test_message.h"
#include "sync/bodies.h"
#include "sync/headers.h"

namespace ormel {
namespace {

const std::string A = "anna@exempel.se";

// The answers to one header UID FETCH for the UIDs [high down to low], in the ascending order
// a server sends them.
std::vector<FetchItem> header_answers(uint32_t low, uint32_t high) {
  std::vector<FetchItem> items;
  for (uint32_t uid = low; uid <= high; ++uid) {
    test::TestMessage m;
    m.from = "Karin <karin@exempel.se>";
    m.to = "Bo <bo@exempel.se>, Anna <anna@exempel.se>";
    m.subject = "Meddelande " + std::to_string(uid);
    m.body = "";
    std::string text = m.text();
    FetchItem item;
    item.uid = uid;
    item.flags = std::vector<std::string>{};
    item.rfc822_size = 100;
    item.sections.emplace_back("HEADER", text.substr(0, text.find("\r\n\r\n") + 4));
    items.push_back(std::move(item));
  }
  return items;
}

std::vector<uint32_t> asked(uint32_t low, uint32_t high) {
  std::vector<uint32_t> uids;
  for (uint32_t uid = high; uid >= low; --uid) uids.push_back(uid);
  return uids;
}

TEST(ChunkStore, AFailedHeaderChunkLeavesNoneOfItsRows) {
  struct Case {
    const char* folder;
    void (*refuse)(probe::Db);  // refuses one write in the middle of the second chunk
  };
  const Case cases[] = {
      {"inbox", [](probe::Db db) { probe::refuse_message_insert(std::move(db), 120); }},
      {"sent", [](probe::Db db) { probe::refuse_contact_uses_above(std::move(db), 50); }},
  };
  auto uses_of_bo = [](AppState& state) {
    for (const auto& c : probe::contacts(state))
      if (c.addr == "bo@exempel.se") return c.uses;
    return int64_t{-1};
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.folder);
    test::AppStateFixture f;
    AppState& state = f.app();
    auto first = store_header_chunk(state, A, c.folder, asked(151, 200), header_answers(151, 200),
                                    false);
    ASSERT_TRUE(first.ok()) << first.error().message;
    EXPECT_EQ(*first, 50u);

    c.refuse(state);
    auto failed = store_header_chunk(state, A, c.folder, asked(101, 150),
                                     header_answers(101, 150), false);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), CommandError::other("Internt fel i den lokala lagringen (disk full)."));
    EXPECT_EQ(probe::messages(state).size(), 50u);
    // Older mail goes on below the lowest stored UID: no gap is left above it.
    EXPECT_EQ(lowest_ordinary_uid(state.db, A, c.folder), 151u);
    if (std::string(c.folder) == "sent") {
      EXPECT_EQ(uses_of_bo(state), 50);
    }

    probe::lift_disk_full(state);
    auto again = store_header_chunk(state, A, c.folder, asked(101, 150),
                                    header_answers(101, 150), false);
    ASSERT_TRUE(again.ok()) << again.error().message;
    EXPECT_EQ(*again, 50u);
    EXPECT_EQ(probe::messages(state).size(), 100u);
    EXPECT_EQ(lowest_ordinary_uid(state.db, A, c.folder), 101u);
    if (std::string(c.folder) == "sent") {
      EXPECT_EQ(uses_of_bo(state), 100);
    }
  }
}

TEST(ChunkStore, AFailedBodyChunkStoresNoneOfItsBodies) {
  test::AppStateFixture f;
  AppState& state = f.app();
  ASSERT_TRUE(store_header_chunk(state, A, "inbox", asked(1, 10), header_answers(1, 10), false));
  auto bodies = [](uint32_t low, uint32_t high) {
    std::vector<FetchItem> items;
    for (uint32_t uid = low; uid <= high; ++uid) {
      FetchItem item;
      item.uid = uid;
      item.sections.emplace_back("", "Subject: " + std::to_string(uid) + "\r\n\r\nText\r\n");
      items.push_back(std::move(item));
    }
    return items;
  };
  ASSERT_TRUE(store_body_chunk(state, A, "inbox", asked(6, 10), bodies(6, 10)));
  probe::refuse_raw_message_write(state, 3);
  auto failed = store_body_chunk(state, A, "inbox", asked(1, 5), bodies(1, 5));
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error(), CommandError::other("Internt fel i den lokala lagringen (disk full)."));
  EXPECT_EQ(probe::count_messages_with_body(state), 5);
  int64_t highest_without_body = 0;
  for (const auto& m : probe::messages(state))
    if (!m.raw) highest_without_body = std::max(highest_without_body, m.uid);
  EXPECT_EQ(highest_without_body, 5);

  probe::lift_disk_full(state);
  ASSERT_TRUE(store_body_chunk(state, A, "inbox", asked(1, 5), bodies(1, 5)));
  EXPECT_EQ(probe::count_messages_with_body(state), 10);
  EXPECT_EQ(probe::count_messages_where(state, [](const probe::StoredMessage& m) {
              return m.raw && m.raw->rfind("Subject: " + std::to_string(m.uid), 0) == 0;
            }),
            10);
}

}  // namespace
}  // namespace ormel
