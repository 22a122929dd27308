// Small commands that work on the state's flags alone.
#include "commands/registry.h"
#include "state/app_state.h"

namespace ormel {

void register_surface_commands(CommandTable& t) {
  t.push_back({"wake_sync", Route::Inline, true, {}, [](CommandCall& c) -> Result<Json> {
                 c.state->wake.store(true);
                 return Json(nullptr);
               }});
  t.push_back({"set_active", Route::Inline, true,
               {{"account", ArgType::Text}, {"folder", ArgType::Text}},
               [](CommandCall& c) -> Result<Json> {
                 std::lock_guard lock(c.state->active_mutex);
                 c.state->active = {c.args.text("account"), c.args.text("folder")};
                 return Json(nullptr);
               }});
  // What the start could not finish, for the page to tell the user once; null when nothing.
  t.push_back({"start_notice", Route::Inline, true, {}, [](CommandCall& c) -> Result<Json> {
                 if (c.state->start_notice.empty()) return Json(nullptr);
                 return Json(c.state->start_notice);
               }});
  t.push_back({"is_online", Route::Sync, true, {}, [](CommandCall& c) -> Result<Json> {
                 return Json(c.state->online.load());
               }});
  // Whether the computer itself is on a network: the page says "the server cannot be
  // reached" rather than "no internet" while it is.
  t.push_back({"network_available", Route::Inline, true, {}, [](CommandCall& c) -> Result<Json> {
                 return Json(!c.state->network || c.state->network->network_available());
               }});
}

}  // namespace ormel
