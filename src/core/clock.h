#pragma once
// Time as the program sees it: whole seconds since 1970 (UTC), and sleeping. Everything that
// compares times or waits between rounds asks the state's clock, so tests can run rounds
// instantly with a fake one.
#include <cstdint>

namespace ormel {

inline constexpr int64_t NEVER = INT64_MAX;

class Clock {
 public:
  virtual ~Clock() = default;
  // Whole seconds since 1970, truncated; 0 when the clock reads earlier than 1970.
  virtual int64_t now() const = 0;
  // Sleeps this many milliseconds (a fake clock advances instead).
  virtual void sleep_ms(int64_t ms) = 0;
  // Milliseconds since some moment of this process, at the pace of time passing: never set,
  // never put back, whatever is done to the calendar clock. For spans within this process
  // only (the system's steady clock).
  virtual int64_t steady_ms() const;
};

// The system clock and a real sleep.
class SystemClock final : public Clock {
 public:
  int64_t now() const override;
  void sleep_ms(int64_t ms) override;
};

}  // namespace ormel
