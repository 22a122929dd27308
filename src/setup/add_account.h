#pragma once
// Adding an account: the one way accounts come into being. The command works out where the
// address's mail lives (built-in provider, the domain's mail exchangers, or guessing), proves
// the password on both servers, and only then stores the password and the account.
#include <optional>
#include <string>
#include <vector>

#include "core/account.h"
#include "accounts/providers.h"
#include "core/error.h"
#include "setup/servers.h"
#include "util/json.h"
#include "setup/texts.h"

namespace ormel {

struct AppState;

// The answer of add_account: the stored account, or the servers the user should check.
struct AddAccountResult {
  enum class Kind { Added, NeedServers };  // the "status" of the JSON form
  Kind kind = Kind::Added;
  Account account;  // Added
  Servers guess;    // NeedServers

  static AddAccountResult added(Account account) {
    return {Kind::Added, std::move(account), {}};
  }
  static AddAccountResult need_servers(Servers guess) {
    return {Kind::NeedServers, {}, std::move(guess)};
  }
};

// {"status":"added","account":{…}} or {"status":"need_servers","guess":{…}}.
Json add_account_result_json(const AddAccountResult& result);

// What the domain's mail exchangers say about the address.
struct MxClass {
  enum Kind { Guess, Preset, Microsoft };
  Kind kind = Guess;
  const ProviderPreset* preset = nullptr;  // Preset only
};
// Each test runs over every host before the next: Google, Microsoft, One.com, Loopia. A host
// passes when it equals one of the test's domains or ends with "." and one.
MxClass classify_mx_hosts(const std::vector<std::string>& hosts);

// Whether `address` (already trimmed) is an address the SMTP client can send from: an "@",
// a local part of 1 to 64 bytes (dot-atom or quoted string), a domain name or literal.
bool is_acceptable_address(const std::string& address);

// The command. `servers` given: those are cleaned and tested; otherwise the road follows the
// domain. Validation (name, address, password, duplicate) comes first and touches nothing.
Result<AddAccountResult> add_account(AppState& state, const std::string& name,
                                     const std::string& email, const std::string& password,
                                     const std::optional<Servers>& servers,
                                     const SetupNetwork& net = system_network());

// The last step of every road: the derived fields, the password to the credential store and
// the cache, then the account appended and the accounts file saved under the write lock, and
// the sync loop woken. Additions run this step one at a time, and an account with the same
// id already in the list (checked again under the write lock) fails with
// ACCOUNT_EXISTS_MESSAGE before anything is written. A failed save is returned; the account
// then stays in the list and its password in the store for this run.
Result<Account> store_new_account(AppState& state, Account account, const std::string& password);

}  // namespace ormel
