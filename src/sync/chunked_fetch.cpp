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

Result<FetchOutcome> fetch_in_chunks(AppState& state, ImapSession& session,
                                     const Reconnect* reconnect, const std::string& account,
                                     const std::string& folder, const std::vector<uint32_t>& uids,
                                     size_t chunk, const char* items, const StoreChunk& store) {
  struct Piece {
    std::vector<uint32_t> uids;
    // Goes out alone: it was cut off among others, or it is half of a piece that was cut off
    // alone. A drop while it is alone is its own.
    bool suspect = false;
    int drops = 0;  // of a single message: its answers cut off while it went out alone
  };
  std::deque<Piece> todo;
  for (size_t start = 0; start < uids.size(); start += chunk) {
    size_t end = std::min(uids.size(), start + chunk);
    todo.push_back({std::vector<uint32_t>(uids.begin() + static_cast<std::ptrdiff_t>(start),
                                          uids.begin() + static_cast<std::ptrdiff_t>(end))});
  }
  // The mailbox to select again on a new connection.
  const std::optional<std::string> mailbox = session.selected;
  FetchOutcome outcome;
  while (!todo.empty()) {
    // A suspect piece goes out alone: the reset of a dropped connection may take with it
    // answers to earlier commands that were still unread, so a drop among pipelined commands
    // does not tell which one caused it. The others go out together, up to the next suspect.
    std::vector<SequenceSet> sets;
    for (const Piece& p : todo) {
      if (p.suspect && !sets.empty()) break;
      sets.push_back(SequenceSet::of(p.uids));
      if (p.suspect) break;
    }
    const bool alone = sets.size() == 1;
    // Each piece is stored as soon as its answer is in.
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
      outcome.stored += *n;
      answered = index + 1;
      return true;
    });
    todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(answered));
    if (!failure) continue;
    if (!dropped || !reconnect || !mailbox || todo.empty()) return *failure;

    // The first piece still to do was being answered when the connection went.
    Piece& cut = todo.front();
    if (!alone) {
      cut.suspect = true;
    } else if (cut.uids.size() > 1) {
      Piece whole = std::move(cut);
      todo.pop_front();
      const auto middle =
          whole.uids.begin() + static_cast<std::ptrdiff_t>((whole.uids.size() + 1) / 2);
      todo.push_front({std::vector<uint32_t>(middle, whole.uids.end()), true});
      todo.push_front({std::vector<uint32_t>(whole.uids.begin(), middle), true});
    } else {
      ++cut.drops;
    }
    // A new connection even when the fetch ends here: the caller goes on with the session.
    if (auto s = (*reconnect)(); !s) return s.take_error();
    if (auto s = select_folder(session, *mailbox); !s) return s.take_error();
    if (todo.front().uids.size() == 1 && todo.front().drops >= 2) {
      // One message cut off twice, alone, each time on a connection of its own. A server
      // that still tells its flags on the new one can read the folder but not this message;
      // a line that drops everything drops this answer too, and nothing is noted.
      const uint32_t uid = todo.front().uids.front();
      auto flags = session.client.uid_fetch(SequenceSet::of({uid}), "(UID FLAGS)");
      if (!flags) return map_imap_error(flags.error());
      const bool there = std::any_of(flags->begin(), flags->end(),
                                     [&](const FetchItem& item) { return item.uid == uid; });
      // A message gone meanwhile is simply left out. A note that cannot be written only
      // means the message is tried again next time.
      if (there) {
        std::lock_guard lock(state.db_mutex);
        (void)remember_unreadable(state.db, account, folder, uid, state.now());
        outcome.unreadable.push_back(uid);
      }
      todo.pop_front();
    }
    // The pass has looked long enough: the rest waits for the next one.
    if (reconnect->spent() && !todo.empty()) {
      outcome.cut_short = true;
      break;
    }
  }
  return outcome;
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
