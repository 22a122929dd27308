#pragma once
// The local store's schema, its migrations and the start-up reset of half-done work.
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The whole batch: PRAGMAs, tables, the date index, the reset of 'running' operations. The
// outbox's rows are settled after the migrations (settle_outbox_at_start).
extern const char* const SCHEMA_BATCH;
extern const char* const MIGRATION_ANSWERED;
extern const char* const MIGRATION_IN_REPLY_TO;
// The outbox's count of "try again later" answers (4xx) since the row was last queued.
extern const char* const MIGRATION_DEFERRALS;
// The failed tries of a 'sent' row's server steps, for their back-off.
extern const char* const MIGRATION_TRIES;
// The length of the wait a row was last given (send_after is that long after the moment it was
// set): a row whose time lies further ahead than that was given its wait before the clock was
// put back. Rows written before have the longest wait the program sets.
extern const char* const MIGRATION_WAIT;
// A store of the versions before 'delivering' and 'unsure' existed: its rows left 'sending'
// (that status lasted until the server's reply) and those it called unconfirmed (?2, its
// text) may have reached the server; they are in doubt with ?1.
extern const char* const MIGRATION_OLDER_DOUBT;
// The message bytes of the outbox live in `outbox_raw`, keyed by the row's id, so that a change
// of a row's status never rewrites them. An older store's outbox, whose rows hold their
// messages, is set aside whole as `outbox_older` (a rename writes none of its rows), a new
// outbox is made beside it and its rows copied in without their messages (and without rows
// whose message had moved already), the id sequence going on where the older one was. Each
// message stays in `outbox_older` until its row goes (the trigger), and the table goes once it
// is empty. The column of an earlier back-off that counted the calendar goes with the old table
// (or on its own, from rows without their messages).
extern const char* const SET_OLDER_OUTBOX_ASIDE;
extern const char* const NEW_OUTBOX_TABLE;
extern const char* const COPY_OLDER_OUTBOX;
extern const char* const OLDER_OUTBOX_TRIGGER;
extern const char* const DROP_OLDER_OUTBOX;
extern const char* const MIGRATION_PUT_OFF_GONE;
// A row's message goes with the row, whoever deletes it.
extern const char* const OUTBOX_RAW_TRIGGER;
extern const char* const REPLY_INDEX;
// Messages the server cannot give out (it drops the connection when asked for one), with the
// time they were last tried. A table of its own, made when missing: older stores open as
// they are.
extern const char* const UNREADABLE_TABLE;
// When the program logged in to each account's IMAP server, for the last while.
extern const char* const LOGINS_TABLE;
// The notes of account removals not finished yet (store/account_rows.h).
extern const char* const REMOVALS_TABLE;
// Every column a message list reads, for the rows lists show, in list order: a list is read
// from this index alone, without a sort and without visiting the table rows, which stored
// bodies spread over many pages. Partial, so that only statements saying transient=0 can
// pick it (any other index on account and folder would also draw the answered test of
// SUMMARY_COLUMNS away from messages_reply).
extern const char* const LIST_INDEX;

// True when `table` has a column of exactly this name.
Result<bool> column_exists(Database& db, const std::string& table, const std::string& column);
// True when the store has a table of exactly this name.
Result<bool> table_exists(Database& db, const std::string& table);

// What a start left for a later one, the disk having no room for it. A step the disk has no
// room for is undone whole and gives back the room it took; it is no failure.
enum class LeftForLater {
  Nothing,
  // The indexes or the settling of the rows the last process left: the store works as it is
  // (lists may be slower, such rows wait as they are).
  Tidying,
  // A change of the tables this version needs: the store is as the version before left it, to
  // be read but not worked on (no sync, no sends) until a start has room to make it.
  Upgrade,
};

// The start-up preparation: batch, migrations in order, the outbox's rows left by the last
// process settled, the reply and list indexes. The first failure is returned; what ran before
// it stays applied. `left` (when given) gets what was left for a later start.
Status prepare_database(Database& db, LeftForLater* left = nullptr);

}  // namespace ormel
