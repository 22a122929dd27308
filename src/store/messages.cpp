/*
 * Writes and reads rows of table messages, keyed by account, folder and uid. Header rows come in
 * through an upsert that keeps existing headers. Flags, raw bodies and transient state are changed
 * by separate UPDATEs. The batch functions reuse one prepared statement, resetting it between
 * rows, and stop at the first failed run. Deletes report through db.changes() whether a row went.
 */
#include "store/messages.h"

namespace ormel {
namespace {

// On conflict only seen, answered and in_reply_to follow the new row; MIN keeps transient 1 only
// when the stored and new values are both 1, so an ordinary row never turns transient.
const char* const UPSERT_MESSAGE_SQL =
    "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, cc_json, subject, "
    "date, seen, has_att, size, message_id, transient, answered, in_reply_to)\n"
    "         VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15,?16)\n"
    "         ON CONFLICT(account, folder, uid) DO UPDATE SET seen=excluded.seen, "
    "answered=excluded.answered,\n"
    "           in_reply_to=excluded.in_reply_to, transient=MIN(transient, excluded.transient)";

// The 4,000,000-byte cap and the transient test leave out large and transient rows; the newest
// come first because of the date ordering.
const char* const WITHOUT_BODY_SQL =
    "SELECT uid FROM messages WHERE account=?1 AND folder=?2 AND raw IS NULL AND transient=0 AND "
    "size < 4000000\n"
    "         ORDER BY date DESC LIMIT ?3";

// changes() counts the rows changed by the statement just run, so true means at least one row was
// deleted.
Result<bool> delete_rows(Database& db, Statement st) {
  if (auto s = st.run(); !s) return s.take_error();
  return db.changes() > 0;
}

}  // namespace

namespace {

// Booleans go in as 0 or 1; the placeholder numbers match the column order of UPSERT_MESSAGE_SQL.
void bind_message(Statement& st, const MessageRow& row) {
  st.bind(1, row.account)
      .bind(2, row.folder)
      .bind(3, row.uid)
      .bind(4, row.from_name)
      .bind(5, row.from_addr)
      .bind(6, row.to_json)
      .bind(7, row.cc_json)
      .bind(8, row.subject)
      .bind(9, row.date)
      .bind(10, row.seen ? 1 : 0)
      .bind(11, row.has_att ? 1 : 0)
      .bind(12, row.size)
      .bind(13, row.message_id)
      .bind(14, row.transient ? 1 : 0)
      .bind(15, row.answered ? 1 : 0)
      .bind(16, row.in_reply_to);
}

}  // namespace

Status upsert_message(Database& db, const MessageRow& row) {
  auto st = db.prepare(UPSERT_MESSAGE_SQL);
  if (!st) return st.take_error();
  bind_message(*st, row);
  return st->run();
}

Status upsert_messages(Database& db, const std::vector<MessageRow>& rows) {
  // An empty batch succeeds without preparing anything.
  if (rows.empty()) return {};
  auto st = db.prepare(UPSERT_MESSAGE_SQL);
  if (!st) return st.take_error();
  for (const MessageRow& row : rows) {
    bind_message(*st, row);
    if (auto s = st->run(); !s) return s;
    // Reset lets the same statement run again; bind_message then replaces all 16 bindings for the
    // next row.
    st->reset();
  }
  return {};
}

Status set_message_flags(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid, bool seen, bool answered) {
  auto st = db.prepare(
      "UPDATE messages SET seen=?4, answered=?5, transient=0 WHERE account=?1 AND folder=?2 AND "
      "uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid).bind(4, seen ? 1 : 0).bind(5, answered ? 1 : 0);
  return st->run();
}

Status store_raw_message(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid, const std::string& raw) {
  // The pair holds a pointer to raw, which lives until the call returns.
  return store_raw_messages(db, account, folder, {{uid, &raw}});
}

Status store_raw_messages(Database& db, const std::string& account, const std::string& folder,
                          const std::vector<std::pair<uint32_t, const std::string*>>& bodies) {
  if (bodies.empty()) return {};
  auto st = db.prepare("UPDATE messages SET raw=?4 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  // Account and folder are bound once; the loop relies on reset keeping bindings 1 and 2 while 3
  // and 4 change per message.
  st->bind(1, account).bind(2, folder);
  for (const auto& [uid, raw] : bodies) {
    // The body is bound as a blob, so its bytes are stored as they are, with no text conversion.
    st->bind(3, uid).bind_blob(4, raw->data(), raw->size());
    if (auto s = st->run(); !s) return s;
    st->reset();
  }
  return {};
}

Status mark_message_seen(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid) {
  auto st = db.prepare("UPDATE messages SET seen=1 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  return st->run();
}

Status mark_message_answered(Database& db, const std::string& account, const std::string& folder,
                             uint32_t uid) {
  auto st = db.prepare("UPDATE messages SET answered=1 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  return st->run();
}

Result<bool> delete_message(Database& db, const std::string& account, const std::string& folder,
                            uint32_t uid) {
  auto st = db.prepare("DELETE FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  return delete_rows(db, std::move(*st));
}

Result<bool> delete_folder_messages(Database& db, const std::string& account,
                                    const std::string& folder) {
  auto st = db.prepare("DELETE FROM messages WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return delete_rows(db, std::move(*st));
}

// The values come back as stored int64_t, with no range check, unlike lowest_ordinary_uid.
Result<std::vector<int64_t>> message_uids_from(Database& db, const std::string& account,
                                               const std::string& folder, uint32_t floor) {
  auto st = db.prepare("SELECT uid FROM messages WHERE account=?1 AND folder=?2 AND uid>=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, floor);
  std::vector<int64_t> uids;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    uids.push_back(st->column_int(0));
  }
  return uids;
}

std::optional<uint32_t> lowest_ordinary_uid(Database& db, const std::string& account,
                                            const std::string& folder) {
  auto st = db.prepare(
      "SELECT MIN(uid) FROM messages WHERE account=?1 AND folder=?2 AND transient=0");
  if (!st) return std::nullopt;
  st->bind(1, account).bind(2, folder);
  auto row = st->step();
  // MIN over no matching rows still yields one row holding NULL, so the type check is what reports
  // an empty folder as none.
  if (!row || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
  int64_t uid = st->column_int(0);
  if (uid < 0 || uid > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(uid);
}

Result<std::vector<uint32_t>> messages_without_body(Database& db, const std::string& account,
                                                    const std::string& folder, int64_t limit) {
  auto st = db.prepare(WITHOUT_BODY_SQL);
  if (!st) return st.take_error();
  // The limit is bound as a parameter, so one cached statement serves every limit.
  st->bind(1, account).bind(2, folder).bind(3, limit);
  std::vector<uint32_t> uids;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    uids.push_back(static_cast<uint32_t>(st->column_int(0)));
  }
  return uids;
}

}  // namespace ormel
