#pragma once
// Whether the computer itself is on a network, as the desktop sees it. It tells an outage of
// the mail server apart from a computer that is offline: the page names the right one. The
// real side is GIO's network monitor (src/platform); without one the network counts as up.
namespace ormel {

class NetworkMonitor {
 public:
  virtual ~NetworkMonitor() = default;
  // True when the computer has a route out (a default route, as the desktop's monitor says).
  virtual bool network_available() = 0;
};

// No monitor: the network counts as up, so an unreachable server is said to be the server's.
class AssumedNetwork final : public NetworkMonitor {
 public:
  bool network_available() override { return true; }
};

}  // namespace ormel
