#include "store/transaction.h"

namespace ormel {

Result<Transaction> Transaction::begin(Database& db) {
  if (auto s = db.exec("BEGIN IMMEDIATE;"); !s) return s.take_error();
  return Transaction(&db);
}

Transaction::~Transaction() {
  if (db_) (void)db_->exec("ROLLBACK;");
}

Status Transaction::commit() {
  Database* db = db_;
  if (auto s = db->exec("COMMIT;"); !s) return s;  // the destructor rolls back
  db_ = nullptr;
  return {};
}

}  // namespace ormel
