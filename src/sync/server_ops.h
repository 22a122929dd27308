#pragma once
// Changes to single messages on the server: moving, deleting for good, expunging one UID.
// Mailboxes here are server names, not folder keys. Used by the pending-operations worker,
// the outbox and the draft saving.
#include <cstdint>
#include <string>

#include "core/error.h"

namespace ormel {

class ImapSession;

// UID EXPUNGE of the one message with UIDPLUS; plain EXPUNGE without it (which also removes
// other messages of the selected mailbox already marked \Deleted).
Status expunge_uid(ImapSession& session, uint32_t uid);

// Marks the message \Deleted in `mailbox` and expunges it.
Status delete_forever(ImapSession& session, const std::string& mailbox, uint32_t uid);

// UID MOVE where the server offers MOVE; otherwise UID COPY, STORE \Deleted and expunge.
Status move_on_server(ImapSession& session, const std::string& source, uint32_t uid,
                      const std::string& destination);

}  // namespace ormel
