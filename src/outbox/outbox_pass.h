#pragma once
// One round over one account's due outbox rows, as the account's threads take them
// (outbox_worker.h): its messages sent, or its server steps taken.
#include <string>

namespace ormel {

struct AppState;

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
