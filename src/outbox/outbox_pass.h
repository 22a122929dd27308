#pragma once
// One round over one account's due outbox rows, as the account's threads take them
// (outbox_worker.h): its messages sent, or its server steps taken.
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"

namespace ormel {

struct AppState;

// The queued and waiting rows due now, ascending by id: those due by their stored time
// (store/outbox.h) whose undo window in this process is over, and those whose window is over
// by this process's steady clock while the calendar clock, put back a little, says not yet
// (`by_window`).
struct DueSends {
  std::vector<std::pair<int64_t, std::string>> rows;  // (id, account)
  std::set<int64_t> by_window;
};
Result<DueSends> due_sends(AppState& state);

// Sends each of the account's due messages once, its unwritten outcomes first; whether any row
// was taken.
bool send_due_messages(AppState& state, const std::string& account);

// Takes the server steps of each of the account's due 'sent' rows once; whether any row was
// taken.
bool take_due_steps(AppState& state, const std::string& account);

// Writes the unwritten outcomes of `account`'s sends (every account's when empty) whose next
// try has come, or all of them with `at_once`.
void write_unwritten(AppState& state, const std::string& account, bool at_once);

}  // namespace ormel
