#pragma once
// Table `pending_ops`: moves and deletions waiting to be carried out on the server. The
// caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

struct PendingOpRow {
  int64_t id = 0;
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string op;
};

// A new queued row; returns its id.
Result<int64_t> insert_pending_op(Database& db, const std::string& account,
                                  const std::string& folder, uint32_t uid, const std::string& op,
                                  int64_t run_after);

// Deletes the row while it is still queued; true when a row went.
Result<bool> delete_queued_pending_op(Database& db, int64_t id);

// A row still queued becomes due at `run_after`; true when it was still queued.
Result<bool> hold_queued_pending_op(Database& db, int64_t id, int64_t run_after);

// Ids of the queued rows due at `now`, oldest first; a failure ends the list early.
std::vector<int64_t> due_pending_op_ids(Database& db, int64_t now);

// Claims a queued row ('queued' -> 'running', exactly one row changed) and reads it; none when
// another pass was first or the database fails.
std::optional<PendingOpRow> claim_pending_op(Database& db, int64_t id);

Status delete_pending_op(Database& db, int64_t id);

// Back to 'queued', due at `run_after`.
Status requeue_pending_op(Database& db, int64_t id, int64_t run_after);

// Every queued row due now.
Status make_pending_ops_due(Database& db);

}  // namespace ormel
