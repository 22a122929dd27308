#pragma once
// Folder synchronisation: one pass brings the stored rows of one folder in step with the
// newest part of its server mailbox (UIDVALIDITY, flags of the newest 200 messages, messages
// gone from the server, headers of new ones). Also the two ways a mailbox gets selected.
#include <cstdint>
#include <string>

#include "core/error.h"
#include "imap/imap_client.h"

namespace ormel {

struct AppState;
class ImapSession;

// The newest this many messages (by sequence number) form the window a pass compares.
inline constexpr uint32_t SYNC_WINDOW = 200;

// Sends SELECT always. `session.selected` is none while it runs and on failure, `name` after
// success.
Result<MailboxStatus> select_folder(ImapSession& session, const std::string& name);

// Selects `name` unless the session has exactly that name (byte for byte) selected already.
Status ensure_selected(ImapSession& session, const std::string& name);

// First sequence number of the window of a mailbox with `exists` messages (1 when it has at
// most 200): max(1, exists - 199).
uint32_t window_start(uint32_t exists);

// The pass on an open session, for the folder key `folder` whose server mailbox is
// `mailbox`. True when any stored row of the folder changed.
Result<bool> sync_mailbox(AppState& state, ImapSession& session, const std::string& account,
                          const std::string& folder, const std::string& mailbox);

// One pass of the folder on the account's synchronisation lane (with the reconnect rule of
// with_session). A folder key without a server mailbox gives false, no error.
Result<bool> sync_folder(AppState& state, const std::string& account, const std::string& folder);

}  // namespace ormel
