/*
 * Gathers from an original message what a reply or a forward carries. forwarded_attachments
 * fetches the original's body once and cuts each listed attachment out of it. reply_identifiers
 * parses the locally stored raw copy for the Message-ID and the reference chain.
 */
#include "compose/originals.h"

#include <mutex>

#include "state/app_state.h"
#include "store/queries.h"
#include "sync/bodies.h"

namespace ormel {

Result<std::vector<AttachmentContent>> forwarded_attachments(AppState& state,
                                                             const Compose& compose) {
  std::vector<AttachmentContent> out;
  // Both checks come before fetch_body, so a forward with no chosen attachments, or a message that
  // is no forward, makes no fetch at all.
  if (!compose.forward_of || compose.forward_attachments.empty()) return out;
  auto raw = fetch_body(state, compose.account, compose.forward_of->folder, compose.forward_of->uid);
  if (!raw) return raw.take_error();
  // The indices are taken in the order given. One bad index fails the whole list rather than being
  // skipped.
  for (uint64_t index : compose.forward_attachments) {
    auto attachment = get_attachment(std::span<const uint8_t>(*raw), index);
    if (!attachment) return attachment.take_error();
    out.push_back(std::move(*attachment));
  }
  return out;
}

std::optional<ReplyIdentifiers> reply_identifiers(AppState& state, const Compose& compose) {
  if (!compose.reply_to) return std::nullopt;
  // Only the local copy: the server is never asked for the answered message here.
  std::lock_guard lock(state.db_mutex);
  auto raw = load_raw_message(state.db, compose.account, compose.reply_to->folder,
                              compose.reply_to->uid);
  if (!raw) return std::nullopt;
  auto parsed = parse_message_for_display(std::span<const uint8_t>(*raw));
  if (!parsed) return std::nullopt;
  return ReplyIdentifiers{parsed->message_id, parsed->references};
}

}  // namespace ormel
