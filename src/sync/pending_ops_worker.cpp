#include "sync/pending_ops_worker.h"

#include <optional>
#include <vector>

#include "core/events.h"
#include "sync/folders.h"
#include "sync/server_ops.h"
#include "sync/session.h"
#include "sync/session_cache.h"
#include "sync/sync.h"
#include "imap/imap_sequence_set.h"
#include "state/app_state.h"
#include "store/folder_state.h"
#include "store/messages.h"
#include "store/pending_ops.h"
#include "sync/texts.h"

namespace ormel {
namespace {

constexpr int64_t OFFLINE_RETRY_SECONDS = 20;

std::vector<int64_t> due_ids(AppState& state) {
  std::lock_guard lock(state.db_mutex);
  return due_pending_op_ids(state.db, state.now());
}

// Claims the row and reads it back; nothing when another pass or an undo got there first, or
// the row cannot be read (it then stays 'running' until the next start).
std::optional<PendingOpRow> claim(AppState& state, int64_t id) {
  std::lock_guard lock(state.db_mutex);
  return claim_pending_op(state.db, id);
}

// The row names its message by UID, which means that message only while the mailbox keeps
// the UIDVALIDITY the folder was read with; after a change the UID may name another one.
Status check_same_numbering(AppState& state, const PendingOpRow& op, ImapSession& session,
                            const std::string& mailbox) {
  auto status = select_folder(session, mailbox);
  if (!status) return status.take_error();
  std::optional<uint32_t> stored;
  {
    std::lock_guard lock(state.db_mutex);
    stored = stored_uid_validity(state.db, op.account, op.folder);
  }
  if (stored && status->uid_validity.value_or(0) != *stored) {
    return CommandError::other(FOLDER_RENUMBERED_MESSAGE);
  }
  return {};
}

// The server work of one operation, on the account's background-write lane.
Status carry_out(AppState& state, const PendingOpRow& op, std::optional<std::string> source,
                 ImapSession& session) {
  if (!source) source = server_folder_name(state, op.account, op.folder);
  if (!source) return CommandError::other(SOURCE_FOLDER_MISSING_MESSAGE);
  if (auto same = check_same_numbering(state, op, session, *source); !same) return same;
  if (op.op == "trash") {
    auto trash = server_folder_name(state, op.account, "trash");
    if (trash) return move_on_server(session, *source, op.uid, *trash);
    return delete_forever(session, *source, op.uid);
  }
  if (op.op == "inbox") return move_on_server(session, *source, op.uid, "INBOX");
  if (op.op == "forever") return delete_forever(session, *source, op.uid);
  if (op.op.compare(0, 5, "move:") == 0) {
    auto dest = server_folder_name(state, op.account, op.op.substr(5));
    if (!dest) return CommandError::other(DESTINATION_FOLDER_MISSING_MESSAGE);
    return move_on_server(session, *source, op.uid, *dest);
  }
  return CommandError::other(DESTINATION_FOLDER_MISSING_MESSAGE);
}

std::optional<std::string> destination_key(const std::string& op) {
  if (op == "trash") return std::string("trash");
  if (op == "inbox") return std::string("inbox");
  if (op.compare(0, 5, "move:") == 0) return op.substr(5);
  return std::nullopt;
}

void run_one(AppState& state, int64_t id) {
  auto op = claim(state, id);
  if (!op) return;
  std::optional<std::string> source = server_folder_name(state, op->account, op->folder);
  Status result = with_session(state, op->account, LANE_WRITE, [&](ImapSession& session) -> Status {
    return carry_out(state, *op, source, session);
  });

  if (result.ok()) {
    {
      std::lock_guard lock(state.db_mutex);
      (void)delete_message(state.db, op->account, op->folder, op->uid);
      (void)delete_pending_op(state.db, op->id);
    }
    emit_mail_changed(*state.events, op->account, op->folder);
    if (auto dest = destination_key(op->op)) {
      auto changed = sync_folder(state, op->account, *dest);
      if (changed.ok() && *changed) emit_mail_changed(*state.events, op->account, *dest);
    }
    return;
  }

  // A refused login never costs the user a queued move: the row waits (quietly, while the
  // refusal stands) until the password is put right. Nor does a server that asked to wait.
  if (result.error().kind == ErrorKind::Offline || result.error().kind == ErrorKind::Auth ||
      asks_to_wait(result.error())) {
    std::lock_guard lock(state.db_mutex);
    (void)requeue_pending_op(state.db, op->id, state.now() + OFFLINE_RETRY_SECONDS);
    return;
  }

  {
    std::lock_guard lock(state.db_mutex);
    (void)delete_pending_op(state.db, op->id);
  }
  emit_mail_changed(*state.events, op->account, op->folder);
  emit_op_failed(*state.events, result.error().message);
}

}  // namespace

void run_pending_ops(AppState& state) {
  for (int64_t id : due_ids(state)) run_one(state, id);
}

void run_pending_ops_worker(std::shared_ptr<AppState> state) {
  while (true) {
    state->clock->sleep_ms(700);
    run_pending_ops(*state);
  }
}

void mark_seen_on_server(std::shared_ptr<AppState> state, std::string account, std::string folder,
                         uint32_t uid) {
  auto mailbox = server_folder_name(*state, account, folder);
  if (!mailbox) return;
  (void)with_session(*state, account, LANE_WRITE, [&](ImapSession& session) -> Status {
    if (auto s = ensure_selected(session, *mailbox); !s) return s;
    auto r = session.client.uid_store(SequenceSet::of({uid}), "+FLAGS (\\Seen)");
    if (!r) return map_imap_error(r.error());
    return {};
  });
}

}  // namespace ormel
