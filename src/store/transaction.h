#pragma once
// A write transaction (BEGIN IMMEDIATE) that rolls back unless committed: the guard for steps
// that must land together or not at all. A rollback after a write the disk had no room for
// gives back the room that write took in the log. The caller holds the database lock
// throughout.
#include "core/error.h"
#include "store/database.h"

namespace ormel {

class Transaction {
 public:
  static Result<Transaction> begin(Database& db);

  Transaction(Transaction&& other) noexcept : db_(other.db_) { other.db_ = nullptr; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; when that fails the transaction is rolled back and the failure returned.
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;  // null once committed or rolled back
};

}  // namespace ormel
