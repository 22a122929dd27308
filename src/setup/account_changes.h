#pragma once
// Changing an existing account from the settings page and the login banner: name and
// signature, servers, password, removal, and trying a refused login again. Whatever changes
// login data is tested against the servers first; stored state changes only after that.
#include <optional>
#include <string>
#include <string_view>

#include "core/account.h"
#include "core/error.h"
#include "setup/servers.h"
#include "setup/texts.h"

namespace ormel {

struct AppState;

inline constexpr size_t MAX_SIGNATURE_CHARACTERS = 1000;

// "\r\n" → "\n", trailing white space cut from every line, line breaks at the start and the
// end removed.
std::string normalize_signature(std::string_view signature);

// Number of Unicode scalar values (a byte that is not UTF-8 counts as one).
size_t count_characters(std::string_view text);

// Sets the display name (trimmed, not empty) and the signature (normalised, at most 1000
// characters) of the account and saves the accounts file. Nothing else changes.
Result<Account> update_account(AppState& state, const std::string& id, const std::string& name,
                               const std::string& signature);

// New servers (and optionally a new password) for an account without a preset. Tested
// first; then the password is stored, and only the server fields, the username and the
// derived fields of the account in the list are replaced (what else was changed meanwhile,
// say its name, stays), the file is saved, the sessions dropped and the refusal forgotten.
// An account removed meanwhile stays removed ("Kontot finns inte längre.", its password not
// kept).
Result<Account> change_servers(AppState& state, const std::string& id, const Servers& servers,
                               const std::optional<std::string>& password,
                               const SetupNetwork& net = system_network());

// A new password, tested on IMAP and SMTP, then stored and cached; every lane reconnects.
// The account record is not touched; one removed meanwhile keeps no password.
Status change_password(AppState& state, const std::string& id, const std::string& password,
                       const SetupNetwork& net = system_network());

// The account leaves the list and the file; its credential, its rows in every table of the
// local store and its entries in the state's maps go too. Whole or not at all: a note of the
// removal is stored first (store/account_rows.h), the account stays listed, here and in the
// file, until the file without it is saved, and its rows go in one transaction. When they
// cannot (a full disk) the removal stands all the same and a later start finishes it from the
// note. An unknown id is no error; it finishes such a removal of that id, if there is one.
Status remove_account(AppState& state, const std::string& id);

// At start, before any thread runs: the removals whose notes a last process left. One whose
// file was saved is finished (its rows go); one only begun is finished when the accounts file
// was read (`list_read`) and does not list the account, and forgotten when it does. A file
// that could not be read, or is missing, says neither, and such a note waits.
void finish_account_removals(AppState& state, bool list_read);

// After a refusal: allows a new login at once and makes one on the interactive lane. When that
// lane still holds a session no login is made; the refusal is forgotten either way once the
// lane has a working session.
Status retry_login(AppState& state, const std::string& id);

}  // namespace ormel
