#pragma once
// The cache of open IMAP sessions, at most one per account and lane, and the one way every
// part of the program gets a session to talk to a server. Also the online state ("net").
//
// Locks: the map mutex is held only to look up, create or remove entries, never across a lane
// lock or any I/O. A slot's mutex (the lane lock) is held for a whole exchange with the server;
// inside it the database mutex, the accounts read lock and the per-account map mutexes may be
// taken one at a time, briefly. Lanes of one account run in parallel on their own connections.
//
// Every exchange on a cached session goes through with_session:
//
//   Result<bool> changed = with_session(state, account, LANE_SYNC,
//       [&](ImapSession& session) -> Result<bool> { ... });
//
// The work must return a Result; its "offline" failures make with_session reconnect once.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "core/credential_store.h"
#include "core/error.h"
#include "state/app_state.h"
#include "sync/logins.h"
#include "sync/session.h"
#include "sync/texts.h"

namespace ormel {

inline constexpr uint8_t LANE_INTERACTIVE = 0;  // commands the user waits for
inline constexpr uint8_t LANE_SYNC = 1;         // synchronisation, refresh, older mail
inline constexpr uint8_t LANE_WRITE = 2;        // background writes: queue, seen flag
// The steps after a delivery (copy in Sent, draft removal, answered flag): on a lane of their
// own, so a slow copy or an unreachable server never holds up queued moves and deletions.
inline constexpr uint8_t LANE_OUTBOX = 3;

// Whose work a lane's login is for when the caller does not say (sync/logins.h): the
// interactive lane's is the user's, the sync lane's the sync's, the others' background writes.
// The user's own work on another lane ("Hämta nya" and "Visa äldre mejl" on the sync lane)
// says so.
inline LoginShare share_of_lane(uint8_t lane) {
  return lane == LANE_INTERACTIVE ? LoginShare::User
         : lane == LANE_SYNC      ? LoginShare::Sync
                                  : LoginShare::Write;
}

// Shared between the map (AppState::sessions) and every thread using it, so removing the
// entry never closes a connection under a thread's feet: the session goes when the last holder
// lets go.
// The lane lock: taken in the order it was asked for. The sync loop lets go of its lane
// between its steps and asks again at once; a command that waits meanwhile (the page's
// refresh at start, a search) goes first instead of waiting for the loop's whole visit.
class LaneLock {
 public:
  void lock();
  // Takes the lock only when nobody holds it or waits for it.
  bool try_lock();
  void unlock();
  // Threads waiting for the lock now.
  uint64_t waiting() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable turn_;
  uint64_t next_ = 0;     // the ticket the next caller of lock() draws
  uint64_t serving_ = 0;  // the ticket that holds or may take the lock
};

struct SessionSlot {
  uint8_t lane_number = LANE_SYNC;     // set as it is made, never changed
  LaneLock lane;                       // held across a whole exchange with the server
  std::optional<ImapSession> session;  // empty until a connection is opened into it
};

// A slot with its lane lock held. Letting it go releases the lock, then the reference.
class SessionLease {
 public:
  explicit SessionLease(std::shared_ptr<SessionSlot> slot);
  SessionLease(SessionLease&&) noexcept = default;
  SessionLease& operator=(SessionLease&&) = delete;  // would drop the slot before its lock

  bool has_session() const { return slot_->session.has_value(); }
  // The session in the slot; only while has_session().
  ImapSession& session() { return *slot_->session; }
  // Empties the slot; the connection closes at once, without LOGOUT.
  void drop_session() { slot_->session.reset(); }
  SessionSlot& slot() { return *slot_; }

 private:
  std::shared_ptr<SessionSlot> slot_;  // declared first: outlives the lock
  std::unique_lock<LaneLock> lock_;
};

// Work begun at start-up, before anyone asks for it: each account's connection up to the TLS
// handshake and its password from the credential store, so that the first session of an
// account waits for neither in turn, and both overlap with opening the database. The first
// session of the account takes them (a connection only when the server is still the same
// and it is less than EARLY_CONNECTION_MAX_AGE old); nobody else does.
struct EarlyStart {
  struct Pending {
    std::string host;
    uint16_t port = 0;
    std::chrono::steady_clock::time_point started;
    std::optional<std::future<Result<ImapConnection>>> connection;
    std::optional<std::future<CredentialStore::ReadResult>> password;
  };
  std::mutex mutex;  // only to take a future out, never while waiting for one
  std::map<std::string, Pending> accounts;  // by account id
};
inline constexpr std::chrono::seconds EARLY_CONNECTION_MAX_AGE{20};

std::shared_ptr<EarlyStart> begin_early_start(const std::vector<Account>& accounts,
                                              std::shared_ptr<CredentialStore> credentials);

// The slot of (account, lane), made when missing, with its lane lock held; the slot may be
// empty. The map mutex is held only for the lookup, never while waiting for the lane lock.
SessionLease lease_slot(AppState& state, const std::string& account, uint8_t lane);

// The slot of (account, lane) with its lane lock held and a session in it. A cached session
// is used as it is. An empty slot is filled by open_session_in_slot, whose errors (and
// their bookkeeping) are returned; on any error the lane lock is released.
Result<SessionLease> acquire_session(AppState& state, const std::string& account, uint8_t lane,
                                     const char* select_with_discovery = nullptr,
                                     std::optional<LoginShare> share = std::nullopt);

// Connects into the held, empty slot:
//  - a login refused less than 30 minutes ago → "auth", RECENT_REFUSAL_MESSAGE, no contact;
//  - the account gone → find_account's error;
//  - no password → its "auth" error and set_auth_problem; a failing store → its error;
//  - for work that is not the user's own (`share`, by default the lane's): a server that
//    refused a login since the sync loop's round began → "busy", SERVER_BUSY_MESSAGE, no
//    contact;
//  - the account's logins lately leave no room for a session of `share` (sync/logins.h) →
//    "busy", LOGINS_PAUSED_MESSAGE, no contact; else the login is counted as it goes out;
//  - a refused login → set_auth_problem; an unreachable server → set_online(false); a
//    server that answers the login with anything else ("busy": it asks to wait, or refuses
//    for a reason of its own) → noted as busy, and the account's sessions that nobody uses
//    now are closed, to leave the server room (the online state untouched);
//  - then clear_auth_problem, and, when the account's folders were not discovered since
//    start, discover_folders + store_folder_mapping; a failed discovery empties the slot
//    again and returns its error (online untouched). With `select_with_discovery` (the
//    mailbox the caller selects first) the discovery's LIST goes out together with a SELECT
//    of it (discover_folders_selecting).
Status open_session_in_slot(AppState& state, const std::string& account, SessionLease& lease,
                            const char* select_with_discovery = nullptr,
                            std::optional<LoginShare> share = std::nullopt);

// Atomically swaps AppState::online; only on a change emits "net" with the new value and,
// when it became true, sets `wake` so the sync loop starts its next round at once.
void set_online(AppState& state, bool online);

// Removes every slot of the account (all lanes). A thread using one of them finishes its
// exchange; the session closes when it lets go. The next use connects with current settings.
void forget_sessions(AppState& state, const std::string& account);

// "mail-changed" with {"account": account, "folder": folder}.
void emit_mail_changed(AppState& state, const std::string& account, const std::string& folder);

// Runs `work` (ImapSession& -> Result<T>) on the account's session of `lane`, holding the
// lane lock throughout:
//  - acquire_session's error is returned as it is (no retry of a failed connect);
//  - success → set_online(true);
//  - a first "offline" failure (the cached connection was closed or broke) drops the session,
//    connects anew under the same lane lock and runs `work` once more;
//  - a second "offline" failure drops the session and calls set_online(false);
//  - any other failure is returned and the session stays for the next user.
//  - `select_first`: the mailbox `work` selects first; a session opened with discovery selects
//    it together with the LIST.
//  - `work` may also take (ImapSession&, const Reconnect&): it then gets a way to go on, on a
//    new connection, after the server dropped one (see fetch_in_chunks), and the account's
//    room for logins (the user's share on the interactive lane). A failed reconnect leaves
//    the slot empty, and the work must end with its error.
//  - `share`: whose work it is, when not the lane's (share_of_lane): the user's own work on
//    the sync lane logs in as the user's.

template <class Work>
using SessionWorkResult = typename std::conditional_t<
    std::is_invocable_v<Work&, ImapSession&, const Reconnect&>,
    std::invoke_result<Work&, ImapSession&, const Reconnect&>,
    std::invoke_result<Work&, ImapSession&>>::type;

template <class Work>
auto with_session(AppState& state, const std::string& account, uint8_t lane, Work&& work,
                  const char* select_first = nullptr,
                  std::optional<LoginShare> share = std::nullopt) -> SessionWorkResult<Work> {
  const LoginShare whose = share.value_or(share_of_lane(lane));
  auto lease = acquire_session(state, account, lane, select_first, whose);
  if (!lease.ok()) return lease.take_error();
  // A new connection under the lane lock still held; the slot keeps its ImapSession object.
  const Reconnect reconnect(
      [&]() -> Status {
        lease->drop_session();
        return open_session_in_slot(state, account, *lease, nullptr, whose);
      },
      [&](LoginUse use) { return may_log_in(state, account, whose, use); });
  for (int attempt = 1;; ++attempt) {
    auto result = [&]() -> SessionWorkResult<Work> {
      if constexpr (std::is_invocable_v<Work&, ImapSession&, const Reconnect&>)
        return work(lease->session(), reconnect);
      else
        return work(lease->session());
    }();
    if (result.ok()) {
      set_online(state, true);
      return result;
    }
    if (result.error().kind != ErrorKind::Offline) return result;
    lease->drop_session();
    if (attempt == 2) {
      set_online(state, false);
      return result;
    }
    if (auto reopened = open_session_in_slot(state, account, *lease, select_first, whose);
        !reopened.ok()) {
      return reopened.take_error();
    }
  }
}

}  // namespace ormel
