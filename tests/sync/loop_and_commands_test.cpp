// The real sync loop and the synchronisation commands against a real Dovecot.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/production_commands.h"
#include "commands/dispatcher.h"
#include "dovecot_account.h"
#include "sync/sync_loop.h"
#include "state/app_state.h"
#include "support/test_message.h"

namespace ormel {
namespace {

using test::ALICE;
using test::BOB;

std::string changed(const std::string& account, const std::string& folder) {
  return R"({"account":")" + account + R"(","folder":")" + folder + R"("})";
}

class LoopAgainstDovecot : public test::DovecotAccountTest {};

TEST_F(LoopAgainstDovecot, FirstSyncsThenNewMailWithoutAnyWaiting) {
  add_bob();
  dovecot->seed_maildir("alice", "INBOX", 3);
  dovecot->seed_maildir("bob", "INBOX", 2);
  dovecot->seed_maildir("bob", "Sent", 1);
  {
    std::lock_guard lock(app().active_mutex);
    app().active = {BOB, "inbox"};
  }
  // The fixture's clock is a fake one: the waits between rounds take no time.
  std::thread loop([state = f->state] { run_sync_loop(state); });
  // A folder's first pass always changes it (its UIDVALIDITY is stored), empty or not.
  std::vector<std::string> first;
  for (const std::string& account : {BOB, ALICE})  // the active account first
    for (const char* folder : {"inbox", "sent", "drafts", "trash", "spam"})
      first.push_back(changed(account, folder));
  ASSERT_TRUE(f->events->wait_for("mail-changed", first.size()));
  // Rounds with nothing new send nothing; a new message is announced once.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // waits out rounds that must send nothing
  EXPECT_EQ(f->events->payloads("mail-changed"), first);

  dovecot->save("alice", "INBOX", test::TestMessage{.subject = "Ny"}.text());
  ASSERT_TRUE(f->events->wait_for("mail-changed", first.size() + 1));
  app().quitting = true;
  loop.join();

  EXPECT_EQ(f->events->payloads("mail-changed").back(), changed(ALICE, "inbox"));
  EXPECT_EQ(f->events->count("mail-changed"), first.size() + 1);
  EXPECT_EQ(probe::count_messages_where(
                app(), [](const auto& m) { return m.account == ALICE && m.subject == "Ny"; }),
            1);
  // Every special folder of both accounts had its first pass; inbox bodies were prefetched.
  EXPECT_EQ(probe::folder_states(app()).size(), 10u);
  EXPECT_EQ(probe::count_messages_where(
                app(), [](const auto& m) { return m.folder == "inbox" && !m.raw; }),
            0);
  EXPECT_EQ(f->events->count("net"), 0u);
}

// One call through the dispatcher, as the page makes it.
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
  cv.wait_for(lock, std::chrono::seconds(60), [&] { return answer.has_value(); });
  return answer.value_or(Answer{false, "<no answer>"});
}

TEST_F(LoopAgainstDovecot, CommandsAnswerAsThePageExpects) {
  dovecot->seed_maildir("alice", "INBOX", 230);
  Dispatcher d(production_commands(), nullptr, 4);
  d.set_state(f->state);
  const Json folder = {{"account", ALICE}, {"folder", "inbox"}};

  Answer refreshed = call(d, "refresh", folder);
  EXPECT_TRUE(refreshed.ok);
  EXPECT_EQ(refreshed.json, "null");
  EXPECT_EQ(f->events->payloads("mail-changed"), std::vector<std::string>{changed(ALICE, "inbox")});

  Answer more = call(d, "load_more", folder);
  EXPECT_TRUE(more.ok);
  EXPECT_EQ(more.json, "30");
  EXPECT_EQ(call(d, "load_more", folder).json, "0");

  Answer found = call(d, "search_server", {{"account", ALICE}, {"folder", "inbox"}, {"q", "Message 229"}});
  EXPECT_TRUE(found.ok);
  const Json rows = Json::parse(found.json);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0]["uid"], 230);
  EXPECT_EQ(rows[0]["subject"], "Message 229");

  Answer unknown = call(d, "refresh", {{"account", "nobody@example.test"}, {"folder", "inbox"}});
  EXPECT_FALSE(unknown.ok);
  EXPECT_EQ(unknown.json, R"({"kind":"other","message":"Kontot finns inte längre."})");

  Answer missing = call(d, "search_server", {{"account", ALICE}, {"folder", "inbox"}});
  EXPECT_FALSE(missing.ok);
  EXPECT_NE(missing.json.find("invalid args `q` for command `search_server`"), std::string::npos)
      << missing.json;
}

}  // namespace
}  // namespace ormel
