// The commands of the window's looks and of start at login. They take no shared state: the
// title and picture act on the window, the setting on the registration the shell hands in.
#include "commands/registry.h"
#include "desktop/badge.h"
#include "desktop/start_at_login.h"

namespace ormel {

void register_desktop_commands(CommandTable& t) {
  t.push_back({"set_unread_badge", Route::Sync, false,
               {{"count", ArgType::U32}, {"iconRgba", ArgType::OptBytes}},
               [](CommandCall& c) -> Result<Json> {
                 if (c.window) set_unread_badge(*c.window, c.args.u32("count"),
                                                c.args.opt_bytes("iconRgba"));
                 return Json(nullptr);
               }});
  t.push_back({"print_page", Route::Sync, false, {}, [](CommandCall& c) -> Result<Json> {
                 NoWindow none;
                 auto printed = print_page(c.window ? *c.window : static_cast<WindowOps&>(none));
                 if (!printed) return printed.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"set_autostart", Route::Sync, false, {{"enabled", ArgType::Bool}},
               [](CommandCall& c) -> Result<Json> {
                 auto done = set_autostart(c.autostart.get(), c.args.flag("enabled"));
                 if (!done) return done.take_error();
                 return Json(nullptr);
               }});
  t.push_back({"get_autostart", Route::Sync, false, {}, [](CommandCall& c) -> Result<Json> {
                 return Json(get_autostart(c.autostart.get()));
               }});
}

}  // namespace ormel
