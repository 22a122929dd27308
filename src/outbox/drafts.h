#pragma once
// Unsent work kept in the account's drafts folder on the server, and the APPEND that also
// files the copy of sent mail.
#include <string>
#include <string_view>

#include "compose/compose.h"
#include "core/error.h"
#include "imap/imap_error.h"
#include "outbox/texts.h"
#include "util/spool_file.h"

namespace ormel {

struct AppState;
class ImapSession;

// APPEND of `raw` unchanged to `mailbox` (the server's own name) with \Seen, plus \Draft for
// a draft. The session forgets its selected mailbox afterwards. Errors through
// map_imap_error: "offline" for a broken connection, "other" for a refusal.
Status imap_append(ImapSession& session, const std::string& mailbox, std::string_view raw,
                   bool draft);
// The same with the client's own error, for a caller that tells refusals apart by their
// response code (map_imap_error gives the CommandError).
ImapStatus imap_append_raw(ImapSession& session, const std::string& mailbox, std::string_view raw,
                           bool draft);
// The same from a spool file, read in pieces as it goes out.
Status imap_append(ImapSession& session, const std::string& mailbox, const SpoolFile& raw,
                   bool draft);

// Builds the Compose as a draft and appends it to the drafts folder on the account's
// interactive lane (reconnecting once when the cached session turns out dead); then removes
// the draft it was opened from (draft_uid), on the server and locally, and resyncs the
// folder ("mail-changed" for "drafts" when that changed something).
Status save_draft(AppState& state, const Compose& compose);

}  // namespace ormel
