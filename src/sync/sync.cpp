#include "sync/sync.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/messages.h"
#include "store/queries.h"

namespace ormel {
namespace {

struct ServerFlags {
  bool seen = false;
  bool answered = false;
};

// Step UIDVALIDITY: a folder whose stored value differs from the server's (or that has none)
// starts afresh. Runs under the database lock.
Result<bool> check_uid_validity(AppState& state, const std::string& account,
                                const std::string& folder, uint32_t validity) {
  if (stored_uid_validity(state.db, account, folder) == validity) return false;
  if (auto s = delete_folder_messages(state.db, account, folder); !s) return s.take_error();
  if (auto s = store_uid_validity(state.db, account, folder, validity); !s) return s.take_error();
  return true;
}

// Step comparison, under one hold of the database lock: flag updates, deletions above the
// window floor; returns the window's UIDs that have no row yet.
Result<std::vector<uint32_t>> compare_window(AppState& state, const std::string& account,
                                             const std::string& folder,
                                             const std::unordered_map<uint32_t, ServerFlags>& server,
                                             bool& changed) {
  std::vector<uint32_t> missing;
  auto local = load_flag_rows(state.db, account, folder);
  if (!local) return local.take_error();
  for (const auto& [uid, flags] : server) {
    auto it = local->find(uid);
    if (it == local->end()) {
      missing.push_back(uid);
      continue;
    }
    const LocalFlags& have = it->second;
    if (have.seen == flags.seen && have.answered == flags.answered && !have.transient) continue;
    if (auto s = set_message_flags(state.db, account, folder, uid, flags.seen, flags.answered); !s)
      return s.take_error();
    changed = true;
  }
  if (server.empty()) return missing;

  uint32_t floor = UINT32_MAX;
  for (const auto& entry : server) floor = std::min(floor, entry.first);
  auto stored = message_uids_from(state.db, account, folder, floor);
  if (!stored) return stored.take_error();
  std::vector<uint32_t> gone;
  for (int64_t uid : *stored) {
    if (uid < 0 || uid > UINT32_MAX || !server.count(static_cast<uint32_t>(uid)))
      gone.push_back(static_cast<uint32_t>(uid));
  }
  for (uint32_t uid : gone) {
    auto removed = delete_message(state.db, account, folder, uid);
    if (!removed) return removed.take_error();
    if (*removed) changed = true;
  }
  return missing;
}

}  // namespace

Result<MailboxStatus> select_folder(ImapSession& session, const std::string& name) {
  std::optional<MailboxStatus> fresh = std::exchange(session.fresh_status, std::nullopt);
  if (fresh && session.selected && *session.selected == name) return std::move(*fresh);
  session.selected.reset();
  auto status = session.client.select(name);
  if (!status) return map_imap_error(status.error());
  session.selected = name;
  return std::move(*status);
}

Status ensure_selected(ImapSession& session, const std::string& name) {
  if (session.selected && *session.selected == name) {
    session.fresh_status.reset();  // what comes next may change the mailbox
    return {};
  }
  auto status = select_folder(session, name);
  if (!status) return status.take_error();
  return {};
}

uint32_t window_start(uint32_t exists) {
  return exists > SYNC_WINDOW - 1 ? exists - (SYNC_WINDOW - 1) : 1;
}

Result<bool> sync_mailbox(AppState& state, ImapSession& session, const std::string& account,
                          const std::string& folder, const std::string& mailbox,
                          const Reconnect* reconnect) {
  auto status = select_folder(session, mailbox);
  if (!status) return status.take_error();
  return sync_selected(state, session, account, folder, *status, reconnect);
}

Result<bool> sync_selected(AppState& state, ImapSession& session, const std::string& account,
                           const std::string& folder, const MailboxStatus& status,
                           const Reconnect* reconnect) {
  bool changed = false;
  const uint32_t exists = status.exists;
  const uint32_t validity = status.uid_validity.value_or(0);

  {
    std::lock_guard lock(state.db_mutex);
    auto reset = check_uid_validity(state, account, folder, validity);
    if (!reset) return reset.take_error();
    changed = *reset;
    // Notes of unreadable messages belong to the UIDs of the old validity.
    if (changed) (void)forget_unreadable(state.db, account, folder);
  }
  if (changed) forget_fetch_memory(state, account, folder);

  if (exists == 0) {
    std::lock_guard lock(state.db_mutex);
    auto removed = delete_folder_messages(state.db, account, folder);
    if (!removed) return removed.take_error();
    if (*removed) changed = true;
    return changed;
  }

  const SequenceSet window = SequenceSet::range(window_start(exists), exists);
  auto fetched = session.client.fetch(window, "(UID FLAGS)");
  if (!fetched) return map_imap_error(fetched.error());
  std::unordered_map<uint32_t, ServerFlags> server;
  server.reserve(fetched->size());
  for (const FetchItem& item : *fetched) {
    // Only answers for the window's sequence numbers count: an unsolicited FETCH for another
    // message must not lower the window floor (which would delete stored mail below it).
    if (!item.uid || !window.contains(item.seq)) continue;
    server[*item.uid] = {item.has_flag("\\Seen"), item.has_flag("\\Answered")};
  }

  std::vector<uint32_t> missing;
  {
    std::lock_guard lock(state.db_mutex);
    auto m = compare_window(state, account, folder, server, changed);
    if (!m) return m.take_error();
    missing = std::move(*m);
  }

  // Messages below the window whose answers were cut off (by "Visa äldre mejl" or a search)
  // are asked again here too, as the account's logins allow: no other pass comes to them.
  {
    std::unordered_set<uint32_t> in_window(missing.begin(), missing.end());
    for (uint32_t uid : messages_under_suspicion(state, account, folder, HEADER_FETCH_ITEMS))
      if (!server.count(uid) && !in_window.count(uid)) missing.push_back(uid);
  }
  if (!missing.empty()) {
    const std::unordered_set<uint32_t> left_out = messages_left_out(state, account, folder);
    std::erase_if(missing, [&](uint32_t uid) { return left_out.contains(uid); });
  }
  std::sort(missing.begin(), missing.end(), std::greater<>());
  // A fetch cut short leaves the rest of the window to the next pass, which finds it missing.
  auto headers = fetch_headers(state, session, account, folder, missing, false, reconnect);
  if (!headers) return headers.take_error();
  if (headers->stored > 0) changed = true;
  return changed;
}

Status sync_folders(AppState& state, const std::string& account,
                    const std::vector<std::string>& folders, const FolderChanged& changed) {
  return with_session(state, account, LANE_SYNC,
                      [&](ImapSession& session, const Reconnect& reconnect) -> Status {
    std::vector<std::string> keys, names;
    for (const std::string& key : folders) {
      if (auto mailbox = server_folder_name(state, account, key)) {
        keys.push_back(key);
        names.push_back(std::move(*mailbox));
      }
    }
    if (names.empty()) return {};
    session.selected.reset();
    session.fresh_status.reset();
    auto statuses = session.client.select_each(names);
    if (statuses.back().ok()) session.selected = names.back();
    // The last mailbox, still selected, has its pass first when it holds mail (any other
    // pass with mail selects again); its result is taken in its turn. Then the folders in
    // order: an empty mailbox needs no more than its answer, any other is selected again.
    const size_t last = names.size() - 1;
    std::optional<Result<bool>> last_pass;
    if (statuses[last] && statuses[last]->exists > 0)
      last_pass = sync_selected(state, session, account, keys[last], *statuses[last], &reconnect);
    for (size_t i = 0; i < names.size(); ++i) {
      if (!statuses[i]) {
        // What the last pass changed is not left unannounced.
        if (last_pass && *last_pass && **last_pass && changed) changed(keys[last]);
        return map_imap_error(statuses[i].error());
      }
      Result<bool> r = i == last && last_pass ? std::move(*last_pass)
                       : statuses[i]->exists == 0
                           ? sync_selected(state, session, account, keys[i], *statuses[i],
                                           &reconnect)
                           : sync_mailbox(state, session, account, keys[i], names[i], &reconnect);
      if (!r) return r.take_error();
      if (*r && changed) changed(keys[i]);
    }
    return {};
  });
}

Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder,
                         LoginShare share) {
  // The inbox is INBOX on every server, known before the folder list is read: a session
  // opened for it selects it together with the list.
  return with_session(
      state, account, LANE_SYNC,
      [&](ImapSession& session, const Reconnect& reconnect) -> Result<bool> {
        auto mailbox = server_folder_name(state, account, folder);
        if (!mailbox) return false;
        return sync_mailbox(state, session, account, folder, *mailbox, &reconnect);
      },
      folder == "inbox" ? "INBOX" : nullptr, share);
}

}  // namespace ormel
