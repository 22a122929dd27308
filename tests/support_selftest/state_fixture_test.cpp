// The shared AppState fixture: a prepared database and an event record usable across threads.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "store/probe/probe.h"
#include "store/user_folders.h"
#include "support/state_fixture.h"

namespace ormel::test {
namespace {

TEST(AppStateFixture, PreparedDatabaseAndAccounts) {
  // Accounts given to the constructor and those added later both land in app().accounts, hence the
  // count of 2 below.
  AppStateFixture f({imap_account("a@example.test", "localhost", 993)});
  f.add_account(imap_account("b@example.test", "localhost", 143, "bee"), "pw");
  // The prepared database starts with no user folders.
  EXPECT_TRUE(probe::user_folders(f.app()).empty());
  // with_db hands the fixture's database to the lambda and passes back its result, here checked
  // with ok().
  ASSERT_TRUE(f.with_db([](Database& db) {
                 return insert_user_folder(db, "a@example.test", {"u:X", "X"});
               }).ok());
  EXPECT_EQ(probe::user_folder_pairs(f.app(), "a@example.test"),
            (std::vector<std::vector<std::string>>{{"u:X", "X"}}));
  ASSERT_EQ(f.app().accounts.size(), 2u);
  // add_account stores the password under APP_IDENTIFIER and the account's address.
  EXPECT_EQ(f.credentials->read(APP_IDENTIFIER, "b@example.test").secret, "pw");
  EXPECT_TRUE(f.app().online.load());
}

TEST(RecordingEventSink, KeepsEveryEventFromManyThreads) {
  RecordingEventSink sink;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      // Odd i emits "net" and even i emits "outbox", so each thread emits 125 of each and four
      // threads emit 500 of each.
      for (int i = 0; i < 250; ++i) sink.emit(i % 2 ? "net" : "outbox", "true");
    });
  // wait_for may return while the threads are still emitting; the counts below are checked only
  // after join.
  EXPECT_TRUE(sink.wait_for("net", 500));
  for (auto& t : threads) t.join();
  EXPECT_EQ(sink.count("net"), 500u);
  EXPECT_EQ(sink.count("outbox"), 500u);
  // take() returns all 1000 events and empties the sink, so events() is empty afterwards.
  EXPECT_EQ(sink.take().size(), 1000u);
  EXPECT_TRUE(sink.events().empty());
}

}  // namespace
}  // namespace ormel::test
