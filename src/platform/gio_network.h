#pragma once
// The computer's network as GIO's network monitor sees it (netlink, or NetworkManager where it
// runs). The monitor follows changes through the main loop of the thread that made it (the
// window's); where no loop runs (the harness) it keeps what it saw at the start.
#include "core/network.h"

namespace ormel {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  // Takes the default monitor now, on the calling thread.
  GioNetworkMonitor();
  bool network_available() override;
};

}  // namespace ormel
