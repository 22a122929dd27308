/*
 * Carries out each step of the `pending_ops` table as one prepared statement. A row is inserted
 * 'queued', listed once its run_after has come, and claimed by moving it from 'queued' to
 * 'running'. It is then deleted when done or put back 'queued' with a later run_after. The cancel,
 * the hold and the claim each carry status='queued' in their WHERE and report whether a row
 * changed, so of a claim and a cancel of the same row only one can change it.
 */
#include "store/pending_ops.h"

namespace ormel {

Result<int64_t> insert_pending_op(Database& db, const std::string& account,
                                  const std::string& folder, uint32_t uid, const std::string& op,
                                  int64_t run_after) {
  auto st = db.prepare(
      "INSERT INTO pending_ops(account, folder, uid, op, run_after) VALUES(?1,?2,?3,?4,?5)");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid).bind(4, op).bind(5, run_after);
  if (auto s = st->run(); !s) return s.take_error();
  // The id of the row just inserted on this connection; the caller's hold of the lock keeps any
  // other insert from coming in between.
  return db.last_insert_rowid();
}

Result<bool> delete_queued_pending_op(Database& db, int64_t id) {
  auto st = db.prepare("DELETE FROM pending_ops WHERE id=?1 AND status='queued'");
  if (!st) return st.take_error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.take_error();
  // changes() counts the rows of the last statement: 0 when the row is running, already gone or
  // never existed.
  return db.changes() > 0;
}

Result<bool> hold_queued_pending_op(Database& db, int64_t id, int64_t run_after) {
  auto st = db.prepare("UPDATE pending_ops SET run_after=?2 WHERE id=?1 AND status='queued'");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, run_after);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() > 0;
}

std::vector<int64_t> due_pending_op_ids(Database& db, int64_t now) {
  std::vector<int64_t> ids;
  auto st = db.prepare(
      "SELECT id FROM pending_ops WHERE status='queued' AND run_after<=?1 ORDER BY id");
  // A failed prepare gives an empty list, the same as nothing due; a failed step below keeps the
  // ids read so far.
  if (!st) return ids;
  st->bind(1, now);
  while (true) {
    auto row = st->step();
    if (!row || !*row) break;
    ids.push_back(st->column_int(0));
  }
  return ids;
}

std::optional<PendingOpRow> claim_pending_op(Database& db, int64_t id) {
  auto upd = db.prepare("UPDATE pending_ops SET status='running' WHERE id=?1 AND status='queued'");
  if (!upd) return std::nullopt;
  upd->bind(1, id);
  // Exactly one changed row means this call moved it; 0 means another pass claimed it first or it
  // was deleted.
  if (!upd->run() || db.changes() != 1) return std::nullopt;
  auto sel = db.prepare("SELECT id, account, folder, uid, op FROM pending_ops WHERE id=?1");
  if (!sel) return std::nullopt;
  sel->bind(1, id);
  auto row = sel->step();
  if (!row || !*row) return std::nullopt;
  return PendingOpRow{sel->column_int(0), sel->column_text(1), sel->column_text(2),
                      static_cast<uint32_t>(sel->column_int(3)), sel->column_text(4)};
}

Status delete_pending_op(Database& db, int64_t id) {
  auto st = db.prepare("DELETE FROM pending_ops WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id);
  return st->run();
}

Status requeue_pending_op(Database& db, int64_t id, int64_t run_after) {
  // No status test: a row in any status, 'running' included, becomes 'queued' again.
  auto st = db.prepare("UPDATE pending_ops SET status='queued', run_after=?2 WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, run_after);
  return st->run();
}

Status make_pending_ops_due(Database& db) {
  // run_after=0 makes every queued row due at any `now` of 0 or later; 'running' rows keep their
  // time.
  return db.exec("UPDATE pending_ops SET run_after=0 WHERE status='queued'");
}

}  // namespace ormel
