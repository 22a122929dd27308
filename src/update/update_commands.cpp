// check_update and install_update. Neither takes an argument from the page; install_update
// takes the state for the flush of the queues and the progress events.
#include "commands/registry.h"
#include "update/texts.h"
#include "update/updater.h"
#include "util/utf8_text.h"

namespace ormel {

void register_update_commands(CommandTable& t) {
  t.push_back({"check_update", Route::Async, false, {}, [](CommandCall&) -> Result<Json> {
                 auto updater = installed_updater();
                 if (!updater)
                   return CommandError::other(fill_text(UPDATE_SETUP_FAILED_MESSAGE, {"no updater"}));
                 auto info = updater->check_update();
                 if (!info) return info.take_error();
                 return *info ? (*info)->to_json() : Json(nullptr);
               }});
  t.push_back({"install_update", Route::Async, true, {}, [](CommandCall& call) -> Result<Json> {
                 auto updater = installed_updater();
                 if (!updater) return CommandError::other(NO_UPDATE_MESSAGE);
                 if (auto s = updater->install_update(call.state); !s) return s.take_error();
                 return Json(nullptr);
               }});
}

}  // namespace ormel
