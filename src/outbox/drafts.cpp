#include "outbox/drafts.h"

#include <mutex>
#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "imap/imap_client.h"
#include "state/app_state.h"
#include "store/messages.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "util/utf8_text.h"

namespace ormel {

namespace {

template <class Message>
ImapStatus append_message(ImapSession& session, const std::string& mailbox, const Message& raw,
                          bool draft) {
  std::vector<std::string> flags = {"\\Seen"};
  if (draft) flags.push_back("\\Draft");
  auto appended = session.client.append(mailbox, flags, raw);
  // Whatever happened, the next command that needs a mailbox selects it again.
  session.selected.reset();
  session.fresh_status.reset();
  if (!appended) return appended.take_error();
  return {};
}

Status mapped(ImapStatus status) {
  if (!status) return map_imap_error(status.error());
  return {};
}

}  // namespace

Status imap_append(ImapSession& session, const std::string& mailbox, std::string_view raw,
                   bool draft) {
  return mapped(append_message(session, mailbox, raw, draft));
}

ImapStatus imap_append_raw(ImapSession& session, const std::string& mailbox, std::string_view raw,
                           bool draft) {
  return append_message(session, mailbox, raw, draft);
}

Status imap_append(ImapSession& session, const std::string& mailbox, const SpoolFile& raw,
                   bool draft) {
  return mapped(append_message(session, mailbox, raw, draft));
}

Status save_draft(AppState& state, const Compose& compose) {
  auto built = build_outgoing_message(state, compose, /*draft=*/true);
  if (!built) return built.take_error();
  // On disk, and a second try appends the same file again. (The builder refuses a draft too
  // large to be read back.)
  const SpoolFile raw = std::move(built->raw);

  Status saved = with_session(state, compose.account, LANE_INTERACTIVE,
                              [&](ImapSession& session) -> Status {
    auto drafts = server_folder_name(state, compose.account, "drafts");
    if (!drafts) return CommandError::other(NO_DRAFTS_FOLDER_MESSAGE);
    if (auto s = imap_append(session, *drafts, raw, /*draft=*/true); !s) return s;
    // The new copy is safe; a failure to remove the old one only leaves a duplicate.
    if (compose.draft_uid) (void)delete_forever(session, *drafts, *compose.draft_uid);
    return {};
  });
  if (!saved) return saved;

  if (compose.draft_uid) {
    std::lock_guard lock(state.db_mutex);
    (void)delete_message(state.db, compose.account, "drafts", *compose.draft_uid);
  }
  auto changed = sync_folder(state, compose.account, "drafts");
  if (changed && *changed) emit_mail_changed(state, compose.account, "drafts");
  return {};
}

}  // namespace ormel
