#include "accounts/passwords.h"

#include <mutex>

#include "core/credential_store.h"
#include "core/events.h"
#include "state/app_state.h"
#include "store/outbox.h"
#include "accounts/texts.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

CommandError store_unavailable(const std::string& detail) {
  return CommandError::other(fill_text(PASSWORD_STORE_BROKEN_MESSAGE, {detail}));
}

// Two changes on two threads each announce the list they read afterwards; without the lock a
// list read before the other change could be sent after the other's, and the window would
// keep showing a refusal that is gone (or miss one that is there).
void emit_auth_changed_now(AppState& state) {
  if (!state.events) return;
  // Held while the list is read and sent (one for the process, as its state is).
  static std::mutex announcing;
  std::lock_guard lock(announcing);
  emit_auth_changed(*state.events, auth_problem_accounts(state));
}

}  // namespace

Status store_password(AppState& state, const std::string& account_id,
                      const std::string& password) {
  auto r = state.credentials->store(APP_IDENTIFIER, account_id, password);
  switch (r.outcome) {
    case CredentialStore::Outcome::Ok: return {};
    case CredentialStore::Outcome::Unavailable: return store_unavailable(r.detail);
    default: return CommandError::other(fill_text(PASSWORD_NOT_SAVED_MESSAGE, {r.detail}));
  }
}

Status delete_password(AppState& state, const std::string& account_id) {
  auto r = state.credentials->remove(APP_IDENTIFIER, account_id);
  if (r.outcome == CredentialStore::Outcome::Unavailable) return store_unavailable(r.detail);
  return {};
}

Result<std::string> get_password(AppState& state, const std::string& account_id) {
  {
    std::lock_guard lock(state.passwords_mutex);
    auto it = state.passwords.find(account_id);
    if (it != state.passwords.end()) return it->second;
  }
  auto r = state.credentials->read(APP_IDENTIFIER, account_id);
  if (r.outcome == CredentialStore::Outcome::Unavailable) return store_unavailable(r.detail);
  if (r.outcome != CredentialStore::Outcome::Ok)
    return CommandError::auth(PASSWORD_MISSING_MESSAGE);
  // A password stored and cached while this read was under way is newer than what the read
  // found: it stays, and is the answer.
  std::lock_guard lock(state.passwords_mutex);
  return state.passwords.try_emplace(account_id, std::move(r.secret)).first->second;
}

void cache_password(AppState& state, const std::string& account_id, const std::string& password) {
  std::lock_guard lock(state.passwords_mutex);
  state.passwords[account_id] = password;
}

bool has_recent_auth_problem(AppState& state, const std::string& account_id) {
  std::lock_guard lock(state.refused_logins_mutex);
  auto it = state.refused_logins.find(account_id);
  if (it == state.refused_logins.end()) return false;
  // Two's-complement difference: a refusal stamped after now (clock set back) is negative.
  auto age = static_cast<int64_t>(static_cast<uint64_t>(state.now()) - it->second);
  return age < AUTH_PAUSE_SECONDS;
}

void set_auth_problem(AppState& state, const std::string& account_id) {
  {
    std::lock_guard lock(state.refused_logins_mutex);
    auto now = static_cast<uint64_t>(state.now());
    auto [it, inserted] = state.refused_logins.try_emplace(account_id, now);
    if (!inserted) {
      it->second = now;
      return;
    }
  }
  emit_auth_changed_now(state);
}

bool clear_auth_problem(AppState& state, const std::string& account_id) {
  {
    std::lock_guard lock(state.refused_logins_mutex);
    if (state.refused_logins.erase(account_id) == 0) return false;
  }
  {
    std::lock_guard lock(state.db_mutex);
    // The rows stay waiting if this fails; the next successful login tries again.
    (void)requeue_password_waits(state.db, account_id);
  }
  emit_auth_changed_now(state);
  if (state.events) emit_outbox_changed(*state.events);
  state.wake.store(true);
  return true;
}

void forget_auth_problem(AppState& state, const std::string& account_id) {
  {
    std::lock_guard lock(state.refused_logins_mutex);
    if (state.refused_logins.erase(account_id) == 0) return;
  }
  emit_auth_changed_now(state);
}

std::vector<std::string> auth_problem_accounts(AppState& state) {
  std::lock_guard lock(state.refused_logins_mutex);
  std::vector<std::string> ids;
  ids.reserve(state.refused_logins.size());
  for (const auto& [id, when] : state.refused_logins) ids.push_back(id);
  return ids;
}

Json auth_problems(AppState& state) {
  Json list = Json::array();
  for (auto& id : auth_problem_accounts(state)) list.push_back(std::move(id));
  return list;
}

}  // namespace ormel
