#pragma once
// The pool for blocking work of asynchronous commands: grows on demand up to a cap and
// queues beyond it. Threads live as long as the process. Every job runs inside a catch-all,
// so an escaped exception ends that job only.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace ormel {

class BlockingPool {
 public:
  explicit BlockingPool(size_t max_threads = 64) : max_threads_(max_threads) {}
  // Lets queued jobs finish and waits for the threads to leave (tests; the program's pool
  // lives as long as the process).
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Runs `job` on a pool thread. False when no thread can be started at all; the job is then
  // dropped without running.
  bool submit(std::function<void()> job);

  size_t threads() const;

 private:
  void worker();

  const size_t max_threads_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_cv_;
  bool stopping_ = false;
  std::deque<std::function<void()>> jobs_;
  size_t threads_ = 0;
  size_t idle_ = 0;
};

}  // namespace ormel
