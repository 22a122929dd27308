#pragma once
// Ending the program without leaving mail or moves waiting: the first exit request is held
// back while a quit thread lets both queues flush (at most 25 s, or 60 s while a send waits
// for the reply to its message's end), then the process ends with exit code 0. Any later
// request ends it at once.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "outbox/flush.h"

namespace ormel::shell {

// How the quit thread waits for the flush (outbox/flush.h): 25 s, and up to 60 s from the
// request while a send waits for the reply to its message's end. Tests give a fake clock so
// the bounds need no real waiting.
using QuitTiming = FlushWait;
QuitTiming real_quit_timing();

// Asks the shell to end the program with this exit code.
using ExitFn = std::function<void(int)>;
using ormel::FlushFn;

enum class ExitDecision { Hold, Pass };

// One exit request (`code` absent when the last window closed). The first request sets
// `quitting`, starts the quit thread and is held back, unless its code is the restart code;
// every later request passes.
ExitDecision on_exit_request(const std::shared_ptr<AppState>& state, std::optional<int> code,
                             ExitFn exit_fn, QuitTiming timing = real_quit_timing(),
                             FlushFn flush = {});

// The quit thread's body: flush on a thread of its own, wait for it at most the limit, longer
// while a reply to a message's end is awaited (checking every poll interval), then exit_fn(0).
// Never waits on the flush thread itself.
void run_quit_sequence(std::shared_ptr<AppState> state, const ExitFn& exit_fn,
                       const QuitTiming& timing, FlushFn flush = {});

}  // namespace ormel::shell
