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

// A message the server cannot give (its answer is cut off at the same place on every
// connection) is left out of fetches for this long, then tried again.
inline constexpr int64_t UNREADABLE_RETRY_SECONDS = 24 * 60 * 60;

// Drops in a row without the server's BYE and without an answer that came whole between them,
// after which a fetch takes the line for one that drops everything and ends "offline".
inline constexpr int SILENT_DROPS_FOR_OFFLINE = 4;

// Stores one chunk's answer: the number of messages stored, or the failure that ends the
// fetch. It may take what it keeps out of the answer.
using StoreChunk = std::function<Result<uint32_t>(const std::vector<uint32_t>& asked,
                                                  std::vector<FetchItem>& fetched)>;

// How a fetch treats messages whose answers were cut off before.
struct FetchRules {
  // The user waits for these very messages (opening one): each is asked for first as it is,
  // even one under suspicion or one the line cut off before.
  bool user = false;
  // Messages the line cut off before are left to the user's own opening (the body prefetch:
  // a line that cuts large downloads cuts them again).
  bool leave_line_cut = false;
  // A message cut off while alone is asked again in this fetch, when the logins allow (else
  // it waits for a later fetch).
  bool probe = true;
};

// What a fetch came to.
struct FetchOutcome {
  uint32_t stored = 0;               // as the StoreChunk counted
  std::vector<uint32_t> unreadable;  // noted as unreadable by this fetch, in list order
  // Messages of the list were left to a later fetch: their answers were cut off and the
  // account's logins lately leave no room to ask again now, or the line cut them off where
  // the server can give them. A later fetch asks for them again.
  bool cut_short = false;
};

// UID FETCH `items` for `uids`, `chunk` per command in list order, the commands sent together;
// each answer goes to `store` as soon as it is in. A failure keeps what earlier chunks stored.
//
// With `reconnect`, an answer the server cuts off by dropping the connection does not end the
// fetch: a new connection goes on (the mailbox selected on `session` selected again), and the
// caller always gets a live session back. What came whole of a cut-off chunk's answer is
// stored. A chunk cut off with the server's BYE (the server's own word that it ends the session
// over it) has the message the server was answering (the first after those that came, or the
// one whose answer came without all its items: answers come in UID order) taken for a suspect,
// and the rest goes on; one cut off without a word goes out once more, alone (the line may have
// done it), and cut off a second time its messages are asked for one per command, alone, from
// then on (kept for later fetches too). A message cut off while alone is a suspect as well.
// Suspects wait, so the others come first. Then each suspect is asked again on a new connection
// for its data from the place of the cut (its own items when the cut came in its first piece,
// else a range of BODY.PEEK[] there): an answer that comes whole clears it (stored when it was
// its own items; else the line's doing, see FetchRules::leave_line_cut); cut off again in the
// same piece, on a connection that carried only that small answer, it is the server's doing:
// noted in `unreadable_messages` (with the time) once the server said BYE both times, or after
// three such cuts. A message gone from the server meanwhile is simply left. So a message the
// server ends the session over with a BYE costs two connections: one that finds it, one that
// notes it; one it ends the session over without a word costs five (see the cut twice without a
// word in the .cpp). Each step that may cost one more login (a message alone, the rest of a
// cut-off chunk, a suspect asked again) waits for a later fetch when the account's logins
// lately leave no room for it (Reconnect::may), and the rest goes on. A failed reconnect or any
// other failure ends the fetch with that error; SILENT_DROPS_FOR_OFFLINE drops in a row without
// BYE or an answer between end it "offline": a line that drops every fetch, where nothing is
// noted. Stored messages may come out of list order: a message left waits in a gap, which the
// next fetch of the window or of older mail finds.
Result<FetchOutcome> fetch_in_chunks(AppState& state, ImapSession& session,
                                     const Reconnect* reconnect, const std::string& account,
                                     const std::string& folder, const std::vector<uint32_t>& uids,
                                     size_t chunk, const char* items, const StoreChunk& store,
                                     FetchRules rules = {});

// The folder's messages noted as unreadable less than UNREADABLE_RETRY_SECONDS ago, which a
// fetch leaves out; older notes are dropped, so their messages are tried again. A store that
// cannot be read leaves nothing out.
std::unordered_set<uint32_t> messages_left_out(AppState& state, const std::string& account,
                                               const std::string& folder);

// The folder's messages whose answer to `items` was cut off while they were asked for alone,
// and that wait to be asked again (fetch_in_chunks), ascending.
std::vector<uint32_t> messages_under_suspicion(AppState& state, const std::string& account,
                                               const std::string& folder, const char* items);

// Forgets what fetches of the folder learned of its messages (its UIDs start afresh).
void forget_fetch_memory(AppState& state, const std::string& account, const std::string& folder);

}  // namespace ormel
