/*
 * Implements the clocks with std::chrono. steady_ms belongs to the base Clock, so a fake clock
 * that does not override it still reads the real steady clock.
 */
#include "core/clock.h"

#include <chrono>
#include <thread>

namespace ormel {

int64_t SystemClock::now() const {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  return secs < 0 ? 0 : static_cast<int64_t>(secs);
}

int64_t Clock::steady_ms() const {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void SystemClock::sleep_ms(int64_t ms) {
  // A zero or negative duration returns at once.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

}  // namespace ormel
