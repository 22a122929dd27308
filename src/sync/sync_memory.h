#pragma once
// What the sync engine of this run keeps beside the store (AppState::sync): the logins of each
// account lately, as the store keeps them too, and what fetches learned of messages whose
// answers were cut off. What is only here is learned again after a new start, at the cost of
// the logins that takes, which the stored logins bound. One mutex, held briefly, never
// together with another lock of the state but a lane lock.
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace ormel {

struct AppState;
struct SessionSlot;

struct AccountLogins {
  bool loaded = false;        // the store's times were read in
  std::deque<int64_t> times;  // of the logins within the window, oldest first
  // The server refused a login as busy: work that can wait leaves the account alone until
  // the sync loop's next round.
  bool busy = false;
};

// What fetches of one folder with one item list learned (sync/chunked_fetch.h).
struct FetchMemory {
  // Messages of a piece whose answer was cut off: fetched one per command from then on.
  std::set<uint32_t> singly;
  // A message whose answer was cut off while it was asked for alone, and where.
  struct Suspect {
    uint64_t place = 0;  // bytes of the message that had come, in whole literal pieces
    bool bye = false;    // the server said BYE before it went, every time
    int cuts = 0;        // cut off at that place, once per connection
  };
  std::map<uint32_t, Suspect> suspects;
  // Messages the server gave where their answer had been cut off: the line's doing. Work
  // that can wait leaves them to the user's own opening.
  std::set<uint32_t> line_cut;
};

struct SyncMemory {
  std::mutex mutex;
  std::map<std::string, AccountLogins> logins;  // by account id
  // Every session slot made for an account (the cache's map may not be read under a lane
  // lock; this may).
  std::map<std::string, std::vector<std::weak_ptr<SessionSlot>>> slots;
  // By account id, folder key and fetch items.
  std::map<std::tuple<std::string, std::string, std::string>, FetchMemory> fetches;
};

// The state's memory, made at the first call.
SyncMemory& sync_memory(AppState& state);

}  // namespace ormel
