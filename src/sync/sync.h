#pragma once
// Folder synchronisation: one pass brings the stored rows of one folder in step with the
// newest part of its server mailbox (UIDVALIDITY, flags of the newest 200 messages, messages
// gone from the server, headers of new ones). Also the two ways a mailbox gets selected.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/error.h"
#include "imap/imap_client.h"
#include "sync/logins.h"
#include "sync/session.h"

namespace ormel {

struct AppState;

// The newest this many messages (by sequence number) form the window a pass compares.
inline constexpr uint32_t SYNC_WINDOW = 200;

// Sends SELECT, unless the session's opening just selected `name` and left its answer unused
// (ImapSession::fresh_status), which is then taken. `session.selected` is none while it
// runs and on failure, `name` after success.
Result<MailboxStatus> select_folder(ImapSession& session, const std::string& name);

// Selects `name` unless the session has exactly that name (byte for byte) selected already.
Status ensure_selected(ImapSession& session, const std::string& name);

// First sequence number of the window of a mailbox with `exists` messages (1 when it has at
// most 200): max(1, exists - 199).
uint32_t window_start(uint32_t exists);

// The pass on an open session, for the folder key `folder` whose server mailbox is
// `mailbox`. True when any stored row of the folder changed. The header fetch leaves out the
// messages noted as unreadable lately; with `reconnect` it goes on past a message that makes
// the server drop the connection, and what the account's logins leave no room for now waits
// in the window for a later pass (fetch_headers). Messages of the folder below the window
// whose answers were cut off are asked again with it.
Result<bool> sync_mailbox(AppState& state, ImapSession& session, const std::string& account,
                          const std::string& folder, const std::string& mailbox,
                          const Reconnect* reconnect = nullptr);

// The pass after the SELECT: `status` is its answer for `mailbox`, which must still be the
// selected mailbox unless it is empty.
Result<bool> sync_selected(AppState& state, ImapSession& session, const std::string& account,
                           const std::string& folder, const MailboxStatus& status,
                           const Reconnect* reconnect = nullptr);

// One pass of the folder on the account's synchronisation lane (with the reconnect rule of
// with_session). A folder key without a server mailbox gives false, no error. `share`: whose
// work it is (sync/logins.h); the user's own ("Hämta nya") asks the server whatever a busy
// answer to the sync said, within the user's share of the logins.
Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder,
                         LoginShare share = LoginShare::Sync);

// A pass of each folder, in turn, on the synchronisation lane, their SELECTs sent together
// (one round trip): an empty mailbox is done with its answer alone, and so is the last one,
// still selected (its pass runs first, its result counts in its turn); any other is selected
// again for its pass. `changed` is called with each folder whose rows changed, in the
// folders' order. Stops at the first failure and returns it.
using FolderChanged = std::function<void(const std::string& folder)>;
Status sync_folders(AppState& state, const std::string& account,
                    const std::vector<std::string>& folders, const FolderChanged& changed);

}  // namespace ormel
