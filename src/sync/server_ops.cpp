/*
 * Carries out changes to single messages on an open session: deleting for good marks the UID
 * \Deleted and expunges it, and moving uses UID MOVE when the session has MOVE, else copy,
 * \Deleted and expunge. expunge_uid is the shared last step. Errors become CommandErrors through
 * map_imap_error, except a TRYCREATE refusal of the destination.
 */
#include "sync/server_ops.h"

#include "sync/session.h"
#include "sync/sync.h"
#include "imap/imap_sequence_set.h"
#include "sync/texts.h"

namespace ormel {

Status expunge_uid(ImapSession& session, uint32_t uid) {
  auto r = session.has_uidplus ? session.client.uid_expunge(SequenceSet::of({uid}))
                               : session.client.expunge();
  if (!r) return map_imap_error(r.error());
  return {};
}

Status delete_forever(ImapSession& session, const std::string& mailbox, uint32_t uid) {
  // The source must be selected first, because UID STORE and EXPUNGE act on the selected mailbox.
  if (auto s = ensure_selected(session, mailbox); !s) return s;
  auto r = session.client.uid_store(SequenceSet::of({uid}), "+FLAGS (\\Deleted)");
  if (!r) return map_imap_error(r.error());
  return expunge_uid(session, uid);
}

Status move_on_server(ImapSession& session, const std::string& source, uint32_t uid,
                      const std::string& destination) {
  if (auto s = ensure_selected(session, source); !s) return s;
  SequenceSet set = SequenceSet::of({uid});
  // A destination the server no longer has (renamed or deleted there) is told in the program's
  // words, not the server's.
  auto moved_error = [](const ImapError& e) {
    if (e.kind == ImapErrorKind::No && e.has_code("TRYCREATE"))
      return CommandError::other(DESTINATION_FOLDER_MISSING_MESSAGE);
    return map_imap_error(e);
  };
  if (session.has_move) {
    auto r = session.client.uid_move(set, destination);
    if (!r) return moved_error(r.error());
    return {};
  }
  // The copy comes first, so the source is marked \Deleted only once the destination holds the
  // message.
  if (auto r = session.client.uid_copy(set, destination); !r) return moved_error(r.error());
  if (auto r = session.client.uid_store(set, "+FLAGS (\\Deleted)"); !r)
    return map_imap_error(r.error());
  return expunge_uid(session, uid);
}

}  // namespace ormel
