#include "sync/session_cache.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "core/events.h"
#include "net/tls_stream.h"
#include "sync/folders.h"
#include "sync/logins.h"
#include "sync/sync_memory.h"
#include "state/app_state.h"

namespace ormel {
namespace {

// True when what a login just tried is no longer the account's: the password or the IMAP
// server was changed while it ran, or the account was removed. `password` is none when no
// password was stored.
bool login_data_changed(AppState& state, const Account& tried,
                        const std::optional<std::string>& password) {
  auto now = find_account(state, tried.id);
  if (!now.ok()) return true;
  if (now->imap_host != tried.imap_host || now->imap_port != tried.imap_port ||
      now->provider != tried.provider || now->email != tried.email ||
      now->username != tried.username)
    return true;
  std::lock_guard lock(state.passwords_mutex);
  auto it = state.passwords.find(tried.id);
  if (it == state.passwords.end()) return password.has_value();
  return !password || it->second != *password;
}

// A refusal is recorded, then dropped again when the login data changed meanwhile: a change
// clears the record only after its own store, so a refusal of the old data recorded after
// that clear would otherwise stand against the new data for half an hour.
void record_refusal(AppState& state, const Account& tried,
                    const std::optional<std::string>& password) {
  set_auth_problem(state, tried.id);
  if (login_data_changed(state, tried, password)) clear_auth_problem(state, tried.id);
}

// Runs `work` on a thread of its own; the future is ready when it is done. The thread keeps
// nothing of the caller's, so the caller may go away first.
template <class Work>
auto on_own_thread(Work work) -> std::future<decltype(work())> {
  using Value = decltype(work());
  std::promise<Value> promise;
  auto future = promise.get_future();
  std::thread([promise = std::move(promise), work = std::move(work)]() mutable {
    try {
      promise.set_value(work());
    } catch (...) {
      promise.set_exception(std::current_exception());
    }
  }).detach();
  return future;
}

// The early connection of the account, when there is one for its current server and it is
// fresh; else none. Whatever there was is taken out (a future let go of does not wait: the
// connection closes when its thread is done).
std::optional<std::future<Result<ImapConnection>>> claim_early_connection(AppState& state,
                                                                          const Account& account) {
  if (!state.early_start) return std::nullopt;
  std::lock_guard lock(state.early_start->mutex);
  auto it = state.early_start->accounts.find(account.id);
  if (it == state.early_start->accounts.end() || !it->second.connection) return std::nullopt;
  auto future = std::move(it->second.connection);
  it->second.connection.reset();
  if (it->second.host != account.imap_host || it->second.port != account.imap_port ||
      std::chrono::steady_clock::now() - it->second.started > EARLY_CONNECTION_MAX_AGE)
    return std::nullopt;
  return future;
}

// The password read at start, put into the cache when it was found there (a password cached
// meanwhile is newer and stays).
void take_early_password(AppState& state, const std::string& account) {
  if (!state.early_start) return;
  std::optional<std::future<CredentialStore::ReadResult>> future;
  {
    std::lock_guard lock(state.early_start->mutex);
    auto it = state.early_start->accounts.find(account);
    if (it == state.early_start->accounts.end() || !it->second.password) return;
    future = std::move(it->second.password);
    it->second.password.reset();
  }
  try {
    CredentialStore::ReadResult read = future->get();
    if (read.outcome != CredentialStore::Outcome::Ok) return;  // get_password asks again
    std::lock_guard lock(state.passwords_mutex);
    state.passwords.try_emplace(account, std::move(read.secret));
  } catch (...) {
  }
}

// Closes the account's cached sessions that no thread uses or waits for now (the caller's own
// slot is held, so it stays): a server that counts too many connections gets room.
void close_idle_sessions(AppState& state, const std::string& account) {
  std::vector<std::shared_ptr<SessionSlot>> slots;
  {
    SyncMemory& memory = sync_memory(state);
    std::lock_guard lock(memory.mutex);
    auto& made = memory.slots[account];
    std::erase_if(made, [](const std::weak_ptr<SessionSlot>& s) { return s.expired(); });
    for (const auto& weak : made)
      if (auto slot = weak.lock()) slots.push_back(std::move(slot));
  }
  for (const auto& slot : slots) {
    if (!slot->lane.try_lock()) continue;
    slot->session.reset();
    slot->lane.unlock();
  }
}

}  // namespace

std::shared_ptr<EarlyStart> begin_early_start(const std::vector<Account>& accounts,
                                              std::shared_ptr<CredentialStore> credentials) {
  auto early = std::make_shared<EarlyStart>();
  // The TLS context (the trusted roots, OpenSSL's set-up) is built while the TCP connections
  // are made, not after them.
  if (!accounts.empty()) std::thread([] { prepare_tls_context(); }).detach();
  for (const Account& a : accounts) {
    EarlyStart::Pending& e = early->accounts[a.id];
    e.host = a.imap_host;
    e.port = a.imap_port;
    e.started = std::chrono::steady_clock::now();
    e.connection = on_own_thread([host = a.imap_host, port = a.imap_port] {
      return connect_imap(host, port);
    });
    if (credentials) {
      e.password = on_own_thread([credentials, id = a.id] {
        return credentials->read(APP_IDENTIFIER, id);
      });
    }
  }
  return early;
}

void LaneLock::lock() {
  std::unique_lock lock(mutex_);
  const uint64_t ticket = next_++;
  turn_.wait(lock, [&] { return serving_ == ticket; });
}

bool LaneLock::try_lock() {
  std::lock_guard lock(mutex_);
  if (serving_ != next_) return false;
  ++next_;
  return true;
}

void LaneLock::unlock() {
  {
    std::lock_guard lock(mutex_);
    ++serving_;
  }
  turn_.notify_all();
}

uint64_t LaneLock::waiting() const {
  std::lock_guard lock(mutex_);
  return next_ - serving_ - (next_ > serving_ ? 1 : 0);
}

SessionLease::SessionLease(std::shared_ptr<SessionSlot> slot)
    : slot_(std::move(slot)), lock_(slot_->lane) {}

SessionLease lease_slot(AppState& state, const std::string& account, uint8_t lane) {
  std::shared_ptr<SessionSlot> slot;
  bool made = false;
  {
    std::lock_guard lock(state.sessions.map_mutex);
    auto& entry = state.sessions.slots[SessionKey{account, lane}];
    if (!entry) {
      entry = std::make_shared<SessionSlot>();
      entry->lane_number = lane;
      made = true;
    }
    slot = entry;
  }
  if (made) {
    SyncMemory& memory = sync_memory(state);
    std::lock_guard lock(memory.mutex);
    auto& made_slots = memory.slots[account];
    std::erase_if(made_slots, [](const std::weak_ptr<SessionSlot>& s) { return s.expired(); });
    made_slots.push_back(slot);
  }
  return SessionLease(std::move(slot));
}

Result<SessionLease> acquire_session(AppState& state, const std::string& account, uint8_t lane,
                                     const char* select_with_discovery,
                                     std::optional<LoginShare> share) {
  SessionLease lease = lease_slot(state, account, lane);
  if (!lease.has_session()) {
    if (auto opened = open_session_in_slot(state, account, lease, select_with_discovery, share);
        !opened.ok()) {
      return opened.take_error();
    }
  }
  return Result<SessionLease>(std::move(lease));
}

Status open_session_in_slot(AppState& state, const std::string& account, SessionLease& lease,
                            const char* select_with_discovery, std::optional<LoginShare> share) {
  if (has_recent_auth_problem(state, account)) return CommandError::auth(RECENT_REFUSAL_MESSAGE);

  auto found = find_account(state, account);
  if (!found.ok()) return found.take_error();
  const LoginShare whose = share.value_or(share_of_lane(lease.slot().lane_number));
  // A server that asked to wait gets its later try with the next round; the user's own work
  // asks it anyway.
  if (whose != LoginShare::User && server_lately_busy(state, account))
    return CommandError::busy(SERVER_BUSY_MESSAGE);
  // The room is taken now, so that other threads asking meanwhile see it gone; it is given
  // back when no LOGIN goes out after all.
  const std::optional<int64_t> room = take_login(state, account, whose, LoginUse::Session);
  if (!room) return CommandError::busy(LOGINS_PAUSED_MESSAGE);
  // Claimed at once, so that it is let go of on every way out below.
  auto early = claim_early_connection(state, *found);

  take_early_password(state, account);
  auto password = get_password(state, account);
  if (!password.ok()) {
    login_not_sent(state, account, *room);
    if (password.error().kind == ErrorKind::Auth) record_refusal(state, *found, std::nullopt);
    return password.take_error();
  }

  std::optional<Result<ImapConnection>> connection;
  if (early) {
    try {
      connection.emplace(early->get());
    } catch (...) {
      // The early attempt itself broke down: connect here instead.
    }
  }
  if (!connection) connection.emplace(connect_imap(found->imap_host, found->imap_port));
  if (!connection->ok()) {
    // Nothing reached the server's login: no login to count.
    login_not_sent(state, account, *room);
    if (connection->error().kind == ErrorKind::Offline) set_online(state, false);
    return connection->take_error();
  }
  login_sent(state, account, *room);
  auto opened = login_imap(std::move(**connection), imap_login_name(*found), *password);
  if (!opened.ok()) {
    if (opened.error().kind == ErrorKind::Auth) record_refusal(state, *found, *password);
    if (opened.error().kind == ErrorKind::Offline) set_online(state, false);
    // The server is there and refused for now: work that can wait leaves it alone until the
    // next round, and it gets room from the account's idle sessions.
    if (asks_to_wait(opened.error())) {
      note_server_busy(state, account);
      close_idle_sessions(state, account);
    }
    return opened.take_error();
  }
  lease.slot().session.emplace(std::move(opened).value());

  clear_auth_problem(state, account);

  bool discovered;
  {
    std::lock_guard lock(state.folder_names_mutex);
    discovered = state.folder_names.contains(account);
  }
  if (!discovered) {
    auto mapping = select_with_discovery
                       ? discover_folders_selecting(lease.session(), select_with_discovery)
                       : discover_folders(lease.session());
    if (!mapping.ok()) {
      lease.drop_session();
      return mapping.take_error();
    }
    store_folder_mapping(state, account, std::move(mapping).value());
  }
  return {};
}

void set_online(AppState& state, bool online) {
  bool previous = state.online.exchange(online);
  if (previous == online) return;
  if (state.events) emit_net(*state.events, online);
  if (online) state.wake.store(true);
}

void forget_sessions(AppState& state, const std::string& account) {
  // Closing a connection may write to the socket, so the slots leave the map under its lock
  // but are let go after it.
  std::vector<std::shared_ptr<SessionSlot>> removed;
  {
    std::lock_guard lock(state.sessions.map_mutex);
    auto& slots = state.sessions.slots;
    for (auto it = slots.begin(); it != slots.end();) {
      if (it->first.account == account) {
        removed.push_back(std::move(it->second));
        it = slots.erase(it);
      } else {
        ++it;
      }
    }
  }
}

void emit_mail_changed(AppState& state, const std::string& account, const std::string& folder) {
  if (state.events) emit_mail_changed(*state.events, account, folder);
}

}  // namespace ormel
