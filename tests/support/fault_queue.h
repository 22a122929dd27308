#pragma once
// What the fault servers share: the queue of faults the test lays out (each occasion takes
// the next; none left: Fault{}, the "None" of each enum), the hook the test sets for the
// server's points, and the waits on the server's records. Thread safe.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "support/tls_peer.h"

namespace ormel::test {

template <class Fault, class Point>
class FaultQueue {
 public:
  using Hook = std::function<void(Point, const std::string& user)>;

  // Faults for the next occasions, in order, after those queued already.
  void add_faults(const std::vector<Fault>& faults) {
    std::lock_guard lock(mutex_);
    faults_.insert(faults_.end(), faults.begin(), faults.end());
  }
  void clear_faults() {
    std::lock_guard lock(mutex_);
    faults_.clear();
  }
  size_t faults_left() const {
    std::lock_guard lock(mutex_);
    return faults_.size();
  }
  // Called on a connection's thread with no lock held: it may kill the client, or set
  // another hook. Empty: none.
  void set_hook(Hook hook) {
    std::lock_guard lock(mutex_);
    hook_ = std::move(hook);
  }
  // Waits until `condition` holds, checked at every change of the server's records and every
  // 50 ms; false after timeout_ms.
  bool wait_for(const std::function<bool()>& condition, int timeout_ms = 30000) {
    return wait_until_met(mutex_, cv_, condition, timeout_ms);
  }

 protected:
  Fault next_fault() {
    std::lock_guard lock(mutex_);
    if (faults_.empty()) return Fault{};
    const Fault f = faults_.front();
    faults_.pop_front();
    return f;
  }
  void call_hook(Point point, const std::string& user) {
    Hook hook;
    {
      std::lock_guard lock(mutex_);
      hook = hook_;
    }
    if (hook) hook(point, user);
  }
  // Wakes wait_for: the records changed.
  void changed() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
  }
  // Waits `ms`, or less once `stop` is set.
  void pause(int ms, const std::atomic<bool>& stop) {
    using Clock = std::chrono::steady_clock;
    const auto end = Clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    for (auto now = Clock::now(); !stop && now < end; now = Clock::now())
      cv_.wait_until(lock, std::min(end, now + std::chrono::milliseconds(50)));
  }

 private:
  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<Fault> faults_;
  Hook hook_;
};

}  // namespace ormel::test
