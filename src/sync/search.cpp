#include "sync/search.h"

#include <algorithm>
#include <functional>
#include <mutex>
#include <unordered_set>

#include "sync/chunked_fetch.h"
#include "sync/folders.h"
#include "sync/headers.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "state/app_state.h"
#include "store/local_search.h"
#include "util/utf8_text.h"

namespace ormel {

std::string clean_search_query(const std::string& q) {
  std::string out;
  out.reserve(q.size());
  size_t pos = 0;
  while (pos < q.size()) {
    char32_t c = 0;
    size_t len = decode_utf8_at(q, pos, c);
    if (len == 0) {  // not UTF-8: keep the byte, it is no control character of ours
      out += q[pos++];
      continue;
    }
    bool drop = c == U'"' || c == U'\\' || c <= 0x1F || (c >= 0x7F && c <= 0x9F);
    if (!drop) out.append(q, pos, len);
    pos += len;
  }
  return trim_white_space(out);
}

SearchCriteria search_criteria(const std::string& folder, const std::string& t) {
  SearchCriteria c;
  const bool recipients = folder == "sent" || folder == "drafts";
  c.keys = {SearchKey::atom("OR"), SearchKey::atom(recipients ? "TO" : "FROM"),
            SearchKey::string(t), SearchKey::atom("SUBJECT"), SearchKey::string(t)};
  c.charset_utf8 = std::any_of(t.begin(), t.end(),
                               [](char ch) { return static_cast<unsigned char>(ch) >= 0x80; });
  return c;
}

Result<std::vector<uint32_t>> search_mailbox(AppState& state, ImapSession& session,
                                             const std::string& account, const std::string& folder,
                                             const std::string& mailbox, const std::string& q,
                                             const Reconnect* reconnect) {
  const std::string t = clean_search_query(q);
  if (t.empty()) return std::vector<uint32_t>{};
  if (auto s = select_folder(session, mailbox); !s) return s.take_error();
  SearchCriteria criteria = search_criteria(folder, t);
  auto found = session.client.uid_search(criteria.keys, criteria.charset_utf8);
  if (!found) return map_imap_error(found.error());
  std::vector<uint32_t> hits = std::move(*found);
  std::sort(hits.begin(), hits.end(), std::greater<>());
  hits.erase(std::unique(hits.begin(), hits.end()), hits.end());

  std::unordered_set<uint32_t> stored_uids;
  {
    std::lock_guard lock(state.db_mutex);
    auto stored = load_flag_rows(state.db, account, folder);
    if (!stored) return stored.take_error();
    for (const auto& row : *stored) stored_uids.insert(row.first);
  }
  // Messages noted lately as unreadable are not asked for again; those not stored cannot be
  // listed and do not take the places of other hits.
  const std::unordered_set<uint32_t> left_out = messages_left_out(state, account, folder);
  std::erase_if(hits, [&](uint32_t uid) { return left_out.contains(uid) && !stored_uids.contains(uid); });
  if (hits.size() > SEARCH_HIT_LIMIT) hits.resize(SEARCH_HIT_LIMIT);
  std::vector<uint32_t> missing;
  for (uint32_t uid : hits) {
    if (!stored_uids.contains(uid)) missing.push_back(uid);
  }
  // A hit whose answer the server cuts off is left out as the sync leaves it out (going on
  // past it as the account's logins allow); it stays among the hits, where nothing stored
  // lists it, and so do the hits left to a later call: the next search fetches them.
  auto fetched = fetch_headers(state, session, account, folder, missing, true, reconnect);
  if (!fetched) return fetched.take_error();
  return hits;
}

Result<std::vector<MessageSummary>> search_server(AppState& state, const std::string& account,
                                                  const std::string& folder, const std::string& q) {
  auto hits = with_session(
      state, account, LANE_INTERACTIVE,
      [&](ImapSession& session, const Reconnect& reconnect) -> Result<std::vector<uint32_t>> {
        auto mailbox = server_folder_name(state, account, folder);
        if (!mailbox) return std::vector<uint32_t>{};
        return search_mailbox(state, session, account, folder, *mailbox, q, &reconnect);
      });
  if (!hits) return hits.take_error();
  std::lock_guard lock(state.db_mutex);
  return query_local_search(state.db, account, folder, q, *hits);
}

}  // namespace ormel
