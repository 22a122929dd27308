#include "store/outbox.h"

#include "store/transaction.h"

namespace ormel {

namespace {

// The row as a pass needs it, with its message or without; none when it is gone or cannot be
// read.
std::optional<OutboxRow> read_outbox_row(Database& db, int64_t id, bool with_raw = true) {
  auto sel = db.prepare(
      "SELECT id, account, env_from, env_to, compose_json, deferrals, put_off_since, subject "
      "FROM outbox WHERE id=?1");
  if (!sel) return std::nullopt;
  sel->bind(1, id);
  auto row = sel->step();
  if (!row || !*row) return std::nullopt;
  OutboxRow out;
  out.id = sel->column_int(0);
  out.account = sel->column_text(1);
  out.env_from = sel->column_text(2);
  out.env_to = sel->column_text(3);
  out.compose_json = sel->column_text(4);
  out.deferrals = sel->column_int(5);
  out.put_off_since = sel->column_int(6);
  out.subject = sel->column_text(7);
  if (!with_raw) return out;
  // Straight into the string: the message can be tens of megabytes.
  auto raw = read_blob(db, "outbox", "raw", out.id);
  if (!raw) return std::nullopt;
  out.raw = std::move(*raw);
  return out;
}

Result<std::vector<int64_t>> ids_of(Statement& st) {
  std::vector<int64_t> ids;
  for (;;) {
    auto row = st.step();
    if (!row) return row.take_error();
    if (!*row) break;
    ids.push_back(st.column_int(0));
  }
  return ids;
}

}  // namespace

Status make_outbox_due(Database& db, int64_t waiting_until) {
  auto st = db.prepare(
      "UPDATE outbox SET send_after=0 WHERE status IN ('queued','sent') OR "
      "(status='waiting' AND send_after<=?1)");
  if (!st) return st.take_error();
  st->bind(1, waiting_until);
  return st->run();
}

Status requeue_password_waits(Database& db, const std::string& account) {
  auto st = db.prepare(
      "UPDATE outbox SET status='queued', error='', send_after=0, deferrals=0 WHERE account=?1 "
      "AND status='password'");
  if (!st) return st.take_error();
  st->bind(1, account);
  return st->run();
}


namespace {

constexpr const char* INSERT_OUTBOX_ROW =
    "INSERT INTO outbox(account, raw, env_from, env_to, compose_json, subject, send_after) "
    "VALUES(?1,?2,?3,?4,?5,?6,?7)";

// The insert with every column but raw bound; the caller binds ?2.
Result<Statement> prepare_insert(Database& db, const NewOutboxRow& row) {
  auto st = db.prepare(INSERT_OUTBOX_ROW);
  if (!st) return st.take_error();
  st->bind(1, row.account)
      .bind(3, row.env_from)
      .bind(4, row.env_to)
      .bind(5, row.compose_json)
      .bind(6, row.subject)
      .bind(7, row.send_after);
  return st;
}

}  // namespace

Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row) {
  auto st = prepare_insert(db, row);
  if (!st) return st.take_error();
  st->bind_blob(2, row.raw.data(), row.raw.size());
  if (auto s = st->run(); !s) return s.take_error();
  return db.last_insert_rowid();
}

Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row, const SpoolFile& raw) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  int64_t id = 0;
  {
    auto st = prepare_insert(db, row);
    if (!st) return st.take_error();
    st->bind_zeroblob(2, raw.size());
    if (auto s = st->run(); !s) return s.take_error();
    id = db.last_insert_rowid();
  }
  if (auto s = write_blob(db, "outbox", "raw", id, raw); !s) return s.take_error();
  if (auto s = tx->commit(); !s) return s.take_error();
  return id;
}

Result<std::vector<int64_t>> due_outbox_ids(Database& db, int64_t now) {
  auto st = db.prepare(
      "SELECT id FROM outbox WHERE status IN ('queued','waiting') AND send_after<=?1 ORDER BY id");
  if (!st) return st.take_error();
  st->bind(1, now);
  return ids_of(*st);
}

std::optional<OutboxRow> claim_outbox_row(Database& db, int64_t id) {
  auto upd = db.prepare(
      "UPDATE outbox SET status='sending' WHERE id=?1 AND status IN ('queued','waiting')");
  if (!upd) return std::nullopt;
  upd->bind(1, id);
  if (!upd->run() || db.changes() != 1) return std::nullopt;
  return read_outbox_row(db, id);
}

Status mark_outbox_sent(Database& db, int64_t id, int64_t steps_at) {
  auto st = db.prepare(
      "UPDATE outbox SET status='sent', error='', send_after=?2 WHERE id=?1 AND status='sending'");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, steps_at);
  return st->run();
}

Result<std::vector<int64_t>> due_sent_ids(Database& db, int64_t now) {
  auto st = db.prepare("SELECT id FROM outbox WHERE status='sent' AND send_after<=?1 ORDER BY id");
  if (!st) return st.take_error();
  st->bind(1, now);
  return ids_of(*st);
}

std::optional<OutboxRow> claim_sent_row(Database& db, int64_t id, int64_t now, int64_t retry_at) {
  auto upd = db.prepare(
      "UPDATE outbox SET send_after=?3 WHERE id=?1 AND status='sent' AND send_after<=?2");
  if (!upd) return std::nullopt;
  upd->bind(1, id).bind(2, now).bind(3, retry_at);
  if (!upd->run() || db.changes() != 1) return std::nullopt;
  return read_outbox_row(db, id, /*with_raw=*/false);
}

Result<std::optional<std::string>> outbox_raw(Database& db, int64_t id) {
  auto sel = db.prepare("SELECT 1 FROM outbox WHERE id=?1");
  if (!sel) return sel.take_error();
  sel->bind(1, id);
  auto row = sel->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<std::string>();
  auto raw = read_blob(db, "outbox", "raw", id);
  if (!raw) return raw.take_error();
  return std::optional<std::string>(std::move(*raw));
}

Status put_off_sent_rows(Database& db, const std::string& account, int64_t now, int64_t until) {
  auto st = db.prepare(
      "UPDATE outbox SET send_after=?3, put_off_since=CASE WHEN put_off_since=0 THEN ?2 ELSE "
      "put_off_since END WHERE account=?1 AND status='sent'");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, now).bind(3, until);
  return st->run();
}

Result<int64_t> first_put_off(Database& db, const std::string& account) {
  auto st = db.prepare(
      "SELECT COALESCE(MIN(put_off_since), 0) FROM outbox WHERE account=?1 AND status='sent' AND "
      "put_off_since>0");
  if (!st) return st.take_error();
  st->bind(1, account);
  auto row = st->step();
  if (!row) return row.take_error();
  return *row ? st->column_int(0) : int64_t{0};
}

Result<std::vector<std::pair<int64_t, std::string>>> sent_rows_put_off_before(
    Database& db, const std::string& account, int64_t before) {
  auto st = db.prepare(
      "SELECT id, subject FROM outbox WHERE account=?1 AND status='sent' AND put_off_since>0 AND "
      "put_off_since<?2 ORDER BY id");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, before);
  std::vector<std::pair<int64_t, std::string>> rows;
  for (;;) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    rows.emplace_back(st->column_int(0), st->column_text(1));
  }
  return rows;
}

Status make_sent_row_due(Database& db, int64_t id) {
  auto st = db.prepare("UPDATE outbox SET send_after=0 WHERE id=?1 AND status='sent'");
  if (!st) return st.take_error();
  st->bind(1, id);
  return st->run();
}

Result<std::optional<int64_t>> sent_row_next_try(Database& db, int64_t id) {
  auto st = db.prepare("SELECT send_after FROM outbox WHERE id=?1 AND status='sent'");
  if (!st) return st.take_error();
  st->bind(1, id);
  auto row = st->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<int64_t>();
  return std::optional<int64_t>(st->column_int(0));
}

Result<bool> requeue_outbox_row(Database& db, int64_t id) {
  auto st = db.prepare(
      "UPDATE outbox SET status='queued', error='', send_after=0, deferrals=0 WHERE id=?1 AND "
      "status NOT IN ('sending','sent')");
  if (!st) return st.take_error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Status set_outbox_deferred(Database& db, int64_t id, std::string_view status,
                           std::string_view error, int64_t send_after) {
  auto st = db.prepare(
      "UPDATE outbox SET status=?2, error=?3, send_after=?4, deferrals=deferrals+1 WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, status).bind(3, error).bind(4, send_after);
  return st->run();
}

Status set_outbox_state(Database& db, int64_t id, std::string_view status,
                        std::string_view error, int64_t send_after) {
  auto st = db.prepare(
      "UPDATE outbox SET status=?2, error=?3, send_after=?4, deferrals=0 WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, status).bind(3, error).bind(4, send_after);
  return st->run();
}

Status delete_outbox_row(Database& db, int64_t id) {
  auto st = db.prepare("DELETE FROM outbox WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id);
  return st->run();
}

Result<std::vector<OutboxItem>> list_outbox_rows(Database& db) {
  auto st = db.prepare(
      "SELECT id, account, subject, status, error, send_after FROM outbox WHERE status<>'sent' "
      "ORDER BY id");
  if (!st) return st.take_error();
  std::vector<OutboxItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    items.push_back(OutboxItem{st->column_int(0), st->column_text(1), st->column_text(2),
                               st->column_text(3), st->column_text(4), st->column_int(5)});
  }
  return items;
}

Result<std::optional<std::string>> cancellable_compose_json(Database& db, int64_t id) {
  auto sel = db.prepare("SELECT compose_json FROM outbox WHERE id=?1 AND status NOT IN ('sending','sent')");
  if (!sel) return sel.take_error();
  sel->bind(1, id);
  auto row = sel->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(sel->column_text(0));
}

Result<bool> delete_unless_sending(Database& db, int64_t id) {
  auto del = db.prepare("DELETE FROM outbox WHERE id=?1 AND status NOT IN ('sending','sent')");
  if (!del) return del.take_error();
  del->bind(1, id);
  if (auto s = del->run(); !s) return s.take_error();
  return db.changes() == 1;
}

}  // namespace ormel
