#include "platform/gio_network.h"

#include <gio/gio.h>

namespace ormel {

bool GioNetworkMonitor::network_available() {
  // Taken at the first question (the page asks only while a server cannot be reached), not at
  // start: the window's start does not wait for GIO's modules and the desktop's bus.
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // Without a monitor nothing says the computer is offline.
  return monitor == nullptr || g_network_monitor_get_network_available(monitor) != FALSE;
}

}  // namespace ormel
