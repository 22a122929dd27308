#include "sync/older_mail.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <optional>
#include <unordered_set>
#include <vector>

#include "core/events.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/messages.h"

namespace ormel {
namespace {

// The lowest UID among the folder's ordinary rows; none when there is none or it cannot be
// read (both mean: nothing to go on).
std::optional<uint32_t> lowest_stored_uid(AppState& state, const std::string& account,
                                          const std::string& folder) {
  std::lock_guard lock(state.db_mutex);
  return lowest_ordinary_uid(state.db, account, folder);
}

}  // namespace

Status refresh(AppState& state, const std::string& account, const std::string& folder) {
  auto changed = sync_folder(state, account, folder);
  if (!changed) return changed.take_error();
  if (*changed) emit_mail_changed(state, account, folder);
  return {};
}

Result<FetchOutcome> load_older_messages(AppState& state, ImapSession& session,
                                         const std::string& account, const std::string& folder,
                                         const std::string& mailbox, const Reconnect* reconnect) {
  std::optional<uint32_t> lowest = lowest_stored_uid(state, account, folder);
  if (!lowest || *lowest < 2) return FetchOutcome{};
  if (auto s = select_folder(session, mailbox); !s) return s.take_error();
  auto found = session.client.uid_search(
      {SearchKey::atom("UID"), SearchKey::atom("1:" + std::to_string(*lowest - 1))});
  if (!found) return map_imap_error(found.error());
  const std::unordered_set<uint32_t> left_out = messages_left_out(state, account, folder);
  std::vector<uint32_t> older;
  for (uint32_t uid : *found) {
    if (uid < *lowest && !left_out.contains(uid)) older.push_back(uid);
  }
  std::sort(older.begin(), older.end(), std::greater<>());
  older.erase(std::unique(older.begin(), older.end()), older.end());
  if (older.size() > LOAD_MORE_BATCH) older.resize(LOAD_MORE_BATCH);
  return fetch_headers(state, session, account, folder, older, false, reconnect);
}

Result<uint32_t> load_more(AppState& state, const std::string& account, const std::string& folder) {
  auto fetched = with_session(
      state, account, LANE_SYNC,
      [&](ImapSession& session, const Reconnect& reconnect) -> Result<FetchOutcome> {
        auto mailbox = server_folder_name(state, account, folder);
        if (!mailbox) return FetchOutcome{};
        return load_older_messages(state, session, account, folder, *mailbox, &reconnect);
      });
  if (!fetched) return fetched.take_error();
  if (fetched->stored > 0) emit_mail_changed(state, account, folder);
  const auto gone_through = fetched->stored + static_cast<uint32_t>(fetched->unreadable.size());
  return fetched->cut_short ? std::max(gone_through, 1u) : gone_through;
}

}  // namespace ormel
