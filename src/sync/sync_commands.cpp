// The synchronisation's rows of the command table: refresh, load_more, search_server. All
// three wait on an IMAP server, so they run on the blocking pool.
#include "commands/registry.h"
#include "sync/older_mail.h"
#include "sync/search.h"
#include "state/app_state.h"
#include "store/queries.h"

namespace ormel {

// Adds three rows, each naming its command, routed as Route::Async, with text arguments that the
// handler reads back by the same names through c.args.text.
void register_sync_commands(CommandTable& t) {
  t.push_back({"refresh", Route::Async, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 auto done = refresh(*c.state, c.args.text("account"), c.args.text("folder"));
                 if (!done) return done.take_error();
                 // A successful refresh answers JSON null; anything refresh returned besides
                 // success is not passed on.
                 return Json(nullptr);
               }});
  t.push_back({"load_more", Route::Async, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 auto count = load_more(*c.state, c.args.text("account"), c.args.text("folder"));
                 if (!count) return count.take_error();
                 // The count that load_more reported goes back as a JSON number.
                 return Json(*count);
               }});
  t.push_back({"search_server", Route::Async, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}, {"q", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 auto rows = search_server(*c.state, c.args.text("account"),
                                           c.args.text("folder"), c.args.text("q"));
                 if (!rows) return rows.take_error();
                 // A failed search passes its error through unchanged; the rows found go back as
                 // message summaries built by message_summaries_json.
                 return message_summaries_json(*rows);
               }});
}

}  // namespace ormel
