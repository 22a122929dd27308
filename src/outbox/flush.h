#pragma once
// The flush that makes both queues (outbox and pending operations) due at once before the
// program exits or installs an update.
#include <cstdint>
#include <functional>
#include <memory>

namespace ormel {

struct AppState;

// How a flush is waited for, at an exit or before an update is installed: at most `limit_ms`,
// and while a send waits for the reply to its message's end, on up to `reply_limit_ms` from
// the start, so that the next start does not find the mail in doubt; every `poll_ms`. A
// monotonic clock in milliseconds and a sleep: tests give a fake pair.
struct FlushWait {
  std::function<int64_t()> now_ms;
  std::function<void(int64_t)> sleep_ms;
  int64_t limit_ms = 25000;
  int64_t reply_limit_ms = 60000;
  int64_t poll_ms = 100;
};
// The real clock and sleep with this limit.
FlushWait real_flush_wait(int64_t limit_ms);

// The flush itself; the real one is flush_queues_thread.
using FlushFn = std::function<void(std::shared_ptr<AppState>)>;

// Runs `flush` (flush_queues_thread when none is given) on a thread of its own and waits for
// it as `wait` says. Never waits on that thread itself: a flush that hangs is left to end
// with the process. A thread that cannot be started leaves the queues for the next start.
// Then, as the process ends, the store's log is written back (write_back_store_log).
void flush_and_wait(std::shared_ptr<AppState> state, const FlushWait& wait, FlushFn flush = {});

// At the end of a process: what the store's log holds is written back into its file and the
// log cut to nothing, so that no log takes room on the disk between two runs.
void write_back_store_log(AppState& state);

// Makes every queued and waiting outbox row, the server steps of every sent one (but those a
// start holds back, until their time) and every queued operation due now, writes the send
// outcomes not on record yet, and runs one pass of each queue, side by side.
void wake_queues(AppState& state);

// Body of the flush thread of the exit and update paths.
void flush_queues_thread(std::shared_ptr<AppState> state);

}  // namespace ormel
