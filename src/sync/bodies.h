#pragma once
// Message bodies: the raw message of a stored row, fetched in the background for the newest
// messages (prefetch) or on demand when someone needs it. Both download with BODY.PEEK, so
// neither marks a message read on the server.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "sync/session.h"
#include "sync/texts.h"

namespace ormel {

struct AppState;
struct FetchItem;

// The largest message fetch_body can take in: the client reads a body whole, as one literal.
inline constexpr uint64_t MAX_READABLE_MESSAGE = ImapLimits{}.max_literal;

inline constexpr int64_t PREFETCH_BATCH = 30;
inline constexpr size_t BODY_CHUNK = 5;
inline constexpr const char* BODY_FETCH_ITEMS = "(UID BODY.PEEK[])";

// Stores the body data of one chunk's FETCH responses (those with a UID in `asked` and body
// data), as the prefetch does after each UID FETCH, in one transaction: a failure stores none
// of the chunk's bodies.
Status store_body_chunk(AppState& state, const std::string& account, const std::string& folder,
                        const std::vector<uint32_t>& asked, const std::vector<FetchItem>& fetched);

// The prefetch on an open session: up to 30 of the newest stored, non-transient messages
// of the folder without a body and below 4000000 bytes, 5 per UID FETCH, but for those noted
// as unreadable lately. With `reconnect`, it goes on past a message that makes the server
// drop the connection, as far as the account's logins allow (fetch_in_chunks); a body the
// line cut off where the server can give it is left to the user's own opening.
Status prefetch_mailbox(AppState& state, ImapSession& session, const std::string& account,
                        const std::string& folder, const std::string& mailbox,
                        const Reconnect* reconnect = nullptr);

// One prefetch call on the account's synchronisation lane; failures leave no trace but the
// online state and the session cache.
void prefetch_bodies(AppState& state, const std::string& account, const std::string& folder);

// The raw message of a stored message: from the database when stored (no network at all),
// else from the server on the interactive lane, stored on the way. A message whose answer the
// server itself cannot give (fetch_in_chunks: cut off at the same place again) is noted and
// answered "Mejlet kunde inte läsas." (kind "other"), the online state untouched; one the
// line cut off where the server can give it, or that waits for the account's logins, is
// answered FETCH_CUT_MESSAGE and noted not. A message noted lately is asked for again: when
// it comes whole, it is shown and its note goes; else it still cannot be read.
Result<std::vector<uint8_t>> fetch_body(AppState& state, const std::string& account,
                                        const std::string& folder, uint32_t uid);

}  // namespace ormel
