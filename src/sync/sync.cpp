#include "sync/sync.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/queries.h"

namespace ormel {
namespace {

struct ServerFlags {
  bool seen = false;
  bool answered = false;
};

Status exec_for_folder(AppState& state, const char* sql, const std::string& account,
                       const std::string& folder) {
  auto st = state.db.prepare(sql);
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return st->run();
}

// Step UIDVALIDITY: a folder whose stored value differs from the server's (or that has none)
// starts afresh. Runs under the database lock.
Result<bool> check_uid_validity(AppState& state, const std::string& account,
                                const std::string& folder, uint32_t validity) {
  bool same = false;
  {
    auto st = state.db.prepare("SELECT uidvalidity FROM folder_state WHERE account=?1 AND folder=?2");
    if (st) {
      st->bind(1, account).bind(2, folder);
      auto row = st->step();
      if (row.ok() && *row && st->column_type(0) == SQLITE_INTEGER) {
        int64_t stored = st->column_int(0);
        same = stored >= 0 && stored <= UINT32_MAX && static_cast<uint32_t>(stored) == validity;
      }
    }
  }
  if (same) return false;
  if (auto s = exec_for_folder(state, "DELETE FROM messages WHERE account=?1 AND folder=?2",
                               account, folder);
      !s) {
    return s.take_error();
  }
  auto ins = state.db.prepare(
      "INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?1,?2,?3)");
  if (!ins) return ins.take_error();
  ins->bind(1, account).bind(2, folder).bind(3, validity);
  if (auto s = ins->run(); !s) return s.take_error();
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
    auto st = state.db.prepare(
        "UPDATE messages SET seen=?4, answered=?5, transient=0 WHERE account=?1 AND folder=?2 AND "
        "uid=?3");
    if (!st) return st.take_error();
    st->bind(1, account).bind(2, folder).bind(3, uid).bind(4, flags.seen ? 1 : 0).bind(
        5, flags.answered ? 1 : 0);
    if (auto s = st->run(); !s) return s.take_error();
    changed = true;
  }
  if (server.empty()) return missing;

  uint32_t floor = UINT32_MAX;
  for (const auto& entry : server) floor = std::min(floor, entry.first);
  std::vector<uint32_t> gone;
  {
    auto st = state.db.prepare("SELECT uid FROM messages WHERE account=?1 AND folder=?2 AND uid>=?3");
    if (!st) return st.take_error();
    st->bind(1, account).bind(2, folder).bind(3, floor);
    while (true) {
      auto row = st->step();
      if (!row) return row.take_error();
      if (!*row) break;
      int64_t uid = st->column_int(0);
      if (uid < 0 || uid > UINT32_MAX || !server.count(static_cast<uint32_t>(uid)))
        gone.push_back(static_cast<uint32_t>(uid));
    }
  }
  for (uint32_t uid : gone) {
    auto st = state.db.prepare("DELETE FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
    if (!st) return st.take_error();
    st->bind(1, account).bind(2, folder).bind(3, uid);
    if (auto s = st->run(); !s) return s.take_error();
    if (state.db.changes() > 0) changed = true;
  }
  return missing;
}

}  // namespace

Result<MailboxStatus> select_folder(ImapSession& session, const std::string& name) {
  session.selected.reset();
  auto status = session.client.select(name);
  if (!status) return map_imap_error(status.error());
  session.selected = name;
  return std::move(*status);
}

Status ensure_selected(ImapSession& session, const std::string& name) {
  if (session.selected && *session.selected == name) return {};
  auto status = select_folder(session, name);
  if (!status) return status.take_error();
  return {};
}

uint32_t window_start(uint32_t exists) {
  return exists > SYNC_WINDOW - 1 ? exists - (SYNC_WINDOW - 1) : 1;
}

Result<bool> sync_mailbox(AppState& state, ImapSession& session, const std::string& account,
                          const std::string& folder, const std::string& mailbox) {
  bool changed = false;
  auto status = select_folder(session, mailbox);
  if (!status) return status.take_error();
  const uint32_t exists = status->exists;
  const uint32_t validity = status->uid_validity.value_or(0);

  {
    std::lock_guard lock(state.db_mutex);
    auto reset = check_uid_validity(state, account, folder, validity);
    if (!reset) return reset.take_error();
    changed = *reset;
  }

  if (exists == 0) {
    std::lock_guard lock(state.db_mutex);
    if (auto s = exec_for_folder(state, "DELETE FROM messages WHERE account=?1 AND folder=?2",
                                 account, folder);
        !s) {
      return s.take_error();
    }
    if (state.db.changes() > 0) changed = true;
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

  std::sort(missing.begin(), missing.end(), std::greater<>());
  auto stored = fetch_headers(state, session, account, folder, missing, false);
  if (!stored) return stored.take_error();
  if (*stored > 0) changed = true;
  return changed;
}

Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder) {
  return with_session(state, account, LANE_SYNC, [&](ImapSession& session) -> Result<bool> {
    auto mailbox = server_folder_name(state, account, folder);
    if (!mailbox) return false;
    return sync_mailbox(state, session, account, folder, *mailbox);
  });
}

}  // namespace ormel
