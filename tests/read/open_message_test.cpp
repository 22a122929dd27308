// Opening a stored message without any server: the view takes date and answered from the row,
// an unread message is marked read at once, and a message that cannot be read stays unread.
// Also the web-link command's opener failure.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/production_commands.h"
#include "commands/dispatcher.h"
#include "read/open_message.h"
#include "read/opener.h"
#include "store/probe/probe.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/test_message.h"

namespace ormel {
namespace {

const std::string ACCOUNT = "anna@example.se";

class OpenStored : public ::testing::Test {
 protected:
  void add(uint32_t uid, const std::string& raw, int seen, int64_t date = 1000,
           const std::string& folder = "inbox", const std::string& message_id = "",
           const std::string& in_reply_to = "") {
    test::MessageRow row;
    row.account = ACCOUNT;
    row.folder = folder;
    row.uid = uid;
    row.seen = seen;
    row.date = date;
    row.raw = raw;
    row.message_id = message_id;
    row.in_reply_to = in_reply_to;
    std::lock_guard lock(f.state->db_mutex);
    test::insert_message(f.state->db, row);
  }
  int64_t seen(uint32_t uid) {
    for (const auto& m : probe::messages(f.app()))
      if (m.uid == uid) return m.seen;
    throw std::runtime_error("no row " + std::to_string(uid));
  }
  test::AppStateFixture f;
};

TEST_F(OpenStored, UnreadIsMarkedReadAndTheRowGivesDateAndAnswered) {
  test::TestMessage m;
  m.subject = "  Hej  ";
  m.message_id = "<fraga@example.se>";
  add(1, m.text(), 0, 1234, "inbox", "fraga@example.se");
  // A reply sent from here answers it, though its own flag is not set.
  add(9, test::TestMessage{}.text(), 1, 2000, "sent", "", "fraga@example.se");

  auto view = open_message(f.state, ACCOUNT, "inbox", 1);
  ASSERT_TRUE(view.ok()) << view.error().message;
  EXPECT_EQ(view->subject, "Hej");
  EXPECT_EQ(view->date, 1234);  // the stored date, not the header's
  EXPECT_TRUE(view->answered);
  EXPECT_EQ(seen(1), 1);

  // Already read: nothing changes.
  auto again = open_message(f.state, ACCOUNT, "inbox", 1);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(seen(1), 1);
}

TEST_F(OpenStored, AnUnreadableMessageStaysUnread) {
  add(2, std::string("\x01\x02\x03 not a message"), 0);
  auto view = open_message(f.state, ACCOUNT, "inbox", 2);
  ASSERT_FALSE(view.ok());
  EXPECT_EQ(view.error(), CommandError::other("Mejlet kunde inte läsas."));
  EXPECT_EQ(seen(2), 0);
}

Answer call(Dispatcher& d, const std::string& name, const Json& args) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Answer> answer;
  EXPECT_TRUE(d.dispatch(name, args, [&](Answer a) {
    std::lock_guard lock(mu);
    answer = std::move(a);
    cv.notify_all();
  }));
  std::unique_lock lock(mu);
  cv.wait_for(lock, std::chrono::seconds(30), [&] { return answer.has_value(); });
  return answer.value_or(Answer{false, "<no answer>"});
}

TEST(OpenUrl, AHandlerThatCannotStartIsReported) {
  auto failing = std::make_shared<RecordingOpener>("no handler");
  install_opener(failing);
  Dispatcher d(production_commands(), nullptr, 2);
  Answer a = call(d, "open_url", {{"url", " https://example.se "}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json, R"({"kind":"other","message":"Webbläsaren kunde inte öppnas."})");
  EXPECT_EQ(failing->targets(), std::vector<std::string>{"https://example.se"});
  install_opener(nullptr);
}

}  // namespace
}  // namespace ormel
