#pragma once
// The computer's network as GIO's network monitor sees it (netlink, or NetworkManager where it
// runs). The monitor is GIO's default one, made at the first question on the thread that asks
// (the window's, whose main loop keeps it current); where no loop runs (the harness) it keeps
// what it saw when it was made.
#include "core/network.h"

namespace ormel {

class GioNetworkMonitor final : public NetworkMonitor {
 public:
  bool network_available() override;
};

}  // namespace ormel
