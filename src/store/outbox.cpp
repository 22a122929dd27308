#include "store/outbox.h"

namespace ormel {

Status make_outbox_due(Database& db) {
  return db.exec("UPDATE outbox SET send_after=0 WHERE status IN ('queued','waiting')");
}

Status requeue_password_waits(Database& db, const std::string& account) {
  auto st = db.prepare(
      "UPDATE outbox SET status='queued', error='', send_after=0 WHERE account=?1 AND "
      "status='password'");
  if (!st) return st.take_error();
  st->bind(1, account);
  return st->run();
}

}  // namespace ormel
