/*
 * Wraps the start-at-login registration the shell hands in. A null registration makes
 * set_autostart fail with a fixed cause and makes get_autostart read as off.
 */
#include "desktop/start_at_login.h"

#include "desktop/texts.h"
#include "util/utf8_text.h"

namespace ormel {

Status set_autostart(AutostartFile* file, bool enabled) {
  if (!file) return CommandError::other(fill_text(AUTOSTART_FAILED_MESSAGE, {NO_AUTOSTART_CAUSE}));
  auto done = enabled ? file->enable() : file->disable();
  if (!done) return CommandError::other(fill_text(AUTOSTART_FAILED_MESSAGE, {done.error()}));
  return {};
}

bool get_autostart(AutostartFile* file) {
  if (!file) return false;
  auto on = file->is_enabled();
  return on.ok() && *on;
}

}  // namespace ormel
