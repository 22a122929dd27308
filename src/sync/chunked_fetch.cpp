#include "sync/chunked_fetch.h"

#include <algorithm>
#include <deque>
#include <mutex>
#include <optional>
#include <tuple>
#include <unordered_map>

#include "sync/sync.h"
#include "sync/sync_memory.h"
#include "imap/imap_client.h"
#include "imap/imap_response.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "util/utf8_text.h"

namespace ormel {
namespace {

using FetchKey = std::tuple<std::string, std::string, std::string>;

// What asks again for a suspect: the fetch's own items when the cut came in the first piece
// of the message, else the message's data from the piece the cut came in, two pieces long.
std::string probe_items(const char* items, uint64_t place) {
  if (place == 0) return items;
  return "(UID BODY.PEEK[]<" + std::to_string(place) + "." + std::to_string(2 * LITERAL_PIECE) +
         ">)";
}

// Whether a message's answer holds every data item of `items`, the fetch's own list (UID,
// FLAGS, INTERNALDATE, RFC822.SIZE, BODY.PEEK[section]; an item of any other name counts as
// there). A server that stops answering a message halfway has sent less: Dovecot, for a
// message it cannot read, sends its UID alone before its BYE.
bool answers_every_item(const FetchItem& item, std::string_view items) {
  size_t i = 0;
  while (i < items.size()) {
    if (items[i] == '(' || items[i] == ')' || items[i] == ' ') {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < items.size() && items[end] != ' ' && items[end] != ')' && items[end] != '[')
      ++end;
    const std::string name = ascii_upper(items.substr(i, end - i));
    if (end < items.size() && items[end] == '[') {
      const size_t close = items.find(']', end);
      if (close == std::string_view::npos) return true;
      const std::string section = ascii_upper(items.substr(end + 1, close - end - 1));
      i = close + 1;
      if (i < items.size() && items[i] == '<') {
        const size_t partial_end = items.find('>', i);
        i = partial_end == std::string_view::npos ? items.size() : partial_end + 1;
      }
      if (name != "BODY.PEEK" && name != "BODY") continue;
      if (std::none_of(item.sections.begin(), item.sections.end(),
                       [&](const auto& held) { return held.first == section; }))
        return false;
      continue;
    }
    i = end;
    if ((name == "UID" && !item.uid) || (name == "FLAGS" && !item.flags) ||
        (name == "INTERNALDATE" && !item.internal_date) ||
        (name == "RFC822.SIZE" && !item.rfc822_size))
      return false;
  }
  return true;
}

}  // namespace

Result<FetchOutcome> fetch_in_chunks(AppState& state, ImapSession& session,
                                     const Reconnect* reconnect, const std::string& account,
                                     const std::string& folder, const std::vector<uint32_t>& uids,
                                     size_t chunk, const char* items, const StoreChunk& store,
                                     FetchRules rules) {
  FetchOutcome outcome;
  if (uids.empty()) return outcome;
  SyncMemory& memory = sync_memory(state);
  const FetchKey key{account, folder, items};
  auto remember = [&](const auto& change) {
    std::lock_guard lock(memory.mutex);
    change(memory.fetches[key]);
  };
  // What was learned of these messages is forgotten: each came whole, or is settled.
  auto settled = [&](const std::vector<uint32_t>& whole) {
    std::lock_guard lock(memory.mutex);
    auto it = memory.fetches.find(key);
    if (it == memory.fetches.end()) return;
    for (uint32_t uid : whole) {
      it->second.singly.erase(uid);
      it->second.suspects.erase(uid);
      it->second.line_cut.erase(uid);
    }
  };

  // What earlier fetches learned of these messages.
  std::unordered_set<uint32_t> singly, suspects, line_cut;
  {
    std::lock_guard lock(memory.mutex);
    if (auto it = memory.fetches.find(key); it != memory.fetches.end()) {
      for (uint32_t uid : uids) {
        if (it->second.singly.count(uid)) singly.insert(uid);
        if (it->second.suspects.count(uid)) suspects.insert(uid);
        if (it->second.line_cut.count(uid)) line_cut.insert(uid);
      }
    }
  }

  struct Piece {
    std::vector<uint32_t> uids;
    // Goes out alone: one message of a piece whose answer was cut off, or a piece asked again
    // after a drop without the server's BYE.
    bool alone = false;
    bool again = false;  // the piece's answer was cut off before
    // What is left of a piece whose answer the server cut off: it may hold more messages the
    // server cannot give, so it goes out as the logins allow, as a message alone does.
    bool rest = false;
  };
  std::deque<Piece> todo;
  // Suspects, asked again once the rest is done.
  std::vector<uint32_t> waiting;
  {
    Piece run;
    auto end_run = [&] {
      if (!run.uids.empty()) todo.push_back(std::move(run));
      run = {};
    };
    for (uint32_t uid : uids) {
      if (!rules.user && suspects.count(uid)) {
        waiting.push_back(uid);
      } else if (!rules.user && rules.leave_line_cut && line_cut.count(uid)) {
        outcome.cut_short = true;
      } else if (singly.count(uid) || suspects.count(uid)) {
        end_run();
        todo.push_back({{uid}, true});
      } else {
        run.uids.push_back(uid);
        if (run.uids.size() >= chunk) end_run();
      }
    }
    end_run();
  }

  // The mailbox to select again on a new connection.
  const std::optional<std::string> mailbox = session.selected;
  // A new connection in place of the dropped one, the mailbox selected again.
  auto go_on = [&]() -> Status {
    if (auto s = (*reconnect)(); !s) return s;
    auto selected = select_folder(session, *mailbox);
    if (!selected) return selected.take_error();
    return {};
  };
  // A message whose answer was cut off, and where: it waits to be asked again alone.
  auto ask_again_later = [&](uint32_t uid, FetchMemory::Suspect cut) {
    remember([&](FetchMemory& m) {
      m.singly.erase(uid);
      m.suspects[uid] = cut;
    });
    waiting.push_back(uid);
  };
  // Drops in a row without the server's BYE and without an answer that came whole between.
  int silent_drops = 0;
  auto line_drops_everything = [&](const ImapError& lost) {
    silent_drops = lost.bye ? 0 : silent_drops + 1;
    return silent_drops >= SILENT_DROPS_FOR_OFFLINE;
  };

  while (!todo.empty()) {
    if ((todo.front().alone || todo.front().rest) && reconnect &&
        !reconnect->may(LoginUse::GoOn)) {
      // One more drop would cost a login the account cannot spare now: the piece waits.
      outcome.cut_short = true;
      todo.pop_front();
      continue;
    }
    // A piece alone goes out alone, so that a drop while it is answered is its own: the reset
    // of a dropped connection may take with it answers to earlier commands that were still
    // unread. The others go out together, up to the next one alone.
    std::vector<SequenceSet> sets;
    for (const Piece& p : todo) {
      if (p.alone && !sets.empty()) break;
      sets.push_back(SequenceSet::of(p.uids));
      if (p.alone) break;
    }
    const bool single = sets.size() == 1 && todo.front().uids.size() == 1;
    // Each piece is stored as soon as its answer is in.
    size_t answered = 0;
    std::optional<ImapError> lost;
    std::optional<CommandError> failure;
    session.client.uid_fetch_each(sets, items, [&](size_t index, auto fetched) {
      if (!fetched) {
        failure = map_imap_error(fetched.error());
        if (is_dropped_connection(fetched.error())) lost = std::move(fetched.error());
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
    if (answered > 0) {
      silent_drops = 0;
      std::vector<uint32_t> whole;
      for (size_t i = 0; i < answered; ++i)
        whole.insert(whole.end(), todo[i].uids.begin(), todo[i].uids.end());
      settled(whole);
    }
    todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(answered));
    if (!failure) continue;
    if (!lost || !reconnect || !mailbox) return *failure;

    if (single) {
      // The piece alone was being answered when the connection went.
      const uint32_t uid = todo.front().uids.front();
      todo.pop_front();
      ask_again_later(uid, {lost->literal_received.value_or(0), lost->bye.has_value(), 1});
    } else {
      // What had come of the answers to the pieces sent. The server answers them in turn, each
      // in the order of its messages (ascending UIDs), though it may begin the next one before
      // the completion of one. The messages whose answers came whole were done. The one it was
      // answering when the connection went is the last that came, when its answer lacks items
      // (Dovecot sends only the UID of a message it cannot give its body of), or else the
      // first one after it (Dovecot sends nothing of one it cannot give the header of).
      const size_t sent = sets.size() - answered;
      std::vector<FetchItem>& came = lost->fetched_before;
      std::unordered_map<uint32_t, size_t> piece_of;
      for (size_t i = 0; i < sent; ++i)
        for (uint32_t uid : todo[i].uids) piece_of[uid] = i;
      std::unordered_set<uint32_t> whole;
      std::optional<size_t> last_piece;   // the last piece anything came for
      std::optional<uint32_t> last_came;  // the highest message that came of it
      std::optional<uint32_t> answering;
      for (const FetchItem& item : came) {
        auto at = item.uid ? piece_of.find(*item.uid) : piece_of.end();
        if (at == piece_of.end()) continue;
        if (last_piece != at->second) last_came.reset();
        last_piece = at->second;
        last_came = std::max(last_came.value_or(0), *item.uid);
        if (answers_every_item(item, items)) whole.insert(*item.uid);
        answering.reset();
        if (!whole.count(*item.uid)) answering = *item.uid;
      }
      size_t cut_at = last_piece.value_or(0);  // the piece being answered
      if (!answering) {
        for (uint32_t uid : todo[cut_at].uids) {
          if ((!last_came || uid > *last_came) && (!answering || uid < *answering))
            answering = uid;
        }
      }
      if (!answering && cut_at + 1 < sent) {
        ++cut_at;
        answering = *std::min_element(todo[cut_at].uids.begin(), todo[cut_at].uids.end());
      }
      // The pieces up to the one being answered end here; those behind it stay as they are.
      std::vector<uint32_t> done, rest;
      for (size_t i = 0; i <= cut_at; ++i) {
        for (uint32_t uid : todo[i].uids) {
          if (whole.count(uid)) done.push_back(uid);
          else if (!lost->bye || uid != answering) rest.push_back(uid);
        }
      }
      const bool again = todo[cut_at].again;
      todo.erase(todo.begin(), todo.begin() + static_cast<std::ptrdiff_t>(cut_at + 1));
      if (!done.empty()) {
        std::vector<FetchItem> answers;
        for (FetchItem& item : came)
          if (item.uid && whole.count(*item.uid)) answers.push_back(std::move(item));
        auto n = store(done, answers);
        if (!n) return n.take_error();
        outcome.stored += *n;
        settled(done);
      }
      if (lost->bye) {
        // The server ended the session over the message it was answering: that one waits to
        // be asked again alone, which tells whether the server does so again (then it is
        // noted), and the rest goes on as it was. One connection finds a damaged message, one
        // more notes it.
        if (answering) ask_again_later(*answering, {lost->literal_received.value_or(0), true, 1});
        if (!rest.empty()) todo.push_front({std::move(rest), false, false, true});
      } else if (rest.empty()) {
        // Every answer had come: only the completion was cut off.
      } else if (!again) {
        // Cut off without a word from the server: the line may have done it. The rest goes out
        // once more, alone; a second cut sends its messages one by one.
        todo.push_front({std::move(rest), true, true});
      } else {
        // Cut off twice without a word: its messages go one by one. A server that ends the
        // session over a message without saying so costs more than one that says BYE: the
        // piece's cut finds where, the rest asked again confirms it, the message alone is cut
        // off once more, and it is asked again twice before it is noted (three cuts alone, as
        // a line may cut off any answer once): five connections in all.
        remember([&](FetchMemory& m) { m.singly.insert(rest.begin(), rest.end()); });
        for (auto it = rest.rbegin(); it != rest.rend(); ++it) todo.push_front({{*it}, true});
      }
    }
    if (line_drops_everything(*lost)) return *failure;
    // A new connection even when nothing is left: the caller goes on with the session.
    if (auto s = go_on(); !s) return s.take_error();
  }

  if (!waiting.empty() && (!reconnect || !rules.probe || !mailbox)) outcome.cut_short = true;
  if (!reconnect || !rules.probe || !mailbox) return outcome;
  for (uint32_t uid : waiting) {
    if (!reconnect->may(LoginUse::Probe)) {
      outcome.cut_short = true;
      break;
    }
    std::optional<FetchMemory::Suspect> suspect;
    {
      std::lock_guard lock(memory.mutex);
      auto it = memory.fetches.find(key);
      if (it != memory.fetches.end()) {
        if (auto s = it->second.suspects.find(uid); s != it->second.suspects.end())
          suspect = s->second;
      }
    }
    if (!suspect) continue;  // settled meanwhile by another fetch
    const bool own_items = suspect->place == 0;
    auto answer = session.client.uid_fetch(SequenceSet::of({uid}), probe_items(items, suspect->place));
    if (answer) {
      silent_drops = 0;
      const bool there = std::any_of(answer->begin(), answer->end(),
                                     [&](const FetchItem& item) { return item.uid == uid; });
      if (there && own_items) {
        auto n = store({uid}, *answer);
        if (!n) return n.take_error();
        outcome.stored += *n;
        settled({uid});
      } else if (there) {
        // The server gives the message where its answer was cut off: the line's doing.
        remember([&](FetchMemory& m) {
          m.suspects.erase(uid);
          m.line_cut.insert(uid);
        });
        outcome.cut_short = true;
      } else {
        settled({uid});  // gone from the server meanwhile
      }
      continue;
    }
    const ImapError& lost = answer.error();
    if (!is_dropped_connection(lost)) return map_imap_error(lost);
    if (lost.literal_received.value_or(0) < LITERAL_PIECE) {
      // Cut off again at the same place, on a connection that carried only this answer.
      const FetchMemory::Suspect again{suspect->place, suspect->bye && lost.bye.has_value(),
                                       suspect->cuts + 1};
      if ((again.bye && again.cuts >= 2) || again.cuts >= 3) {
        {
          // A note that cannot be written only means the message is tried again next time.
          std::lock_guard lock(state.db_mutex);
          (void)remember_unreadable(state.db, account, folder, uid, state.now());
        }
        outcome.unreadable.push_back(uid);
        settled({uid});
      } else {
        remember([&](FetchMemory& m) { m.suspects[uid] = again; });
        outcome.cut_short = true;
      }
    } else {
      // Cut off further on than before: not at the message's own place.
      remember([&](FetchMemory& m) {
        m.suspects.erase(uid);
        m.line_cut.insert(uid);
      });
      outcome.cut_short = true;
    }
    if (line_drops_everything(lost)) return map_imap_error(lost);
    if (auto s = go_on(); !s) return s.take_error();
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

std::vector<uint32_t> messages_under_suspicion(AppState& state, const std::string& account,
                                               const std::string& folder, const char* items) {
  SyncMemory& memory = sync_memory(state);
  std::lock_guard lock(memory.mutex);
  std::vector<uint32_t> uids;
  auto it = memory.fetches.find(FetchKey{account, folder, items});
  if (it == memory.fetches.end()) return uids;
  for (const auto& [uid, suspect] : it->second.suspects) uids.push_back(uid);
  return uids;
}

void forget_fetch_memory(AppState& state, const std::string& account, const std::string& folder) {
  SyncMemory& memory = sync_memory(state);
  std::lock_guard lock(memory.mutex);
  for (auto it = memory.fetches.begin(); it != memory.fetches.end();) {
    if (std::get<0>(it->first) == account && std::get<1>(it->first) == folder)
      it = memory.fetches.erase(it);
    else
      ++it;
  }
}

}  // namespace ormel
