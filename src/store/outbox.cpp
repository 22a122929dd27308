/*
 * Keeps outgoing mail as a row in outbox with its message bytes in outbox_raw under the same id,
 * and moves each row through text statuses. Each update is guarded by a status test, so it acts
 * only on a row in the expected state, and db.changes() tells whether it did. A send claims a
 * 'queued' or 'waiting' row as 'sending', marks it 'delivering' before the message's end goes out,
 * then records an outcome or 'sent'. 'sent' rows are later claimed again by time and either put
 * off or made 'unfiled', which drops their message. Rows left mid-send become 'queued' or
 * 'unsure'; a send_after of 9223372036854775807, the largest 64-bit integer, is never due.
 */
#include "store/outbox.h"

#include "store/schema.h"
#include "store/texts.h"
#include "store/transaction.h"

namespace ormel {

namespace {

// A row is due once `now` (?1) has reached its time, or when its time lies further ahead than
// the wait it was given: the clock was put back since, and waiting for it to catch up again
// would hold the mail for as long as it was put back.
#define OUTBOX_DUE \
  "(send_after<=?1 OR (send_after-?1>wait AND send_after<9223372036854775807))"

// The row as a pass needs it; none when it is gone or cannot be read.
std::optional<OutboxRow> read_outbox_row(Database& db, int64_t id) {
  // Any failure to prepare or step gives none; callers that already know the row exists turn that
  // into a storage error.
  auto sel = db.prepare(
      "SELECT id, account, env_from, env_to, compose_json, subject, deferrals, tries "
      "FROM outbox WHERE id=?1");
  if (!sel) return std::nullopt;
  sel->bind(1, id);
  auto row = sel->step();
  if (!row || !*row) return std::nullopt;
  OutboxRow out;
  // Column indexes follow the order of the SELECT above.
  out.id = sel->column_int(0);
  out.account = sel->column_text(1);
  out.env_from = sel->column_text(2);
  out.env_to = sel->column_text(3);
  out.compose_json = sel->column_text(4);
  out.subject = sel->column_text(5);
  out.deferrals = sel->column_int(6);
  out.tries = sel->column_int(7);
  return out;
}

// Reads column 0 as an integer and column 1 as text; the second column is the account for the due
// lists and the status for rows_left_in_a_send.
Result<std::vector<std::pair<int64_t, std::string>>> rows_of(Statement& st) {
  std::vector<std::pair<int64_t, std::string>> rows;
  for (;;) {
    auto row = st.step();
    if (!row) return row.take_error();
    if (!*row) break;
    rows.emplace_back(st.column_int(0), st.column_text(1));
  }
  return rows;
}

// One UPDATE of a single row by id (?1) that must change exactly that row.
Status update_one(Database& db, Statement& st) {
  if (auto s = st.run(); !s) return s;
  // A row already moved to another status changes nothing, and that becomes an error rather than
  // silent success.
  if (db.changes() != 1) return storage_error(NO_ROW_CAUSE);
  return {};
}

// Whether the store still holds messages of an older outbox beside this one (schema.h).
Result<bool> older_outbox_beside(Database& db) { return table_exists(db, "outbox_older"); }

// The row without its message; the new id. The caller holds a transaction.
Result<int64_t> insert_row(Database& db, const NewOutboxRow& row) {
  // Status, error, deferrals and tries are not set here, so they take whatever the table gives new
  // rows.
  auto st = db.prepare(
      "INSERT INTO outbox(account, env_from, env_to, compose_json, subject, send_after, wait) "
      "VALUES(?1,?2,?3,?4,?5,?6,?7)");
  if (!st) return st.take_error();
  st->bind(1, row.account)
      .bind(2, row.env_from)
      .bind(3, row.env_to)
      .bind(4, row.compose_json)
      .bind(5, row.subject)
      .bind(6, row.send_after)
      .bind(7, row.wait);
  if (auto s = st->run(); !s) return s.take_error();
  // The rowid of this insert becomes the id under which outbox_raw stores the message.
  return db.last_insert_rowid();
}

}  // namespace

Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row) {
  // Both inserts commit together; an early return leaves the transaction uncommitted.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  auto id = insert_row(db, row);
  if (!id) return id;
  auto st = db.prepare("INSERT INTO outbox_raw(id, raw) VALUES(?1,?2)");
  if (!st) return st.take_error();
  st->bind(1, *id).bind_blob(2, row.raw.data(), row.raw.size());
  if (auto s = st->run(); !s) return s.take_error();
  if (auto s = tx->commit(); !s) return s.take_error();
  return id;
}

Result<int64_t> insert_outbox_row(Database& db, const NewOutboxRow& row, const SpoolFile& raw) {
  // A message may take more room than the disk has left. The log is written back first, so
  // that what such a message wrote can be given back (Transaction) without room to write
  // anything else.
  (void)db.truncate_log();
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  auto id = insert_row(db, row);
  if (!id) return id;
  {
    auto st = db.prepare("INSERT INTO outbox_raw(id, raw) VALUES(?1,?2)");
    if (!st) return st.take_error();
    // The row is created with a zero-filled blob of the spool file's size, which write_blob then
    // fills in place.
    st->bind(1, *id).bind_zeroblob(2, raw.size());
    if (auto s = st->run(); !s) return s.take_error();
  }
  if (auto s = write_blob(db, "outbox_raw", "raw", *id, raw); !s) return s.take_error();
  if (auto s = tx->commit(); !s) return s.take_error();
  return id;
}

Result<std::optional<OutboxRow>> outbox_row_in(Database& db, int64_t id, std::string_view status) {
  // The status test runs first, so a row in another status gives an empty optional and not an
  // error.
  auto sel = db.prepare("SELECT 1 FROM outbox WHERE id=?1 AND status=?2");
  if (!sel) return sel.take_error();
  sel->bind(1, id).bind(2, status);
  auto row = sel->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<OutboxRow>();
  auto read = read_outbox_row(db, id);
  // The row passed the status test but could not be read, so this is an error and not "not found".
  if (!read) return storage_error(NO_ROW_CAUSE);
  return read;
}

Result<std::optional<std::string>> outbox_raw(Database& db, int64_t id) {
  const char* table = "outbox_raw";
  {
    // outbox_raw is looked up first; outbox_older is tried only when that table exists and holds a
    // non-empty message for the id.
    auto sel = db.prepare("SELECT 1 FROM outbox_raw WHERE id=?1");
    if (!sel) return sel.take_error();
    sel->bind(1, id);
    auto row = sel->step();
    if (!row) return row.take_error();
    if (!*row) {
      // A row of an older outbox keeps its message where that outbox left it.
      auto older = older_outbox_beside(db);
      if (!older) return older.take_error();
      if (!*older) return std::optional<std::string>();
      auto in_row = db.prepare("SELECT 1 FROM outbox_older WHERE id=?1 AND length(raw)>0");
      if (!in_row) return in_row.take_error();
      in_row->bind(1, id);
      auto found = in_row->step();
      if (!found) return found.take_error();
      if (!*found) return std::optional<std::string>();
      table = "outbox_older";
    }
  }
  // Straight into the string: the message can be tens of megabytes.
  auto raw = read_blob(db, table, "raw", id);
  if (!raw) return raw.take_error();
  return std::optional<std::string>(std::move(*raw));
}

Result<std::vector<std::pair<int64_t, std::string>>> due_outbox_rows(Database& db, int64_t now) {
  // Oldest rows first, by id.
  auto st = db.prepare("SELECT id, account FROM outbox WHERE status IN ('queued','waiting') AND " OUTBOX_DUE
                       " ORDER BY id");
  if (!st) return st.take_error();
  st->bind(1, now);
  return rows_of(*st);
}

Result<std::vector<std::pair<int64_t, std::string>>> due_sent_rows(Database& db, int64_t now) {
  auto st = db.prepare("SELECT id, account FROM outbox WHERE status='sent' AND " OUTBOX_DUE
                       " ORDER BY id");
  if (!st) return st.take_error();
  st->bind(1, now);
  return rows_of(*st);
}

Result<std::optional<OutboxRow>> claim_outbox_row(Database& db, int64_t id, int64_t now,
                                                  bool due) {
  // The claim and the read land together: a row claimed and not read would be left 'sending'.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  // ?3 set to 1 claims the row whatever its time; the status guard means a row taken by another
  // pass is left alone.
  auto upd = db.prepare("UPDATE outbox SET status='sending' WHERE id=?2 AND "
                        "status IN ('queued','waiting') AND (?3 OR " OUTBOX_DUE ")");
  if (!upd) return upd.take_error();
  upd->bind(1, now).bind(2, id).bind(3, due ? 1 : 0);
  if (auto s = upd->run(); !s) return s.take_error();
  // Nothing changed, so returning without commit loses nothing; the empty optional means "not
  // claimed".
  if (db.changes() != 1) return std::optional<OutboxRow>();
  auto row = read_outbox_row(db, id);
  if (!row) return storage_error(db.handle());
  if (auto s = tx->commit(); !s) return s.take_error();
  return row;
}

Status mark_outbox_delivering(Database& db, int64_t id) {
  // On the disk before the message's end goes out: a power cut right after must not take the
  // mark back, or the next start would send the message again.
  SyncedCommits synced(db);
  // update_one turns a row that is gone or not 'sending' into an error.
  auto st = db.prepare("UPDATE outbox SET status='delivering' WHERE id=?1 AND status='sending'");
  if (!st) return st.take_error();
  st->bind(1, id);
  return update_one(db, *st);
}

Result<bool> set_outbox_outcome(Database& db, int64_t id, std::string_view status,
                                std::string_view error, int64_t send_after, int64_t wait,
                                bool deferred, bool too_slow) {
  // A deferral adds one to deferrals and any other outcome resets it: 2 becomes 3 or 0. too_slow
  // adds one to tries. False means the row had left 'sending' and 'delivering'.
  auto st = db.prepare(
      "UPDATE outbox SET status=?2, error=?3, send_after=?4, wait=?6, "
      "deferrals=CASE WHEN ?5 THEN deferrals+1 ELSE 0 END, "
      "tries=tries+?7 "
      "WHERE id=?1 AND status IN ('sending','delivering')");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, status).bind(3, error).bind(4, send_after).bind(5, deferred ? 1 : 0);
  st->bind(6, wait).bind(7, too_slow ? 1 : 0);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Result<bool> mark_outbox_sent(Database& db, int64_t id) {
  // 'unsure' is accepted too, so a send left in doubt can still be confirmed; the counters are
  // cleared for the later pass over 'sent' rows.
  auto st = db.prepare(
      "UPDATE outbox SET status='sent', error='', send_after=0, deferrals=0, tries=0 "
      "WHERE id=?1 AND status IN ('delivering','unsure')");
  if (!st) return st.take_error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

std::optional<OutboxRow> claim_sent_row(Database& db, int64_t id, int64_t now, int64_t retry_at) {
  // wait becomes retry_at-now, which feeds OUTBOX_DUE's clock test: now 1000 and retry_at 1600
  // give wait 600, and if the clock goes back to 900, 1600-900=700 > 600 makes the row due at
  // once.
  auto upd = db.prepare("UPDATE outbox SET send_after=?3, wait=?3-?1 WHERE id=?2 AND status='sent' "
                        "AND " OUTBOX_DUE);
  if (!upd) return std::nullopt;
  upd->bind(1, now).bind(2, id).bind(3, retry_at);
  // Only a row that was 'sent' and due is claimed; another pass that moved its time first leaves
  // changes() at 0.
  if (!upd->run() || db.changes() != 1) return std::nullopt;
  return read_outbox_row(db, id);
}

Status put_off_sent_row(Database& db, int64_t id, int64_t now, int64_t until, bool uncoded,
                        bool a_try) {
  // uncoded adds one to deferrals and a_try adds one to tries; wait is until-now, as in
  // claim_sent_row.
  auto st = db.prepare(
      "UPDATE outbox SET send_after=?2, wait=?2-?4, tries=tries+?5, deferrals=deferrals+?3 "
      "WHERE id=?1 AND status='sent'");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, until).bind(3, uncoded ? 1 : 0).bind(4, now).bind(5, a_try ? 1 : 0);
  return st->run();
}

Status put_off_account_sent_rows(Database& db, const std::string& account, int64_t now,
                                 int64_t until) {
  // Only rows due before until move; a row already set later keeps its own time.
  auto st = db.prepare(
      "UPDATE outbox SET send_after=?2, wait=?2-?3 WHERE account=?1 AND status='sent' AND "
      "send_after<?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, until).bind(3, now);
  return st->run();
}

Status put_off_all_sent_rows(Database& db, int64_t now, int64_t until) {
  // The same put-off as the one above, over every account's 'sent' rows.
  auto st = db.prepare(
      "UPDATE outbox SET send_after=?1, wait=?1-?2 WHERE status='sent' AND send_after<?1");
  if (!st) return st.take_error();
  st->bind(1, until).bind(2, now);
  return st->run();
}

Result<bool> hold_queued_outbox_row(Database& db, int64_t id, int64_t send_after, int64_t wait) {
  // Only a 'queued' row takes the new time; false otherwise.
  auto st = db.prepare("UPDATE outbox SET send_after=?2, wait=?3 WHERE id=?1 AND status='queued'");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, send_after).bind(3, wait);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Result<bool> requeue_outbox_row(Database& db, int64_t id) {
  // Rows that are 'sending', 'delivering', 'sent' or 'unfiled' are left alone; the others start
  // over with cleared counters.
  auto st = db.prepare(
      "UPDATE outbox SET status='queued', error='', send_after=0, deferrals=0, tries=0 "
      "WHERE id=?1 AND status IN ('queued','waiting','password','error','unsure','editing')");
  if (!st) return st.take_error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Status delete_outbox_row(Database& db, int64_t id) {
  // No status guard: a row in any status is deleted.
  auto st = db.prepare("DELETE FROM outbox WHERE id=?1");
  if (!st) return st.take_error();
  st->bind(1, id);
  return st->run();
}

Result<bool> mark_outbox_unfiled(Database& db, int64_t id, std::string_view message) {
  // The table check runs before the transaction begins.
  auto older = older_outbox_beside(db);
  if (!older) return older.take_error();
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  auto st = db.prepare(
      "UPDATE outbox SET status='unfiled', error=?2, send_after=9223372036854775807 "
      "WHERE id=?1 AND status='sent'");
  if (!st) return st.take_error();
  st->bind(1, id).bind(2, message);
  if (auto s = st->run(); !s) return s.take_error();
  // Returning without commit leaves the row and its message as they were.
  if (db.changes() != 1) return false;
  // Its message goes, wherever it is.
  for (const char* sql :
       {"DELETE FROM outbox_raw WHERE id=?1", *older ? "DELETE FROM outbox_older WHERE id=?1" : ""}) {
    if (!*sql) continue;
    auto raw = db.prepare(sql);
    if (!raw) return raw.take_error();
    raw->bind(1, id);
    if (auto s = raw->run(); !s) return s.take_error();
  }
  if (auto s = tx->commit(); !s) return s.take_error();
  return true;
}

Result<bool> delete_unfiled_row(Database& db, int64_t id) {
  // Only 'unfiled' rows are deleted; false otherwise.
  auto st = db.prepare("DELETE FROM outbox WHERE id=?1 AND status='unfiled'");
  if (!st) return st.take_error();
  st->bind(1, id);
  if (auto s = st->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Result<std::vector<OutboxItem>> list_outbox_rows(Database& db) {
  // 'sent' rows are hidden; 'unfiled', 'unsure' and the rest are listed.
  auto st = db.prepare(
      "SELECT id, account, subject, status, error, send_after FROM outbox WHERE status<>'sent' "
      "ORDER BY id");
  if (!st) return st.take_error();
  std::vector<OutboxItem> items;
  for (;;) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    // Field order follows the SELECT's columns.
    items.push_back(OutboxItem{st->column_int(0), st->column_text(1), st->column_text(2),
                               st->column_text(3), st->column_text(4), st->column_int(5)});
  }
  return items;
}

Result<std::optional<std::string>> cancellable_compose_json(Database& db, int64_t id) {
  // The same statuses as delete_unless_sending and mark_outbox_editing: rows in a send, sent or in
  // doubt are excluded.
  auto sel = db.prepare(
      "SELECT compose_json FROM outbox WHERE id=?1 AND "
      "status IN ('queued','waiting','password','error','editing')");
  if (!sel) return sel.take_error();
  sel->bind(1, id);
  auto row = sel->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<std::string>();
  return std::optional<std::string>(sel->column_text(0));
}

Result<bool> delete_unless_sending(Database& db, int64_t id) {
  auto del = db.prepare(
      "DELETE FROM outbox WHERE id=?1 AND status IN ('queued','waiting','password','error','editing')");
  if (!del) return del.take_error();
  del->bind(1, id);
  if (auto s = del->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Result<bool> mark_outbox_editing(Database& db, int64_t id) {
  // 'editing' is in its own list, so marking twice still succeeds; the send_after value keeps the
  // row from ever being due.
  auto upd = db.prepare(
      "UPDATE outbox SET status='editing', error='', send_after=9223372036854775807, deferrals=0, "
      "tries=0 WHERE id=?1 AND status IN ('queued','waiting','password','error','editing')");
  if (!upd) return upd.take_error();
  upd->bind(1, id);
  if (auto s = upd->run(); !s) return s.take_error();
  return db.changes() == 1;
}

Status make_outbox_due(Database& db, int64_t sent_not_before) {
  // With ?1=500, a 'sent' row at 900 becomes 500, one at 300 becomes 0, and any 'queued' or
  // 'waiting' row becomes 0.
  auto st = db.prepare(
      "UPDATE outbox SET send_after=CASE WHEN status='sent' AND send_after>=?1 THEN ?1 ELSE 0 END "
      "WHERE status IN ('queued','waiting','sent')");
  if (!st) return st.take_error();
  st->bind(1, sent_not_before);
  return st->run();
}

Status requeue_password_waits(Database& db, const std::string& account) {
  // Unlike requeue_outbox_row, tries is kept.
  auto st = db.prepare(
      "UPDATE outbox SET status='queued', error='', send_after=0, deferrals=0 WHERE account=?1 "
      "AND status='password'");
  if (!st) return st.take_error();
  st->bind(1, account);
  return st->run();
}

Result<std::vector<std::string>> accounts_waiting_for_password(Database& db) {
  // DISTINCT gives each account once, however many of its rows wait.
  auto st = db.prepare("SELECT DISTINCT account FROM outbox WHERE status='password'");
  if (!st) return st.take_error();
  std::vector<std::string> accounts;
  for (;;) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) return accounts;
    accounts.push_back(st->column_text(0));
  }
}

namespace {

// The settling of the rows a process left in the middle of a send: of all of them (`id` 0), or
// of one. The caller holds a transaction.
Status settle_left_in_a_send(Database& db, int64_t id, std::string_view in_doubt_text) {
  {
    // ?1=0 matches every row; a row only 'sending' had not yet had its message's end sent, so it
    // goes back to 'queued'.
    auto st = db.prepare("UPDATE outbox SET status='queued' WHERE status='sending' AND (?1=0 OR id=?1)");
    if (!st) return st.take_error();
    st->bind(1, id);
    if (auto s = st->run(); !s) return s;
  }
  // A 'delivering' row may have gone out, so it becomes 'unsure' and is never due until requeued
  // or marked sent.
  auto st = db.prepare(
      "UPDATE outbox SET status='unsure', error=?1, send_after=9223372036854775807, "
      "deferrals=0 WHERE status='delivering' AND (?2=0 OR id=?2)");
  if (!st) return st.take_error();
  st->bind(1, in_doubt_text).bind(2, id);
  return st->run();
}

}  // namespace

Result<std::vector<std::pair<int64_t, std::string>>> rows_left_in_a_send(Database& db) {
  // rows_of's second column here is the status, not the account.
  auto st = db.prepare(
      "SELECT id, status FROM outbox WHERE status IN ('sending','delivering') ORDER BY id");
  if (!st) return st.take_error();
  return rows_of(*st);
}

Status settle_outbox_rows(Database& db, const std::vector<int64_t>& ids,
                          std::string_view in_doubt_text) {
  // All ids settle in one transaction; the first failure returns without committing.
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  for (int64_t id : ids)
    if (auto s = settle_left_in_a_send(db, id, in_doubt_text); !s) return s;
  return tx->commit();
}

Status settle_outbox_at_start(Database& db, std::string_view in_doubt_text) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  if (auto s = settle_left_in_a_send(db, 0, in_doubt_text); !s) return s;
  {
    // After a start, every 'sent' row becomes due at once.
    auto st = db.prepare("UPDATE outbox SET send_after=0 WHERE status='sent'");
    if (!st) return st.take_error();
    if (auto s = st->run(); !s) return s;
  }
  return tx->commit();
}

}  // namespace ormel
