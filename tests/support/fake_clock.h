#pragma once
// A clock for tests: it reads what the test sets, and sleeping only moves it forward, so code
// that waits between rounds runs at once. Its steady clock moves with sleeping and with time
// going on (advance by a positive amount), never with the calendar set or put back.
#include <atomic>
#include <cstdint>

#include "core/clock.h"

namespace ormel::test {

class FakeClock final : public ormel::Clock {
 public:
  explicit FakeClock(int64_t start_seconds = 1'700'000'000) : now_ms_(start_seconds * 1000) {}

  int64_t now() const override {
    int64_t ms = now_ms_.load();
    return ms < 0 ? 0 : ms / 1000;
  }
  void sleep_ms(int64_t ms) override {
    if (ms > 0) now_ms_ += ms;
    if (ms > 0) steady_ms_ += ms;
    slept_ms_ += ms > 0 ? ms : 0;
  }
  int64_t steady_ms() const override { return steady_ms_.load(); }

  // The calendar clock set: a step, no time passes.
  void set(int64_t seconds) { now_ms_ = seconds * 1000; }
  // Time goes on (a positive amount), or the calendar clock is put back (a negative one).
  void advance(int64_t seconds) {
    now_ms_ += seconds * 1000;
    if (seconds > 0) steady_ms_ += seconds * 1000;
  }
  // Total time asked for through sleep_ms.
  int64_t slept_ms() const { return slept_ms_.load(); }

 private:
  std::atomic<int64_t> now_ms_;
  std::atomic<int64_t> steady_ms_{0};
  std::atomic<int64_t> slept_ms_{0};
};

}  // namespace ormel::test
