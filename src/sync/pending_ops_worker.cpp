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

namespace ormel {
namespace {

constexpr int64_t OFFLINE_RETRY_SECONDS = 20;
const char* const SOURCE_FOLDER_MISSING = "Mappen finns inte.";
const char* const DESTINATION_FOLDER_MISSING = "Mappen finns inte längre.";

struct ClaimedOp {
  int64_t id;
  std::string account;
  std::string folder;
  uint32_t uid;
  std::string op;
};

std::vector<int64_t> due_ids(AppState& state) {
  std::vector<int64_t> ids;
  std::lock_guard lock(state.db_mutex);
  auto st = state.db.prepare(
      "SELECT id FROM pending_ops WHERE status='queued' AND run_after<=?1 ORDER BY id");
  if (!st) return ids;
  st->bind(1, state.now());
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    ids.push_back(st->column_int(0));
  }
  return ids;
}

// Claims the row and reads it back; nothing when another pass or an undo got there first, or
// the row cannot be read (it then stays 'running' until the next start).
std::optional<ClaimedOp> claim(AppState& state, int64_t id) {
  std::lock_guard lock(state.db_mutex);
  auto upd = state.db.prepare("UPDATE pending_ops SET status='running' WHERE id=?1 AND status='queued'");
  if (!upd) return std::nullopt;
  upd->bind(1, id);
  if (!upd->run() || state.db.changes() != 1) return std::nullopt;
  auto sel = state.db.prepare("SELECT id, account, folder, uid, op FROM pending_ops WHERE id=?1");
  if (!sel) return std::nullopt;
  sel->bind(1, id);
  auto row = sel->step();
  if (!row || !*row) return std::nullopt;
  return ClaimedOp{sel->column_int(0), sel->column_text(1), sel->column_text(2),
                   static_cast<uint32_t>(sel->column_int(3)), sel->column_text(4)};
}

void exec_ignoring(AppState& state, const char* sql, int64_t id, std::optional<int64_t> second = {}) {
  auto st = state.db.prepare(sql);
  if (!st) return;
  st->bind(1, id);
  if (second) st->bind(2, *second);
  (void)st->run();
}

// The server work of one operation, on the account's background-write lane.
Status carry_out(AppState& state, const ClaimedOp& op, std::optional<std::string> source,
                 ImapSession& session) {
  if (!source) source = server_folder_name(state, op.account, op.folder);
  if (!source) return CommandError::other(SOURCE_FOLDER_MISSING);
  if (op.op == "trash") {
    auto trash = server_folder_name(state, op.account, "trash");
    if (trash) return move_on_server(session, *source, op.uid, *trash);
    return delete_forever(session, *source, op.uid);
  }
  if (op.op == "inbox") return move_on_server(session, *source, op.uid, "INBOX");
  if (op.op == "forever") return delete_forever(session, *source, op.uid);
  if (op.op.compare(0, 5, "move:") == 0) {
    auto dest = server_folder_name(state, op.account, op.op.substr(5));
    if (!dest) return CommandError::other(DESTINATION_FOLDER_MISSING);
    return move_on_server(session, *source, op.uid, *dest);
  }
  return CommandError::other(DESTINATION_FOLDER_MISSING);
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
      auto del = state.db.prepare("DELETE FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
      if (del) {
        del->bind(1, op->account).bind(2, op->folder).bind(3, op->uid);
        (void)del->run();
      }
      exec_ignoring(state, "DELETE FROM pending_ops WHERE id=?1", op->id);
    }
    emit_mail_changed(*state.events, op->account, op->folder);
    if (auto dest = destination_key(op->op)) {
      auto changed = sync_folder(state, op->account, *dest);
      if (changed.ok() && *changed) emit_mail_changed(*state.events, op->account, *dest);
    }
    return;
  }

  if (result.error().kind == "offline") {
    std::lock_guard lock(state.db_mutex);
    exec_ignoring(state, "UPDATE pending_ops SET status='queued', run_after=?2 WHERE id=?1", op->id,
                  state.now() + OFFLINE_RETRY_SECONDS);
    return;
  }

  {
    std::lock_guard lock(state.db_mutex);
    exec_ignoring(state, "DELETE FROM pending_ops WHERE id=?1", op->id);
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
