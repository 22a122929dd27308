#pragma once
// The logins of each account over time. A provider counts an account's logins and throttles or
// locks one that logs in too often, so every login the program makes (a LOGIN sent to the
// server, refused or not) is counted in a sliding window of the times it was made, kept in
// the store, so that a new start of the program goes on counting. No more than
// MAX_LOGINS_PER_WINDOW logins of an account fall into any LOGIN_WINDOW_SECONDS, and no more
// than MAX_LOGINS_PER_MINUTE into any PACE_SECONDS: the window's logins are spread over it, a
// small burst at most, never spent in seconds.
//
// Each kind of work has its share of both, so that the user's own work always finds room and
// the writes the user asked for (a delivered mail's copy in Sent, a queued move or deletion)
// come before the sync's long work on damaged messages:
//   - the user's own work (LoginShare::User): the whole of both;
//   - background writes (LoginShare::Write): MAX_WRITE_LOGINS, MAX_WRITE_LOGINS_PER_MINUTE;
//   - the sync (LoginShare::Sync): MAX_SYNC_LOGINS_PER_MINUTE, and of the window new sessions
//     up to MAX_BACKGROUND_LOGINS, going on past dropped fetches up to MAX_LOGINS_TO_GO_ON,
//     asking again for messages cut off up to MAX_LOGINS_TO_PROBE, so that long work on
//     damaged messages goes on at that slower pace once the first of it is done.
//
// A server that refused a login as busy is left alone by work that can wait until the sync
// loop's next round; the user's own work still tries.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "sync/session.h"

namespace ormel {

struct AppState;

inline constexpr int64_t LOGIN_WINDOW_SECONDS = 600;
inline constexpr size_t MAX_LOGINS_PER_WINDOW = 60;
inline constexpr size_t MAX_WRITE_LOGINS = 50;
inline constexpr size_t MAX_BACKGROUND_LOGINS = 45;
inline constexpr size_t MAX_LOGINS_TO_GO_ON = 40;
inline constexpr size_t MAX_LOGINS_TO_PROBE = 20;
inline constexpr int64_t PACE_SECONDS = 60;
inline constexpr size_t MAX_LOGINS_PER_MINUTE = 10;
inline constexpr size_t MAX_WRITE_LOGINS_PER_MINUTE = 8;
inline constexpr size_t MAX_SYNC_LOGINS_PER_MINUTE = 6;

// Whose work a login is for.
enum class LoginShare {
  User,   // the user waits for it: opening a message, "Hämta nya", "Visa äldre mejl", ...
  Write,  // background writes the user asked for: copies in Sent, queued moves and deletions
  Sync,   // the sync loop's own work
};

// Whether the account's logins lately leave room for one more for `use` of `share`.
bool may_log_in(AppState& state, const std::string& account, LoginShare share, LoginUse use);
// Counts a login of the account now (before its LOGIN goes out).
void note_login(AppState& state, const std::string& account);
// Whether there is room as may_log_in tells, and if so the room taken at once, so that work
// on other threads asking at the same moment sees it gone: the login is counted now (in
// memory) and returns the time it was counted at. Then either login_sent (its LOGIN went
// out: the store keeps it too) or login_not_sent (nothing reached the server's login: the
// room is given back).
std::optional<int64_t> take_login(AppState& state, const std::string& account, LoginShare share,
                                  LoginUse use);
void login_sent(AppState& state, const std::string& account, int64_t at);
void login_not_sent(AppState& state, const std::string& account, int64_t at);
// The account's logins in the window up to now.
size_t recent_logins(AppState& state, const std::string& account);
// The account's logins in the last PACE_SECONDS.
size_t logins_this_minute(AppState& state, const std::string& account);

// The server refused a login of the account as busy.
void note_server_busy(AppState& state, const std::string& account);
// The server refused a login as busy since the sync loop's last round began.
bool server_lately_busy(AppState& state, const std::string& account);
// A new round: every account's server may be tried again.
void end_busy_waits(AppState& state);

}  // namespace ormel
