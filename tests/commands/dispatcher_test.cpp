/*
 * Drives Dispatcher over small tables of sample commands and collects the answers it hands to a
 * Responder. dispatch returns only whether the name was taken; the answer comes later through the
 * responder, for async routes on another thread, so the tests wait on a condition variable.
 * Covered are unknown names, a result, a handler's CommandError, an argument rejection, an
 * exception escaping an async handler, a command that needs state when none is given, and async
 * answers arriving in the order they finish.
 */
#include "commands/dispatcher.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <future>
#include <stdexcept>

#include "state/app_state.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

// Takes answers from any thread; mu guards answers and cv wakes wait_one.
struct Collected {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Answer> answers;

  Responder responder() {
    return [this](Answer a) {
      std::lock_guard lock(mu);
      answers.push_back(std::move(a));
      cv.notify_all();
    };
  }
  // Waits up to ten seconds and takes the oldest answer; on timeout it records a failure and
  // returns a not-ok placeholder, so the test goes on instead of hanging.
  Answer wait_one() {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return !answers.empty(); });
    EXPECT_FALSE(answers.empty());
    Answer a = answers.empty() ? Answer{false, "<none>"} : answers.front();
    if (!answers.empty()) answers.erase(answers.begin());
    return a;
  }
};

// needs_state reads c.state, and every Dispatcher here is given nullptr, so that command always
// meets the missing-state path.
CommandTable sample_table() {
  CommandTable t;
  t.push_back({"echo", Route::Sync, false, {{"text", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> { return Json(c.args.text("text")); }});
  t.push_back({"fails", Route::Sync, false, {},
               [](CommandCall&) -> Result<Json> { return CommandError::input("Fel \"här\"."); }});
  t.push_back({"throws_async", Route::Async, false, {},
               [](CommandCall&) -> Result<Json> { throw std::runtime_error("boom"); }});
  t.push_back({"async_ok", Route::Async, false, {{"n", ArgType::U32}},
               [](CommandCall& c) -> Result<Json> { return Json(c.args.u32("n") + 1); }});
  t.push_back({"needs_state", Route::Inline, true, {},
               [](CommandCall& c) -> Result<Json> { return Json(c.state->online.load()); }});
  return t;
}

TEST(Dispatcher, UnknownNamesAreNotTaken) {
  Dispatcher d(sample_table(), nullptr);
  Collected got;
  for (const char* name : {"Echo", "echo ", "nope", ""}) {
    EXPECT_FALSE(d.dispatch(name, Json::object(), got.responder())) << name;
  }
  // No answer at all comes for a name that was not taken.
  EXPECT_TRUE(got.answers.empty());
  EXPECT_EQ(Dispatcher::not_found_text("Echo"), "Command Echo not found");
}

TEST(Dispatcher, SyncAnswersResultErrorAndRejection) {
  Dispatcher d(sample_table(), nullptr);
  Collected got;
  ASSERT_TRUE(d.dispatch("echo", Json::parse(R"({"text":"hej"})"), got.responder()));
  Answer a = got.wait_one();
  EXPECT_TRUE(a.ok);
  // json holds serialised JSON text, so a string result keeps its quotes.
  EXPECT_EQ(a.json, "\"hej\"");

  ASSERT_TRUE(d.dispatch("fails", Json::object(), got.responder()));
  a = got.wait_one();
  EXPECT_FALSE(a.ok);
  // A handler's CommandError becomes a kind and message object, while an argument rejection below
  // is a bare JSON string.
  EXPECT_EQ(a.json, R"({"kind":"input","message":"Fel \"här\"."})");

  ASSERT_TRUE(d.dispatch("echo", Json::object(), got.responder()));
  a = got.wait_one();
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.json,
            R"("invalid args `text` for command `echo`: command echo missing required key text")");
}

TEST(Dispatcher, EscapedExceptionBecomesInternalErrorAndPoolGoesOn) {
  Dispatcher d(sample_table(), nullptr);
  Collected got;
  ASSERT_TRUE(d.dispatch("throws_async", Json::object(), got.responder()));
  Answer a = got.wait_one();
  EXPECT_FALSE(a.ok);
  // The exception's own text "boom" does not reach the answer; a fixed message replaces it.
  EXPECT_EQ(a.json, R"({"kind":"other","message":"Ett internt fel uppstod."})");
  ASSERT_TRUE(d.dispatch("async_ok", Json::parse(R"({"n":41})"), got.responder()));
  a = got.wait_one();
  EXPECT_TRUE(a.ok);
  EXPECT_EQ(a.json, "42");
}

TEST(Dispatcher, StateMissingIsPlainTextNamingStateAndCommand) {
  Dispatcher d(sample_table(), nullptr);
  Collected got;
  ASSERT_TRUE(d.dispatch("needs_state", Json::object(), got.responder()));
  Answer a = got.wait_one();
  EXPECT_FALSE(a.ok);
  auto text = Json::parse(a.json);
  ASSERT_TRUE(text.is_string());
  EXPECT_NE(text.get<std::string>().find("`state`"), std::string::npos);
  EXPECT_NE(text.get<std::string>().find("needs_state"), std::string::npos);
}

TEST(Dispatcher, AsyncCallsAnswerInFinishingOrder) {
  CommandTable t;
  std::promise<void> release;
  std::shared_future<void> gate = release.get_future().share();
  // slow blocks on the gate until release.set_value, so fast, dispatched after it, must answer
  // first; this needs the two async calls to run at the same time.
  t.push_back({"slow", Route::Async, false, {}, [gate](CommandCall&) -> Result<Json> {
                 gate.wait();
                 return Json("slow");
               }});
  t.push_back({"fast", Route::Async, false, {},
               [](CommandCall&) -> Result<Json> { return Json("fast"); }});
  Dispatcher d(std::move(t), nullptr);
  Collected got;
  ASSERT_TRUE(d.dispatch("slow", Json::object(), got.responder()));
  ASSERT_TRUE(d.dispatch("fast", Json::object(), got.responder()));
  EXPECT_EQ(got.wait_one().json, "\"fast\"");
  release.set_value();
  EXPECT_EQ(got.wait_one().json, "\"slow\"");
}

}  // namespace
}  // namespace ormel
