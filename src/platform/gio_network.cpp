#include "platform/gio_network.h"

#include <gio/gio.h>

namespace ormel {

GioNetworkMonitor::GioNetworkMonitor() { (void)g_network_monitor_get_default(); }

bool GioNetworkMonitor::network_available() {
  GNetworkMonitor* monitor = g_network_monitor_get_default();
  // Without a monitor nothing says the computer is offline.
  return monitor == nullptr || g_network_monitor_get_network_available(monitor) != FALSE;
}

}  // namespace ormel
