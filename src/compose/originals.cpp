#include "compose/originals.h"

namespace ormel {

// Forwarding and threading need the message reader; until it is there, neither is built.
Result<std::vector<OutgoingAttachment>> forwarded_attachments(AppState&, const Compose&) {
  return std::vector<OutgoingAttachment>{};
}

std::optional<ReplyIdentifiers> reply_identifiers(AppState&, const Compose&) { return std::nullopt; }

}  // namespace ormel
