#pragma once
// The pool for blocking work of asynchronous commands: grows on demand up to a cap and
// queues beyond it. Threads live as long as the process. Every job runs inside a catch-all,
// so an escaped exception ends that job only.
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <utility>

namespace ormel {

class BlockingPool {
 public:
  // Starts a detached thread running `body`; throws when none can be started.
  using ThreadStarter = std::function<void(std::function<void()> body)>;
  static void start_detached(std::function<void()> body);

  explicit BlockingPool(size_t max_threads = 64, ThreadStarter starter = start_detached)
      : max_threads_(max_threads), starter_(std::move(starter)) {}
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
  const ThreadStarter starter_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::condition_variable gone_cv_;
  bool stopping_ = false;
  // Each job with its ticket, so a submit that must take its job back takes its own.
  std::deque<std::pair<uint64_t, std::function<void()>>> jobs_;
  uint64_t next_ticket_ = 0;
  size_t threads_ = 0;  // started or being started
  size_t running_ = 0;  // started for sure: these take every queued job in time
  size_t idle_ = 0;
};

}  // namespace ormel
