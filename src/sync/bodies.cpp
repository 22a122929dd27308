#include "sync/bodies.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <unordered_set>

#include "sync/chunked_fetch.h"
#include "sync/folders.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "imap/imap_response.h"
#include "mime/texts.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/messages.h"
#include "store/queries.h"
#include "store/transaction.h"

namespace ormel {

Status store_body_chunk(AppState& state, const std::string& account, const std::string& folder,
                        const std::vector<uint32_t>& asked, const std::vector<FetchItem>& fetched) {
  std::unordered_set<uint32_t> wanted(asked.begin(), asked.end());
  std::vector<std::pair<uint32_t, const std::string*>> bodies;
  for (const FetchItem& item : fetched) {
    const std::string* body = item.full_message();
    if (!item.uid || !body || !wanted.count(*item.uid)) continue;
    bodies.emplace_back(*item.uid, body);
  }
  if (bodies.empty()) return {};
  // One transaction for the chunk: a body not stored is simply fetched by a later prefetch.
  std::lock_guard lock(state.db_mutex);
  auto tx = Transaction::begin(state.db);
  if (!tx) return tx.take_error();
  if (auto s = store_raw_messages(state.db, account, folder, bodies); !s) return s;
  return tx->commit();
}

Status prefetch_mailbox(AppState& state, ImapSession& session, const std::string& account,
                        const std::string& folder, const std::string& mailbox,
                        const Reconnect* reconnect) {
  const std::unordered_set<uint32_t> left_out = messages_left_out(state, account, folder);
  std::vector<uint32_t> uids;
  {
    // Those left out do not take the places of others in the batch.
    std::lock_guard lock(state.db_mutex);
    auto rows = messages_without_body(state.db, account, folder,
                                      PREFETCH_BATCH + static_cast<int64_t>(left_out.size()));
    if (!rows) return rows.take_error();
    uids = std::move(*rows);
  }
  std::erase_if(uids, [&](uint32_t uid) { return left_out.contains(uid); });
  if (uids.size() > static_cast<size_t>(PREFETCH_BATCH)) uids.resize(PREFETCH_BATCH);
  if (uids.empty()) return {};
  if (auto s = ensure_selected(session, mailbox); !s) return s;

  // A body the line cut off where the server can give it waits for the user's own opening.
  FetchRules rules;
  rules.leave_line_cut = true;
  auto stored = fetch_in_chunks(
      state, session, reconnect, account, folder, uids, BODY_CHUNK, BODY_FETCH_ITEMS,
      [&](const std::vector<uint32_t>& asked,
          const std::vector<FetchItem>& fetched) -> Result<uint32_t> {
        if (auto s = store_body_chunk(state, account, folder, asked, fetched); !s)
          return s.take_error();
        return static_cast<uint32_t>(asked.size());
      },
      rules);
  if (!stored) return stored.take_error();
  return {};
}

void prefetch_bodies(AppState& state, const std::string& account, const std::string& folder) {
  (void)with_session(state, account, LANE_SYNC,
                     [&](ImapSession& session, const Reconnect& reconnect) -> Status {
                       auto mailbox = server_folder_name(state, account, folder);
                       if (!mailbox) return {};
                       return prefetch_mailbox(state, session, account, folder, *mailbox,
                                               &reconnect);
                     });
}

Result<std::vector<uint8_t>> fetch_body(AppState& state, const std::string& account,
                                        const std::string& folder, uint32_t uid) {
  {
    std::lock_guard lock(state.db_mutex);
    if (auto stored = load_raw_message(state.db, account, folder, uid))
      return std::vector<uint8_t>(stored->begin(), stored->end());
  }
  // A message noted lately as one the server cannot give is asked for all the same: the user
  // asks for it now.
  const bool noted = messages_left_out(state, account, folder).contains(uid);
  std::optional<std::string> mapped = server_folder_name(state, account, folder);
  if (!mapped && folder == "inbox") mapped = "INBOX";

  auto fetched = with_session(
      state, account, LANE_INTERACTIVE,
      [&](ImapSession& session, const Reconnect& reconnect) -> Result<std::optional<std::string>> {
        std::optional<std::string> mailbox = mapped;
        // Connecting may just have stored the account's folder mapping.
        if (!mailbox) mailbox = server_folder_name(state, account, folder);
        if (!mailbox) return CommandError::other(FOLDER_NOT_FOUND_MESSAGE);
        if (auto s = ensure_selected(session, *mailbox); !s) return s.take_error();
        std::optional<std::string> body;
        FetchRules rules;
        rules.user = true;
        auto n = fetch_in_chunks(
            state, session, &reconnect, account, folder, {uid}, 1, BODY_FETCH_ITEMS,
            [&](const std::vector<uint32_t>&, std::vector<FetchItem>& items) -> Result<uint32_t> {
              for (FetchItem& item : items) {
                if (item.uid && *item.uid == uid && !body) body = item.take_full_message();
              }
              return body ? 1u : 0u;
            },
            rules);
        if (!n) return n.take_error();
        if (body) return body;
        // The server itself cannot give it: cut off at the same place on every connection.
        if (!n->unreadable.empty()) return CommandError::other(UNREADABLE_MESSAGE);
        // Noted before, and still not whole: the note stands.
        if (n->cut_short) return CommandError::other(noted ? UNREADABLE_MESSAGE : FETCH_CUT_MESSAGE);
        return body;
      });
  if (!fetched) return fetched.take_error();
  if (!*fetched) return CommandError::other(MESSAGE_GONE_MESSAGE);
  const std::string& body = **fetched;
  {
    // A body that cannot be stored is fetched again next time; the caller gets it anyway.
    std::lock_guard lock(state.db_mutex);
    (void)store_raw_message(state.db, account, folder, uid, body);
    // It came whole after all.
    if (noted) (void)forget_unreadable_message(state.db, account, folder, uid);
  }
  return std::vector<uint8_t>(body.begin(), body.end());
}

}  // namespace ormel
