#pragma once
// What a reply or a forward takes from the original message: the attachments being forwarded
// and the identifiers a reply threads on.
#include <optional>
#include <vector>

#include "compose/compose.h"
#include "compose/outgoing.h"
#include "core/error.h"

namespace ormel {

struct AppState;

// The attachments of `forward_of` named by `forward_attachments`, in that order; nothing (and
// no fetch) when either is absent or empty. The first failure is returned unchanged.
Result<std::vector<AttachmentContent>> forwarded_attachments(AppState& state,
                                                              const Compose& compose);

// The Message-ID and reference chain of the stored raw copy of `reply_to`; none when there is
// no reply, no stored copy or it does not parse. Never asks the server.
std::optional<ReplyIdentifiers> reply_identifiers(AppState& state, const Compose& compose);

}  // namespace ormel
