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
#include "store/queries.h"

namespace ormel {
namespace {

// The UIDs of the folder's ordinary rows, ascending; empty when there is none or they cannot
// be read (both mean: nothing to go on).
std::vector<uint32_t> ordinary_uids(AppState& state, const std::string& account,
                                    const std::string& folder) {
  std::lock_guard lock(state.db_mutex);
  auto rows = load_flag_rows(state.db, account, folder);
  std::vector<uint32_t> uids;
  if (!rows) return uids;
  for (const auto& [uid, flags] : *rows)
    if (!flags.transient) uids.push_back(uid);
  return uids;
}

}  // namespace

Status refresh(AppState& state, const std::string& account, const std::string& folder) {
  auto changed = sync_folder(state, account, folder, LoginShare::User);
  if (!changed) return changed.take_error();
  if (*changed) emit_mail_changed(state, account, folder);
  return {};
}

Result<FetchOutcome> load_older_messages(AppState& state, ImapSession& session,
                                         const std::string& account, const std::string& folder,
                                         const std::string& mailbox, const Reconnect* reconnect) {
  const std::vector<uint32_t> stored = ordinary_uids(state, account, folder);
  // Every UID from 1 up to the newest stored one has its row: nothing can be below or between.
  if (stored.empty() || stored.size() == stored.back()) return FetchOutcome{};
  if (auto s = select_folder(session, mailbox); !s) return s.take_error();
  // Everything below the newest stored message, so that a message an earlier fetch left in a
  // gap (its answer cut off, or left for a later call) comes before older ones.
  auto found = session.client.uid_search(
      {SearchKey::atom("UID"), SearchKey::atom("1:" + std::to_string(stored.back()))});
  if (!found) return map_imap_error(found.error());
  // Messages noted as unreadable, or cut off and waiting to be asked again (which the sync
  // passes do), take no places in the batch.
  std::unordered_set<uint32_t> left_out = messages_left_out(state, account, folder);
  for (uint32_t uid : messages_under_suspicion(state, account, folder, HEADER_FETCH_ITEMS))
    left_out.insert(uid);
  std::vector<uint32_t> older;
  for (uint32_t uid : *found) {
    if (uid < stored.back() && !left_out.contains(uid) &&
        !std::binary_search(stored.begin(), stored.end(), uid))
      older.push_back(uid);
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
      },
      nullptr, LoginShare::User);
  if (!fetched) return fetched.take_error();
  if (fetched->stored > 0) emit_mail_changed(state, account, folder);
  const auto gone_through = fetched->stored + static_cast<uint32_t>(fetched->unreadable.size());
  return fetched->cut_short ? std::max(gone_through, 1u) : gone_through;
}

}  // namespace ormel
