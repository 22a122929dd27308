// The account subsystem's rows of the command table.
#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "commands/registry.h"

namespace ormel {

// Registers three commands: get_accounts and auth_problems pass the call's state on, while
// provider_info passes only its one text argument, email.
void register_account_commands(CommandTable& t) {
  t.push_back({"get_accounts", Route::Inline, true, {},
               [](CommandCall& c) -> Result<Json> { return get_accounts(*c.state); }});
  t.push_back({"auth_problems", Route::Inline, true, {},
               [](CommandCall& c) -> Result<Json> { return auth_problems(*c.state); }});
  t.push_back({"provider_info", Route::Inline, false, {{"email", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> { return provider_info(c.args.text("email")); }});
}

}  // namespace ormel
