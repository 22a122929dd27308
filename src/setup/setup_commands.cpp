// The rows of the command table for adding and changing accounts.
#include <optional>

#include "accounts/accounts_file.h"
#include "commands/registry.h"
#include "setup/account_changes.h"
#include "setup/add_account.h"
#include "setup/servers.h"
#include "state/app_state.h"

namespace ormel {

// Appends six rows to the table; each row gives the command's name, a route, a flag, its named
// arguments with their types, and a handler that calls one setup function and turns its error into
// the call's error through take_error.
void register_setup_commands(CommandTable& t) {
  // update_account is the only row here routed Sync; the other five are Async.
  t.push_back({"update_account", Route::Sync, true,
               {{"id", ArgType::Text}, {"name", ArgType::Text}, {"signature", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 auto updated = update_account(*c.state, c.args.text("id"), c.args.text("name"),
                                               c.args.text("signature"));
                 if (!updated.ok()) return updated.take_error();
                 // The answer is the updated account as account_result_json renders it;
                 // change_servers answers the same way.
                 return account_result_json(std::move(updated).value());
               }});
  t.push_back({"add_account", Route::Async, true,
               {{"name", ArgType::Text},
                {"email", ArgType::Text},
                {"password", ArgType::Text},
                {"servers", ArgType::OptServers}},
               [](CommandCall& c) -> Result<Json> {
                 // Without a servers argument, add_account is given nullopt, not an empty Servers.
                 std::optional<Servers> servers;
                 // servers_from_args only reads the JSON: nothing is cleaned or checked in this
                 // handler.
                 if (c.args.present("servers")) servers = servers_from_args(c.args.json("servers"));
                 auto added = add_account(*c.state, c.args.text("name"), c.args.text("email"),
                                          c.args.text("password"), servers);
                 if (!added.ok()) return added.take_error();
                 return add_account_result_json(*added);
               }});
  // Here servers is required (ArgType::Servers), while password is optional and handed over as
  // opt_text gives it.
  t.push_back({"change_servers", Route::Async, true,
               {{"id", ArgType::Text}, {"servers", ArgType::Servers}, {"password", ArgType::OptText}},
               [](CommandCall& c) -> Result<Json> {
                 auto changed = change_servers(*c.state, c.args.text("id"),
                                               servers_from_args(c.args.json("servers")),
                                               c.args.opt_text("password"));
                 if (!changed.ok()) return changed.take_error();
                 return account_result_json(std::move(changed).value());
               }});
  t.push_back({"change_password", Route::Async, true,
               {{"id", ArgType::Text}, {"password", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 if (Status s = change_password(*c.state, c.args.text("id"),
                                                c.args.text("password"));
                     !s.ok())
                   return s.take_error();
                 // The call succeeds with JSON null: a password change has nothing to return.
                 return Json(nullptr);
               }});
  // remove_account and retry_login answer the same way, with null on success.
  t.push_back({"remove_account", Route::Async, true, {{"id", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 if (Status s = remove_account(*c.state, c.args.text("id")); !s.ok())
                   return s.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"retry_login", Route::Async, true, {{"id", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 if (Status s = retry_login(*c.state, c.args.text("id")); !s.ok())
                   return s.take_error();
                 return Json(nullptr);
               }});
}

}  // namespace ormel
