#pragma once
// Fetching many messages' items in chunks, the chunks sent together and stored as their
// answers come in, for the header fetch and the body prefetch alike; and the messages whose
// fetch makes the server drop the connection, which fetches leave out for a while.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "sync/session.h"

namespace ormel {

struct AppState;
struct FetchItem;

// A message whose fetch alone made the server drop the connection is left out of fetches
// for this long, then tried again.
inline constexpr int64_t UNREADABLE_RETRY_SECONDS = 24 * 60 * 60;

// Stores one chunk's answer: the number of messages stored, or the failure that ends the
// fetch. It may take what it keeps out of the answer.
using StoreChunk = std::function<Result<uint32_t>(const std::vector<uint32_t>& asked,
                                                  std::vector<FetchItem>& fetched)>;

// What a fetch came to.
struct FetchOutcome {
  uint32_t stored = 0;               // as the StoreChunk counted
  std::vector<uint32_t> unreadable;  // left out and noted, in list order
  // The call's reconnects ran out before the list was done: the messages after what was
  // stored are left to a later fetch (nothing of them is kept, so it asks for them again).
  bool cut_short = false;
};

// UID FETCH `items` for `uids`, `chunk` per command in list order, the commands sent together;
// each answer goes to `store` as soon as it is in. A failure keeps what earlier chunks stored.
//
// With `reconnect`, a chunk whose answer the server cuts off by dropping the connection is
// asked again, alone, on a new connection (the mailbox selected on `session` selected again);
// a piece cut off while it went out alone is asked for in halves, each alone, down to a
// single message. A single message cut off twice while alone is left out when the server
// still answers for its flags on the next connection: noted in `unreadable_messages` (with
// the time) and skipped, and the rest goes on. A flags question that fails, a failed
// reconnect or any other failure end the fetch with that error: a line that drops every
// fetch drops the flags question too, and nothing is noted. Once the reconnect's budget is
// spent, the fetch ends after the new connection (the caller goes on with it), cut short:
// however many messages the server cannot read, a call costs a bounded number of logins,
// and what it could not reach comes with the next call. Chunks and halves keep the list
// order, so what is stored is always the head of the list, but for the messages left out.
Result<FetchOutcome> fetch_in_chunks(AppState& state, ImapSession& session,
                                     const Reconnect* reconnect, const std::string& account,
                                     const std::string& folder, const std::vector<uint32_t>& uids,
                                     size_t chunk, const char* items, const StoreChunk& store);

// The folder's messages noted as unreadable less than UNREADABLE_RETRY_SECONDS ago, which a
// fetch leaves out; older notes are dropped, so their messages are tried again. A store that
// cannot be read leaves nothing out.
std::unordered_set<uint32_t> messages_left_out(AppState& state, const std::string& account,
                                               const std::string& folder);

}  // namespace ormel
