#include "sync/logins.h"

#include <algorithm>
#include <iterator>
#include <mutex>
#include <vector>

#include "sync/sync_memory.h"
#include "state/app_state.h"
#include "store/logins.h"

namespace ormel {
namespace {

// The account's entry, with the store's times read in the first time; `lock` holds the
// memory's mutex on entry and on return (not while the store is read).
AccountLogins& entry_of(AppState& state, std::unique_lock<std::mutex>& lock,
                        const std::string& account, int64_t now) {
  SyncMemory& memory = *state.sync;
  if (memory.logins[account].loaded) return memory.logins[account];
  lock.unlock();
  std::vector<int64_t> stored;
  {
    std::lock_guard db(state.db_mutex);
    // A store that cannot be read counts from now on.
    if (auto times = imap_logins_since(state.db, account, now - LOGIN_WINDOW_SECONDS))
      stored = std::move(*times);
  }
  lock.lock();
  // std::map keeps its entries in place; another thread may have read them in meanwhile.
  AccountLogins& entry = memory.logins[account];
  if (!entry.loaded) {
    entry.times.assign(stored.begin(), stored.end());
    entry.loaded = true;
  }
  return entry;
}

// The logins within the window up to `now`. A time after `now` (the clock was put back) counts
// as now, so that no login is held longer than the window.
size_t count_recent(AccountLogins& entry, int64_t now) {
  for (int64_t& t : entry.times) t = std::min(t, now);
  while (!entry.times.empty() && entry.times.front() <= now - LOGIN_WINDOW_SECONDS)
    entry.times.pop_front();
  return entry.times.size();
}

// Of the account's logins in the window (oldest first), those in the last PACE_SECONDS.
size_t count_this_minute(const AccountLogins& entry, int64_t now) {
  size_t n = 0;
  for (auto it = entry.times.rbegin(); it != entry.times.rend() && *it > now - PACE_SECONDS; ++it)
    ++n;
  return n;
}

size_t window_limit(LoginShare share, LoginUse use) {
  switch (share) {
    case LoginShare::User: return MAX_LOGINS_PER_WINDOW;
    case LoginShare::Write: return MAX_WRITE_LOGINS;
    case LoginShare::Sync: break;
  }
  switch (use) {
    case LoginUse::Session: return MAX_BACKGROUND_LOGINS;
    case LoginUse::GoOn: return MAX_LOGINS_TO_GO_ON;
    case LoginUse::Probe: return MAX_LOGINS_TO_PROBE;
  }
  return MAX_LOGINS_TO_PROBE;
}

size_t minute_limit(LoginShare share) {
  switch (share) {
    case LoginShare::User: return MAX_LOGINS_PER_MINUTE;
    case LoginShare::Write: return MAX_WRITE_LOGINS_PER_MINUTE;
    case LoginShare::Sync: return MAX_SYNC_LOGINS_PER_MINUTE;
  }
  return MAX_SYNC_LOGINS_PER_MINUTE;
}

}  // namespace

SyncMemory& sync_memory(AppState& state) {
  std::call_once(state.sync_once, [&] { state.sync = std::make_shared<SyncMemory>(); });
  return *state.sync;
}

bool may_log_in(AppState& state, const std::string& account, LoginShare share, LoginUse use) {
  const int64_t now = state.now();
  std::unique_lock lock(sync_memory(state).mutex);
  AccountLogins& entry = entry_of(state, lock, account, now);
  return count_recent(entry, now) < window_limit(share, use) &&
         count_this_minute(entry, now) < minute_limit(share);
}

std::optional<int64_t> take_login(AppState& state, const std::string& account, LoginShare share,
                                  LoginUse use) {
  const int64_t now = state.now();
  std::unique_lock lock(sync_memory(state).mutex);
  AccountLogins& entry = entry_of(state, lock, account, now);
  if (count_recent(entry, now) >= window_limit(share, use) ||
      count_this_minute(entry, now) >= minute_limit(share))
    return std::nullopt;
  entry.times.push_back(now);
  return now;
}

void login_sent(AppState& state, const std::string& account, int64_t at) {
  // A login that cannot be written is still counted for the rest of this run.
  std::lock_guard db(state.db_mutex);
  (void)record_imap_login(state.db, account, at, state.now() - LOGIN_WINDOW_SECONDS);
}

void login_not_sent(AppState& state, const std::string& account, int64_t at) {
  std::lock_guard lock(sync_memory(state).mutex);
  auto& times = sync_memory(state).logins[account].times;
  // The newest of that time: times are kept in order, and one put back (count_recent) is
  // only ever lowered.
  for (auto it = times.rbegin(); it != times.rend(); ++it) {
    if (*it == at) {
      times.erase(std::next(it).base());
      return;
    }
  }
}

void note_login(AppState& state, const std::string& account) {
  const int64_t now = state.now();
  {
    std::unique_lock lock(sync_memory(state).mutex);
    AccountLogins& entry = entry_of(state, lock, account, now);
    (void)count_recent(entry, now);
    entry.times.push_back(now);
  }
  // A login that cannot be written is still counted for the rest of this run.
  std::lock_guard db(state.db_mutex);
  (void)record_imap_login(state.db, account, now, now - LOGIN_WINDOW_SECONDS);
}

size_t recent_logins(AppState& state, const std::string& account) {
  const int64_t now = state.now();
  std::unique_lock lock(sync_memory(state).mutex);
  return count_recent(entry_of(state, lock, account, now), now);
}

size_t logins_this_minute(AppState& state, const std::string& account) {
  const int64_t now = state.now();
  std::unique_lock lock(sync_memory(state).mutex);
  AccountLogins& entry = entry_of(state, lock, account, now);
  (void)count_recent(entry, now);
  return count_this_minute(entry, now);
}

void note_server_busy(AppState& state, const std::string& account) {
  std::lock_guard lock(sync_memory(state).mutex);
  sync_memory(state).logins[account].busy = true;
}

bool server_lately_busy(AppState& state, const std::string& account) {
  std::lock_guard lock(sync_memory(state).mutex);
  auto it = sync_memory(state).logins.find(account);
  return it != sync_memory(state).logins.end() && it->second.busy;
}

void end_busy_waits(AppState& state) {
  std::lock_guard lock(sync_memory(state).mutex);
  for (auto& [account, entry] : sync_memory(state).logins) entry.busy = false;
}

}  // namespace ormel
