#pragma once
// Which download progress reaches the page: a large installer over a fast line arrives in
// tens of thousands of pieces, and every event costs the page a script run. An event goes
// out when the whole percent changes or 100 ms after the last one, and the last one always.
#include <chrono>
#include <cstdint>
#include <optional>

namespace ormel {

class ProgressGate {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr std::chrono::milliseconds INTERVAL{100};

  // True when the piece that brought `done` of `total` (0: unknown) should be sent.
  bool should_send(uint64_t done, uint64_t total, Clock::time_point now);
  // True when the end of the download at `done` still has to be sent (not sent already).
  bool should_send_last(uint64_t done) const;

 private:
  std::optional<Clock::time_point> last_time_;
  std::optional<uint64_t> last_done_;
  int64_t last_percent_ = -1;
};

}  // namespace ormel
