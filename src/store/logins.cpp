/*
 * Keeps the login times of each account in imap_logins, so that recent logins can be counted
 * later. record_imap_login prunes before it inserts. A clock put back leaves no row dated after
 * the new login.
 */
#include "store/logins.h"

namespace ormel {

Status record_imap_login(Database& db, const std::string& account, int64_t at,
                         int64_t forget_before) {
  // The ?3 clause drops rows dated after this login, such as those written before the clock went
  // back.
  auto old = db.prepare_once("DELETE FROM imap_logins WHERE account=?1 AND (at<?2 OR at>?3)");
  if (!old) return old.take_error();
  if (auto s = old->bind(1, account).bind(2, forget_before).bind(3, at).run(); !s) return s;
  auto st = db.prepare_once("INSERT INTO imap_logins(account, at) VALUES(?1,?2)");
  if (!st) return st.take_error();
  return st->bind(1, account).bind(2, at).run();
}

Result<std::vector<int64_t>> imap_logins_since(Database& db, const std::string& account,
                                               int64_t since) {
  auto st = db.prepare_once("SELECT at FROM imap_logins WHERE account=?1 AND at>=?2 ORDER BY at");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, since);
  std::vector<int64_t> times;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    times.push_back(st->column_int(0));
  }
  return times;
}

}  // namespace ormel
