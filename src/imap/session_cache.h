#pragma once
// The cache of open IMAP sessions: at most one per account and lane. A slot's mutex (the lane
// lock) is held for a whole exchange with the server; the map mutex only for a lookup.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace ormel {

class ImapSession;

inline constexpr uint8_t LANE_INTERACTIVE = 0;
inline constexpr uint8_t LANE_SYNC = 1;
inline constexpr uint8_t LANE_WRITE = 2;

struct SessionKey {
  std::string account;
  uint8_t lane = 0;
  auto operator<=>(const SessionKey&) const = default;
};

struct SessionSlot {
  std::mutex lane;                       // held across a whole exchange with the server
  std::shared_ptr<ImapSession> session;  // empty until a connection is opened into it
};

struct SessionCache {
  std::mutex map_mutex;  // only for lookups, inserts and removals; never across I/O
  std::map<SessionKey, std::shared_ptr<SessionSlot>> slots;
};

}  // namespace ormel
