#pragma once
// The user's requests for one folder: bring it in step now (refresh), and fetch the next
// batch of older messages than the oldest one stored (load_more). Both work on the account's
// synchronisation lane, so they wait for the sync loop on that account and it for them.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "sync/chunked_fetch.h"
#include "sync/session.h"

namespace ormel {

struct AppState;

// At most this many older messages per load_more.
inline constexpr size_t LOAD_MORE_BATCH = 100;

// One sync_folder pass as the user's own work (it asks the server, within the user's share of
// the logins); "mail-changed" when it changed anything.
Status refresh(AppState& state, const std::string& account, const std::string& folder);

// The older-mail step on an open session for the folder key `folder` whose server mailbox
// is `mailbox`: headers of up to 100 of the newest messages below the newest stored
// (non-transient) UID that have no stored row, but for the messages noted as unreadable
// lately and those cut off and waiting to be asked again (the sync passes ask them): a
// message an earlier fetch left in a gap comes first, then older ones. With
// `reconnect`, it goes on past a message that makes the server drop the connection, as far
// as the account's logins allow (fetch_headers).
Result<FetchOutcome> load_older_messages(AppState& state, ImapSession& session,
                                         const std::string& account, const std::string& folder,
                                         const std::string& mailbox,
                                         const Reconnect* reconnect = nullptr);

// load_older_messages on the synchronisation lane (with the reconnect rule) as the user's own
// work, then
// "mail-changed" when anything was stored. The answer counts the older messages the call went
// through: stored, or left out as unreadable; a call cut short answers at least 1. So 0
// means there is nothing older left to fetch, while a batch the server could not read, or
// could not read within one call, is no end of the folder.
Result<uint32_t> load_more(AppState& state, const std::string& account, const std::string& folder);

}  // namespace ormel
