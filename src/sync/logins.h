#pragma once
// The logins of each account over time. A provider counts an account's logins and throttles or
// locks one that logs in too often, so every login the program makes (a LOGIN sent to the
// server, refused or not) is counted in a sliding window of the times it was made, kept in
// the store, so that a new start of the program goes on counting. No more than
// MAX_LOGINS_PER_WINDOW logins of an account fall into any LOGIN_WINDOW_SECONDS; work that can
// wait stops earlier and leaves room for what the user waits for (the interactive lane): new
// sessions at MAX_BACKGROUND_LOGINS, going on past dropped fetches at MAX_LOGINS_TO_GO_ON,
// asking again for messages cut off at MAX_LOGINS_TO_PROBE, so that long work on damaged
// messages goes on at that slower pace once the first of it is done.
//
// A server that refused a login as busy is left alone by work that can wait until the sync
// loop's next round; the user's own work still tries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sync/session.h"

namespace ormel {

struct AppState;

inline constexpr int64_t LOGIN_WINDOW_SECONDS = 600;
inline constexpr size_t MAX_LOGINS_PER_WINDOW = 60;
inline constexpr size_t MAX_BACKGROUND_LOGINS = 50;
inline constexpr size_t MAX_LOGINS_TO_GO_ON = 40;
inline constexpr size_t MAX_LOGINS_TO_PROBE = 20;

// Whether the account's logins in the window leave room for one more for `use`; `for_user`:
// the user waits for the work.
bool may_log_in(AppState& state, const std::string& account, bool for_user, LoginUse use);
// Counts a login of the account now (before its LOGIN goes out).
void note_login(AppState& state, const std::string& account);
// The account's logins in the window up to now.
size_t recent_logins(AppState& state, const std::string& account);

// The server refused a login of the account as busy.
void note_server_busy(AppState& state, const std::string& account);
// The server refused a login as busy since the sync loop's last round began.
bool server_lately_busy(AppState& state, const std::string& account);
// A new round: every account's server may be tried again.
void end_busy_waits(AppState& state);

}  // namespace ormel
