#pragma once
// The queue of server operations on single messages. The commands here only write rows of
// pending_ops; the worker carries them out on the server later. A row hides its message from
// every list, counter and search (NOT_PENDING) for as long as it exists, and its id is the
// page's undo handle while the row still waits ("queued").
#include <cstdint>
#include <string>

#include "core/error.h"
#include "sync/texts.h"

namespace ormel {

struct AppState;

// One row of pending_ops.
struct PendingOp {
  int64_t id = 0;         // AUTOINCREMENT: never handed out twice
  std::string account;    // account id
  std::string folder;     // key of the folder the message was in when queued (the source)
  uint32_t uid = 0;       // the message's UID in that folder
  std::string op;         // one of the op strings below
  int64_t run_after = 0;  // due from then (seconds since 1970); 0 means at once
  std::string status;     // PENDING_QUEUED or PENDING_RUNNING
};

// Op strings.
inline constexpr const char* OP_TRASH = "trash";        // to the trash folder (or for good)
inline constexpr const char* OP_FOREVER = "forever";    // delete for good
inline constexpr const char* OP_INBOX = "inbox";        // to the server's "INBOX"
inline constexpr const char* OP_MOVE_PREFIX = "move:";  // followed by the destination key

// Statuses.
inline constexpr const char* PENDING_QUEUED = "queued";
inline constexpr const char* PENDING_RUNNING = "running";

// How long the page can undo: the delay before a row falls due.
inline constexpr int64_t MOVE_DELAY_SECONDS = 8;
inline constexpr int64_t TRASH_DELAY_SECONDS = 10;
// The longest a row is held at a time (hold_op): the page asks again while the user is at its
// undo, so a page that stopped asking leaves it to fall due soon after.
inline constexpr int64_t HOLD_LONGEST_SECONDS = 60;

// "inbox" for the destination "inbox", else "move:" + dest.
std::string move_op(const std::string& dest);
// "forever" for a message already in "trash", else "trash".
std::string trash_op(const std::string& folder);

// Queues a move, due in 8 s; returns the new row's id. Kind "input",
// "Mejlet ligger redan i den mappen." when dest equals folder (nothing stored).
Result<int64_t> enqueue_move(AppState& state, const std::string& account,
                             const std::string& folder, uint32_t uid, const std::string& dest);

// Command move_message: enqueue_move.
Result<int64_t> move_message(AppState& state, const std::string& account,
                             const std::string& folder, uint32_t uid, const std::string& dest);
// Command move_to_inbox: op "inbox", due at once. The source is not checked.
Result<int64_t> move_to_inbox(AppState& state, const std::string& account,
                              const std::string& folder, uint32_t uid);
// Command trash_message: trash_op(folder), due in 10 s.
Result<int64_t> trash_message(AppState& state, const std::string& account,
                              const std::string& folder, uint32_t uid);
// Command undo_op: deletes the row while it is still queued. True when a row went; false when
// it is already running, done, failed or never existed.
Result<bool> undo_op(AppState& state, int64_t id);
// Command hold_op: the row, while still queued, falls due `seconds` from now (0 to
// HOLD_LONGEST_SECONDS; outside, the nearest of them): the undo's time stands still while the
// user is at it. True when the row was still queued.
Result<bool> hold_op(AppState& state, int64_t id, int64_t seconds);

}  // namespace ormel
