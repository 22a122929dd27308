#include "sync/chunked_fetch.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>

#include "sync/sync.h"
#include "imap/imap_response.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/folder_state.h"

namespace ormel {

Result<uint32_t> fetch_in_chunks(AppState& state, ImapSession& session, const Reconnect* reconnect,
                                 const std::string& account, const std::string& folder,
                                 const std::vector<uint32_t>& uids, size_t chunk,
                                 const char* items, const StoreChunk& store) {
  struct Piece {
    std::vector<uint32_t> uids;
    int drops = 0;  // answers of this piece cut off by a dropped connection
  };
  std::deque<Piece> todo;
  for (size_t start = 0; start < uids.size(); start += chunk) {
    size_t end = std::min(uids.size(), start + chunk);
    todo.push_back({std::vector<uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                          uids.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  // The mailbox to select again on a new connection.
  const std::optional<std::string> mailbox = session.selected;
  uint32_t stored = 0;
  size_t left_out = 0;
  // After a drop the first piece goes out alone until it is through: the reset of a dropped
  // connection may take with it answers to earlier commands that were still unread, so a
  // drop among pipelined commands does not tell which one caused it.
  bool alone = false;
  while (!todo.empty()) {
    std::vector<SequenceSet> sets;
    sets.reserve(todo.size());
    for (const Piece& p : todo) {
      sets.push_back(SequenceSet::of(p.uids));
      if (alone) break;
    }
    // The pieces go out together; each is stored as soon as its answer is in.
    size_t answered = 0;
    std::optional<CommandError> failure;
    bool dropped = false;
    session.client.uid_fetch_each(sets, items, [&](size_t index, auto fetched) {
      if (!fetched) {
        dropped = is_dropped_connection(fetched.error());
        failure = map_imap_error(fetched.error());
        return false;
      }
      auto n = store(todo[index].uids, *fetched);
      if (!n) {
        failure = n.take_error();
        return false;
      }
      stored += *n;
      answered = index + 1;
      return true;
    });
    todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(answered));
    if (!failure) {
      alone = false;
      continue;
    }
    if (!dropped || !reconnect || !mailbox || todo.empty()) return *failure;

    // The first piece still to do is taken as the one being answered when the connection
    // went; its second drop comes when it went out alone.
    alone = true;
    Piece cut = std::move(todo.front());
    todo.pop_front();
    if (++cut.drops < 2) {
      todo.push_front(std::move(cut));
    } else if (cut.uids.size() > 1) {
      const auto middle = cut.uids.begin() + static_cast<std::ptrdiff_t>((cut.uids.size() + 1) / 2);
      todo.push_front({std::vector<uint32_t>(middle, cut.uids.end())});
      todo.push_front({std::vector<uint32_t>(cut.uids.begin(), middle)});
    } else {
      if (++left_out > MAX_UNREADABLE_PER_FETCH) return *failure;
      // A note that cannot be written only means the message is tried again next time.
      std::lock_guard lock(state.db_mutex);
      (void)remember_unreadable(state.db, account, folder, cut.uids.front(), state.now());
    }
    // A new connection even when nothing is left: the caller goes on with the session.
    if (auto s = (*reconnect)(); !s) return s.take_error();
    if (auto s = select_folder(session, *mailbox); !s) return s.take_error();
  }
  return stored;
}

std::unordered_set<uint32_t> messages_left_out(AppState& state, const std::string& account,
                                               const std::string& folder) {
  std::lock_guard lock(state.db_mutex);
  auto recent = recent_unreadable(state.db, account, folder,
                                  state.now() - UNREADABLE_RETRY_SECONDS);
  if (!recent) return {};
  return std::move(*recent);
}

}  // namespace ormel
