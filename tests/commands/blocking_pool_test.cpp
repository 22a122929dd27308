// The blocking pool when the system cannot start threads: every caller is either told so or
// gets its job run, and none loses another caller's job.
#include "commands/blocking_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>

namespace ormel {
namespace {

TEST(BlockingPool, AFailedStartTakesBackOnlyItsOwnJob) {
  // The first start fails after a second caller queued its job meanwhile (whose own start
  // fails too); then threads can be started again.
  std::atomic<int> starts{0};
  std::atomic<int> ran_first{0}, ran_second{0};
  std::atomic<bool> second_accepted{false};
  BlockingPool* self = nullptr;
  BlockingPool pool(4, [&](std::function<void()> body) {
    int n = ++starts;
    if (n == 1) {
      second_accepted = self->submit([&] { ++ran_second; });
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    if (n == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    BlockingPool::start_detached(std::move(body));
  });
  self = &pool;

  bool first_accepted = pool.submit([&] { ++ran_first; });

  // Neither call may be left waiting: a caller told "accepted" gets its job run, a caller
  // told "refused" answers by itself, and a job never runs for a refused caller.
  EXPECT_FALSE(first_accepted);
  EXPECT_FALSE(second_accepted);
  // A later submit starts a thread; what is still queued then runs. Neither refused job.
  std::atomic<int> ran_third{0};
  ASSERT_TRUE(pool.submit([&] { ++ran_third; }));
  for (int i = 0; i < 500 && ran_third == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran_third, 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // waits out a refused job, which must not run
  EXPECT_EQ(ran_first, 0);
  EXPECT_EQ(ran_second, 0);
}

TEST(BlockingPool, WithAThreadRunningAFailedStartLeavesTheJobQueued) {
  std::atomic<int> starts{0};
  BlockingPool pool(4, [&](std::function<void()> body) {
    if (++starts == 2) {
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    }
    BlockingPool::start_detached(std::move(body));
  });
  std::atomic<bool> release{false};
  std::atomic<int> ran{0};
  ASSERT_TRUE(pool.submit([&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ++ran;
  }));
  // The first thread is busy, so this one asks for a second thread, which cannot start.
  EXPECT_TRUE(pool.submit([&] { ++ran; }));
  release = true;
  for (int i = 0; i < 500 && ran < 2; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(ran, 2);
}

}  // namespace
}  // namespace ormel
