#pragma once
// The local store's schema, its migrations and the start-up reset of half-done work.
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The whole batch: PRAGMAs, tables, the date index, the reset of 'sending'/'running' rows and
// the IMAP steps of 'sent' ones made due.
extern const char* const SCHEMA_BATCH;
extern const char* const MIGRATION_ANSWERED;
extern const char* const MIGRATION_IN_REPLY_TO;
// The outbox's count of "try again later" answers (4xx) since the row was last queued.
extern const char* const MIGRATION_DEFERRALS;
// When the server steps of a 'sent' row were first put off (0: never), for their back-off
// and its end.
extern const char* const MIGRATION_PUT_OFF;
extern const char* const REPLY_INDEX;
// Messages the server cannot give out (it drops the connection when asked for one), with the
// time they were last tried. A table of its own, made when missing: older stores open as
// they are.
extern const char* const UNREADABLE_TABLE;
// Every column a message list reads, for the rows lists show, in list order: a list is read
// from this index alone, without a sort and without visiting the table rows, which stored
// bodies spread over many pages. Partial, so that only statements saying transient=0 can
// pick it (any other index on account and folder would also draw the answered test of
// SUMMARY_COLUMNS away from messages_reply).
extern const char* const LIST_INDEX;

// True when `table` has a column of exactly this name.
Result<bool> column_exists(Database& db, const std::string& table, const std::string& column);

// The start-up preparation: batch, migrations in order, the reply and list indexes. The first
// failure is returned; what ran before it stays applied.
Status prepare_database(Database& db);

}  // namespace ormel
