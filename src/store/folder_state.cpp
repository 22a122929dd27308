/*
 * Keeps two kinds of per-folder state, keyed by account and folder: the stored UIDVALIDITY in
 * folder_state and notes of messages whose fetch failed in unreadable_messages. Each function
 * prepares one statement, binds the account and folder as ?1 and ?2, and runs it or reads its
 * rows. delete_folder_state clears the state row first and the notes after it. recent_unreadable
 * prunes stale notes before reading, so what it returns and what stays stored agree.
 */
#include "store/folder_state.h"

namespace ormel {

std::optional<uint32_t> stored_uid_validity(Database& db, const std::string& account,
                                            const std::string& folder) {
  auto st = db.prepare("SELECT uidvalidity FROM folder_state WHERE account=?1 AND folder=?2");
  if (!st) return std::nullopt;
  st->bind(1, account).bind(2, folder);
  auto row = st->step();
  // A row whose value is NULL or text counts as none instead of being read as 0, and so does a
  // failed step.
  if (!row.ok() || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
  int64_t stored = st->column_int(0);
  // SQLite integers are 64-bit, so a stored -1 or 4294967296 yields none rather than wrapping into
  // a wrong uint32_t.
  if (stored < 0 || stored > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(stored);
}

Status store_uid_validity(Database& db, const std::string& account, const std::string& folder,
                          uint32_t validity) {
  // A row that conflicts on a unique key is replaced rather than making the insert fail.
  auto st = db.prepare(
      "INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?1,?2,?3)");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, validity);
  return st->run();
}

Status delete_folder_state(Database& db, const std::string& account, const std::string& folder) {
  auto st = db.prepare("DELETE FROM folder_state WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  // The notes are forgotten only after the state row is gone; a failed delete returns before
  // touching them.
  if (auto s = st->run(); !s) return s;
  return forget_unreadable(db, account, folder);
}

Status remember_unreadable(Database& db, const std::string& account, const std::string& folder,
                           uint32_t uid, int64_t now) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO unreadable_messages(account, folder, uid, tried) VALUES(?1,?2,?3,?4)");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid).bind(4, now);
  return st->run();
}

Result<std::unordered_set<uint32_t>> recent_unreadable(Database& db, const std::string& account,
                                                       const std::string& folder, int64_t since) {
  // Pruning comes first, so the set below holds only notes with tried >= since: with since=1000, a
  // note tried at 999 is deleted and one at 1000 is kept.
  auto old = db.prepare(
      "DELETE FROM unreadable_messages WHERE account=?1 AND folder=?2 AND tried<?3");
  if (!old) return old.take_error();
  old->bind(1, account).bind(2, folder).bind(3, since);
  if (auto s = old->run(); !s) return s.take_error();
  auto st = db.prepare("SELECT uid FROM unreadable_messages WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  std::unordered_set<uint32_t> uids;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    int64_t uid = st->column_int(0);
    // IMAP UIDs start at 1, so 0 and values beyond 32 bits are skipped rather than cast.
    if (uid > 0 && uid <= UINT32_MAX) uids.insert(static_cast<uint32_t>(uid));
  }
  return uids;
}

Status forget_unreadable_message(Database& db, const std::string& account,
                                 const std::string& folder, uint32_t uid) {
  auto st = db.prepare("DELETE FROM unreadable_messages WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  return st->run();
}

Status forget_unreadable(Database& db, const std::string& account, const std::string& folder) {
  auto st = db.prepare("DELETE FROM unreadable_messages WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return st->run();
}

}  // namespace ormel
