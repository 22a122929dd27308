#include "setup/account_changes.h"

#include <memory>
#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "accounts/accounts_file.h"
#include "accounts/passwords.h"
#include "accounts/providers.h"
#include "sync/session_cache.h"
#include "state/app_state.h"
#include "store/account_rows.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

std::string trim_end_white_space(std::string_view text) {
  size_t end = 0;
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = 0;
    size_t len = decode_utf8_at(text, pos, c);
    const bool space = len != 0 && is_white_space(c);
    if (len == 0) len = 1;
    pos += len;
    if (!space) end = pos;
  }
  return std::string(text.substr(0, end));
}

// The account was removed while its new password was being tested, and removal deleted the
// credential before this command wrote it again: take it away, so no password outlives its
// account. Checked after the write, a removal cannot slip in between unnoticed.
CommandError forget_removed_password(AppState& state, const std::string& id) {
  (void)delete_password(state, id);
  {
    std::lock_guard lock(state.passwords_mutex);
    state.passwords.erase(id);
  }
  return CommandError::other(ACCOUNT_GONE_MESSAGE);
}

}  // namespace

std::string normalize_signature(std::string_view signature) {
  std::string out;
  out.reserve(signature.size());
  size_t start = 0;
  while (true) {
    size_t lf = signature.find('\n', start);
    std::string_view line = signature.substr(start, lf == std::string_view::npos
                                                        ? std::string_view::npos
                                                        : lf - start);
    // A "\r" before the "\n" is white space at the end of the line and goes with it.
    out += trim_end_white_space(line);
    if (lf == std::string_view::npos) break;
    out += '\n';
    start = lf + 1;
  }
  const size_t first = out.find_first_not_of('\n');
  if (first == std::string::npos) return {};
  const size_t last = out.find_last_not_of('\n');
  return out.substr(first, last - first + 1);
}

size_t count_characters(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size(); ++count) {
    char32_t c = 0;
    size_t len = decode_utf8_at(text, pos, c);
    pos += len == 0 ? 1 : len;
  }
  return count;
}

Result<Account> update_account(AppState& state, const std::string& id, const std::string& name,
                               const std::string& signature) {
  const std::string trimmed_name = trim_white_space(name);
  if (trimmed_name.empty()) return CommandError::input(NAME_MISSING_MESSAGE);
  const std::string normalized = normalize_signature(signature);
  if (count_characters(normalized) > MAX_SIGNATURE_CHARACTERS)
    return CommandError::input(SIGNATURE_TOO_LONG_MESSAGE);

  Account updated;
  Status saved;
  {
    std::unique_lock lock(state.accounts_mutex);
    Account* account = nullptr;
    for (auto& a : state.accounts)
      if (a.id == id) account = &a;
    if (!account) return CommandError::other(ACCOUNT_GONE_MESSAGE);
    account->name = trimmed_name;
    account->signature = normalized;
    updated = clone_account(*account);
    saved = save_accounts(state);
  }
  if (!saved.ok()) return saved.take_error();
  return updated;
}

Result<Account> change_servers(AppState& state, const std::string& id, const Servers& servers,
                               const std::optional<std::string>& password,
                               const SetupNetwork& net) {
  auto found = find_account(state, id);
  if (!found.ok()) return found.take_error();
  Account candidate = std::move(found).value();
  if (candidate.provider != CUSTOM_PROVIDER) return CommandError::input(MANAGED_SERVERS_MESSAGE);
  auto checked = normalize_servers(servers);
  if (!checked.ok()) return checked.take_error();
  apply_servers(*checked, candidate);

  std::string chosen = password ? trim_white_space(*password) : std::string();
  if (chosen.empty()) {
    auto stored = get_password(state, id);
    if (!stored.ok()) return stored.take_error();
    chosen = std::move(stored).value();
  }
  if (Status tested = test_login(candidate, chosen, net); !tested.ok()) return tested.take_error();

  if (Status stored = store_password(state, id, chosen); !stored.ok()) return stored.take_error();
  cache_password(state, id, chosen);
  candidate = with_provider_info(std::move(candidate));

  // Only what this command decides is written onto the record in the list: a name or a
  // signature saved while the login test ran is kept.
  Account updated = candidate;
  bool still_listed = false;
  Status saved;
  {
    std::unique_lock lock(state.accounts_mutex);
    for (auto& a : state.accounts) {
      if (a.id != id) continue;
      still_listed = true;
      a.imap_host = candidate.imap_host;
      a.imap_port = candidate.imap_port;
      a.smtp_host = candidate.smtp_host;
      a.smtp_port = candidate.smtp_port;
      a.username = candidate.username;
      a.label = candidate.label;
      a.password_help = candidate.password_help;
      a.app_password = candidate.app_password;
      updated = a;
    }
    saved = save_accounts(state);
  }
  if (!still_listed) return forget_removed_password(state, id);
  if (!saved.ok()) return saved.take_error();

  forget_sessions(state, id);
  clear_auth_problem(state, id);
  state.wake.store(true);
  return updated;
}

Status change_password(AppState& state, const std::string& id, const std::string& password,
                       const SetupNetwork& net) {
  auto found = find_account(state, id);
  if (!found.ok()) return found.take_error();
  const Account& account = *found;
  const std::string cleaned = normalize_password(account.provider, password);
  if (cleaned.empty()) return CommandError::input(NEW_PASSWORD_MISSING_MESSAGE);
  // Tested on a connection of its own; the cached sessions are replaced only once it passed.
  if (Status imap = net.imap_login(account, cleaned); !imap.ok())
    return auth_error_with_hint(imap.error(), account);
  if (Status smtp = net.smtp_login(account, cleaned); !smtp.ok()) return smtp;
  if (Status stored = store_password(state, id, cleaned); !stored.ok()) return stored.take_error();
  cache_password(state, id, cleaned);
  if (!find_account(state, id).ok()) return forget_removed_password(state, id);
  forget_sessions(state, id);
  clear_auth_problem(state, id);
  state.wake.store(true);
  return {};
}

Status remove_account(AppState& state, const std::string& id) {
  if (!find_account(state, id)) {
    // Not listed: only a removal on record whose rows could not go yet is finished here.
    std::lock_guard lock(state.db_mutex);
    auto removed = removal_on_record(state.db, id);
    if (!removed) return removed.take_error();
    return *removed ? delete_account_rows(state.db, id) : Status{};
  }

  // The note comes first: whatever happens after it, a start can tell what the removal did.
  {
    std::lock_guard lock(state.db_mutex);
    if (Status s = note_account_removal(state.db, id); !s) return s;
  }
  Status saved;
  {
    // The account leaves the list only with the file that no longer holds it.
    std::unique_lock lock(state.accounts_mutex);
    std::vector<Account> kept;
    for (const Account& a : state.accounts)
      if (a.id != id) kept.push_back(a);
    state.accounts.swap(kept);
    saved = save_accounts(state);
    if (!saved) state.accounts.swap(kept);
  }
  if (!saved) {
    // Still listed, on disk and here; a note that cannot go (the disk is full) is only begun,
    // and a start that finds the account listed drops it.
    std::lock_guard lock(state.db_mutex);
    (void)forget_account_removal(state.db, id);
    return saved;
  }
  // A credential that is not there, or a store that cannot be reached, does not keep the
  // account: its file is saved without it.
  (void)delete_password(state, id);
  Status deleted;
  {
    std::lock_guard lock(state.db_mutex);
    deleted = delete_account_rows(state.db, id);
    // The rows stay for the next start, which finishes the removal from its note.
    if (!deleted) (void)confirm_account_removal(state.db, id);
  }
  {
    std::lock_guard lock(state.passwords_mutex);
    state.passwords.erase(id);
  }
  {
    std::lock_guard lock(state.folder_names_mutex);
    state.folder_names.erase(id);
  }
  forget_sessions(state, id);
  forget_auth_problem(state, id);
  return {};
}

void finish_account_removals(AppState& state, bool list_read) {
  Result<std::vector<AccountRemoval>> notes = std::vector<AccountRemoval>();
  {
    std::lock_guard lock(state.db_mutex);
    notes = account_removals(state.db);
  }
  if (!notes) return;
  for (const AccountRemoval& note : *notes) {
    const bool listed = find_account(state, note.account).ok();
    std::lock_guard lock(state.db_mutex);
    if (note.saved || (list_read && !listed)) {
      (void)delete_account_rows(state.db, note.account);
    } else if (list_read && listed) {
      (void)forget_account_removal(state.db, note.account);
    }
  }
}

Status retry_login(AppState& state, const std::string& id) {
  {
    // Time 0: the pause after a refusal no longer holds, the account stays listed.
    std::lock_guard lock(state.refused_logins_mutex);
    if (auto it = state.refused_logins.find(id); it != state.refused_logins.end()) it->second = 0;
  }
  SessionLease lease = lease_slot(state, id, LANE_INTERACTIVE);
  if (lease.has_session()) {
    // The lane is logged in with the current password, so the refusal is over: outbox mail
    // waiting for a password must be queued again.
    clear_auth_problem(state, id);
  } else if (Status opened = open_session_in_slot(state, id, lease); !opened.ok()) {
    return opened;
  }
  set_online(state, true);
  return {};
}

}  // namespace ormel
