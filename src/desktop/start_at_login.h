#pragma once
// Start at login as the page switches it: the bodies of set_autostart and get_autostart over
// the registration the shell hands in (none: the program cannot start at login).
#include "core/autostart.h"
#include "core/error.h"

namespace ormel {

// Switches the registration on or off. Fails (kind "other") with the registration's cause.
Status set_autostart(AutostartFile* file, bool enabled);

// Whether the program starts at login; a registration that cannot be read counts as off.
bool get_autostart(AutostartFile* file);

}  // namespace ormel
