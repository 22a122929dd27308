#pragma once
// The local store's schema, its migrations and the start-up reset of half-done work.
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The whole batch: PRAGMAs, tables, the date index and the reset of 'sending'/'running' rows.
extern const char* const SCHEMA_BATCH;
extern const char* const MIGRATION_ANSWERED;
extern const char* const MIGRATION_IN_REPLY_TO;
extern const char* const REPLY_INDEX;

// True when table `messages` has a column of exactly this name.
Result<bool> column_exists(Database& db, const std::string& column);

// The start-up preparation: batch, migrations in order, the reply index. The first failure is
// returned; what ran before it stays applied.
Status prepare_database(Database& db);

}  // namespace ormel
