/*
 * Sends on the first call, a whole-percent change or after INTERVAL, recording what went out;
 * should_send_last compares the final count with the last one sent.
 */
#include "update/progress.h"

namespace ormel {

bool ProgressGate::should_send(uint64_t done, uint64_t total, Clock::time_point now) {
  int64_t percent = -1;
  if (total > 0) percent = static_cast<int64_t>(done >= total ? 100 : done * 100 / total);
  bool send = !last_time_ || (percent >= 0 && percent != last_percent_) ||
              now - *last_time_ >= INTERVAL;
  if (send) {
    last_time_ = now;
    last_done_ = done;
    last_percent_ = percent;
  }
  return send;
}

bool ProgressGate::should_send_last(uint64_t done) const { return !last_done_ || *last_done_ != done; }

}  // namespace ormel
