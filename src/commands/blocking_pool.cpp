#include "commands/blocking_pool.h"

#include <thread>

namespace ormel {

void BlockingPool::start_detached(std::function<void()> body) {
  std::thread(std::move(body)).detach();
}

bool BlockingPool::submit(std::function<void()> job) {
  bool start_thread = false;
  uint64_t ticket;
  {
    std::lock_guard lock(mu_);
    ticket = next_ticket_++;
    jobs_.emplace_back(ticket, std::move(job));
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
    starter_([this] { worker(); });
    std::lock_guard lock(mu_);
    ++running_;
    return true;
  } catch (...) {
    // No thread could be started (the system is out of them). With a thread running the
    // job waits its turn; with none (another start may still fail) it could wait for ever,
    // so it is taken back.
    std::lock_guard lock(mu_);
    --threads_;
    if (running_ > 0) return true;
    // Other callers may have queued meanwhile: only this caller's job goes. Gone already,
    // it was taken by a thread that another caller just started, and runs.
    for (auto it = jobs_.begin(); it != jobs_.end(); ++it) {
      if (it->first == ticket) {
        jobs_.erase(it);
        gone_cv_.notify_all();
        return false;
      }
    }
    return true;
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
      if (running_ > 0) --running_;
      gone_cv_.notify_all();
      return;
    }
    auto job = std::move(jobs_.front().second);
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
