#include "sync/session_cache.h"

#include <mutex>
#include <optional>
#include <shared_mutex>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "core/events.h"
#include "sync/folders.h"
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

}  // namespace

SessionLease::SessionLease(std::shared_ptr<SessionSlot> slot)
    : slot_(std::move(slot)), lock_(slot_->lane) {}

SessionLease lease_slot(AppState& state, const std::string& account, uint8_t lane) {
  std::shared_ptr<SessionSlot> slot;
  {
    std::lock_guard lock(state.sessions.map_mutex);
    auto& entry = state.sessions.slots[SessionKey{account, lane}];
    if (!entry) entry = std::make_shared<SessionSlot>();
    slot = entry;
  }
  return SessionLease(std::move(slot));
}

Result<SessionLease> acquire_session(AppState& state, const std::string& account, uint8_t lane) {
  SessionLease lease = lease_slot(state, account, lane);
  if (!lease.has_session()) {
    if (auto opened = open_session_in_slot(state, account, lease); !opened.ok()) {
      return opened.take_error();
    }
  }
  return Result<SessionLease>(std::move(lease));
}

Status open_session_in_slot(AppState& state, const std::string& account, SessionLease& lease) {
  if (has_recent_auth_problem(state, account)) return CommandError::auth(RECENT_REFUSAL_MESSAGE);

  auto found = find_account(state, account);
  if (!found.ok()) return found.take_error();

  auto password = get_password(state, account);
  if (!password.ok()) {
    if (password.error().kind == ErrorKind::Auth) record_refusal(state, *found, std::nullopt);
    return password.take_error();
  }

  auto opened = open_imap_session(*found, *password);
  if (!opened.ok()) {
    if (opened.error().kind == ErrorKind::Auth) record_refusal(state, *found, *password);
    if (opened.error().kind == ErrorKind::Offline) set_online(state, false);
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
    auto mapping = discover_folders(lease.session());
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
