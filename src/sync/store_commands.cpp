// The local store's rows of the command table: lists, counters, folders, search, suggestions.
#include "commands/registry.h"
#include "state/app_state.h"
#include "store/contacts.h"
#include "store/local_search.h"
#include "store/queries.h"

namespace ormel {

void register_store_commands(CommandTable& t) {
  t.push_back({"list_messages", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return list_messages(*c.state, c.args.text("account"), c.args.text("folder"));
               }});
  t.push_back({"folder_unread", Route::Sync, true, {{"account", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return folder_unread(*c.state, c.args.text("account"));
               }});
  t.push_back({"unread_counts", Route::Sync, true, {},
               [](CommandCall& c) -> Result<Json> { return unread_counts(*c.state); }});
  t.push_back({"list_folders", Route::Sync, true, {{"account", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return list_folders(*c.state, c.args.text("account"));
               }});
  t.push_back({"search_local", Route::Sync, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}, {"q", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return search_local(*c.state, c.args.text("account"), c.args.text("folder"),
                                     c.args.text("q"));
               }});
  t.push_back({"suggest_contacts", Route::Inline, true,
               {{"account", ArgType::Text}, {"q", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 return suggest_contacts(*c.state, c.args.text("account"), c.args.text("q"));
               }});
}

}  // namespace ormel
