// Opening a stored message without any server: the view takes date and answered from the row,
// an unread message is marked read at once, and a message that cannot be read stays unread.
// Also the web-link command: the opener's failure, and which addresses it opens and in what form.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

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

namespace ormel {
namespace {

// The browser is given an address only when it is read whole, and then in the form read: the
// scheme and host in small letters, the rest as written. An address the page's parser refuses,
// or one that readers of addresses could take to different hosts, is refused.
TEST(OpenUrl, OnlyAnAddressReadWholeOpensAndItOpensAsRead) {
  auto opener = std::make_shared<RecordingOpener>();
  install_opener(opener);
  Dispatcher d(production_commands(), nullptr, 2);
  const std::vector<std::pair<std::string, std::string>> opened = {
      {" HTTPS://Www.Bank.SE/Logga-In?a=B#C ", "https://www.bank.se/Logga-In?a=B#C"},
      {"https://evil.example/@www.bank.se/", "https://evil.example/@www.bank.se/"},
      {"https://kund@www.bank.se:8443/", "https://kund@www.bank.se:8443/"},
      {"http://192.0.2.7/x", "http://192.0.2.7/x"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443/"},
      {"https://xn--bnk-qla.se./?q=50%", "https://xn--bnk-qla.se./?q=50%"},
      {"https://a_b.example?x\\y", "https://a_b.example?x\\y"},
  };
  for (const auto& [url, as] : opened) {
    Answer a = call(d, "open_url", {{"url", url}});
    EXPECT_TRUE(a.ok) << url << ": " << a.json;
  }
  std::vector<std::string> want;
  for (const auto& [url, as] : opened) want.push_back(as);
  EXPECT_EQ(opener->targets(), want);
  for (const char* bad : {"https://attacker.invalid:99999/", "https://[attacker.invalid]/", "https://attacker.invalid%/",
                          "https://evil.example\\@www.bank.se/", "https://a@b@www.bank.se/", "https://www.bänk.se/",
                          "https://bank .se/", "https://bank.se\t.evil.example/", "http://", "https:///bank.se",
                          "https:/www.bank.se", "https://0x7f.1/", "https://127.0.0.01/", "https://1.2.3/",
                          "https://bank.se:/", "https://bank.se:0443/", "https://[::1/", "javascript://x",
                          "https://bank..se/", "https://" }) {
    Answer a = call(d, "open_url", {{"url", bad}});
    EXPECT_FALSE(a.ok) << bad;
    EXPECT_EQ(a.json, R"({"kind":"input","message":"Länken kan inte öppnas."})") << bad;
  }
  EXPECT_EQ(opener->targets(), want);
  install_opener(nullptr);
}

}  // namespace
}  // namespace ormel
