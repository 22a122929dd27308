#pragma once
// Passwords and refused logins.
//
// A password lives in the credential store (service = APP_IDENTIFIER, user = account id) and,
// once read or accepted, in the `passwords` cache of AppState, which is never written to disk.
// `refused_logins` remembers which accounts the server refused (or that have no password) and
// when, so automatic work pauses a refused login for 30 minutes and the page can show which
// accounts need a new password. Every map here is locked only for the access itself, never
// across the store, SQL or an event.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "util/json.h"
#include "accounts/texts.h"

namespace ormel {

struct AppState;

inline constexpr int64_t AUTH_PAUSE_SECONDS = 1800;

// Writes the password to the credential store, replacing an older one; the cache is not
// touched. Kind "other": "Lösenordslagringen fungerar inte ({})." when the store cannot be
// reached, "Lösenordet kunde inte sparas ({})." when it refuses the write.
Status store_password(AppState& state, const std::string& account_id, const std::string& password);

// Deletes the account's credential; a missing one counts as deleted. Kind "other",
// "Lösenordslagringen fungerar inte ({})." on failure (account removal ignores it).
Status delete_password(AppState& state, const std::string& account_id);

// The cached password, else the stored one (then cached). Kind "other",
// "Lösenordslagringen fungerar inte ({})." when the store cannot be reached; kind "auth" with
// PASSWORD_MISSING_MESSAGE when there is no stored password or it cannot be read.
Result<std::string> get_password(AppState& state, const std::string& account_id);

// Puts the password into the cache, replacing an older one.
void cache_password(AppState& state, const std::string& account_id, const std::string& password);

// True when the account's login was refused less than 1800 s ago (signed difference, so a
// time in the future counts as recent and the time 0 never does).
bool has_recent_auth_problem(AppState& state, const std::string& account_id);

// Records a refusal now; emits "auth-changed" only when the account was not recorded yet.
void set_auth_problem(AppState& state, const std::string& account_id);

// Forgets a refusal. When there was one: the account's outbox rows waiting for a password are
// queued again at once, "auth-changed" and "outbox" are emitted and the sync loop is woken.
// Returns whether there was one.
bool clear_auth_problem(AppState& state, const std::string& account_id);

// Forgets the refusal of an account that is gone; emits "auth-changed" when there was one, so
// that its warning does not outlive it (an account added again under the same id starts
// without one). Nothing is queued again: the account's rows are gone with it.
void forget_auth_problem(AppState& state, const std::string& account_id);

// The ids of all recorded accounts, whatever the age of their entry.
std::vector<std::string> auth_problem_accounts(AppState& state);

// Command auth_problems: auth_problem_accounts as a JSON array of strings.
Json auth_problems(AppState& state);

}  // namespace ormel
