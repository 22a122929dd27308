#include "commands/blocking_pool.h"

#include <thread>

namespace ormel {

bool BlockingPool::submit(std::function<void()> job) {
  bool start_thread = false;
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
    if (idle_ < jobs_.size() && threads_ < max_threads_) {
      ++threads_;
      start_thread = true;
    }
  }
  if (!start_thread) {
    cv_.notify_one();
    return true;
  }
  try {
    std::thread(&BlockingPool::worker, this).detach();
    return true;
  } catch (...) {
    // No thread could be started (the system is out of them). With other threads alive the
    // job waits its turn; with none it would wait for ever, so it is taken back.
    std::lock_guard lock(mu_);
    --threads_;
    if (threads_ > 0) return true;
    jobs_.pop_back();
    gone_cv_.notify_all();
    return false;
  }
}

BlockingPool::~BlockingPool() {
  std::unique_lock lock(mu_);
  stopping_ = true;
  cv_.notify_all();
  gone_cv_.wait(lock, [&] { return threads_ == 0; });
}

size_t BlockingPool::threads() const {
  std::lock_guard lock(mu_);
  return threads_;
}

void BlockingPool::worker() {
  std::unique_lock lock(mu_);
  while (true) {
    ++idle_;
    cv_.wait(lock, [&] { return !jobs_.empty() || stopping_; });
    --idle_;
    if (jobs_.empty()) {
      --threads_;
      gone_cv_.notify_all();
      return;
    }
    auto job = std::move(jobs_.front());
    jobs_.pop_front();
    lock.unlock();
    try {
      job();
    } catch (...) {
      // The job's own frame reports failures; nothing may escape into the pool.
    }
    lock.lock();
  }
}

}  // namespace ormel
