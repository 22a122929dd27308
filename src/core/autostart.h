#pragma once
// Start at login: whether the desktop starts this program by itself when the user logs in
// (with the launch argument "--autostart"). The desktop keeps the registration, not the
// program; the real side is the XDG autostart file (src/platform), tests use a fake.
#include <string>

#include "util/expected.h"

namespace ormel {

class AutostartFile {
 public:
  virtual ~AutostartFile() = default;
  // Registers this program to start at login, switched on. The cause when it could not.
  virtual Expected<void, std::string> enable() = 0;
  // Removes the registration; having none is no failure.
  virtual Expected<void, std::string> disable() = 0;
  // True only when a registration exists, starts this program and is not switched off.
  virtual Expected<bool, std::string> is_enabled() = 0;
};

}  // namespace ormel
