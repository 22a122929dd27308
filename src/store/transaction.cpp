#include "store/transaction.h"

namespace ormel {

Result<Transaction> Transaction::begin(Database& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE;"); !s) return s.take_error();
  db.full_ = false;
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (!db_) return;
  // What a write the disk had no room for left in the log goes with the rollback. The failure
  // stays the one the caller saw (SQLite may have rolled back already, and the ROLLBACK fail).
  const bool full = db_->disk_was_full();
  (void)db_->exec("ROLLBACK;");
  db_->full_ = full;
  if (full) (void)db_->truncate_log();
}

Status Transaction::commit() {
  Database* db = db_;
  if (auto s = db->exec("COMMIT;"); !s) return s;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

}  // namespace ormel
