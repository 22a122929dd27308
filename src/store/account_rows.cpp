/*
 * Keeps the notes in account_removals that track the removal of an account, and deletes the rows
 * an account owns. A note is written begun (saved=0), set to saved=1 once the accounts file
 * without the account is written, or deleted when that save failed. delete_account_rows then
 * empties the account's tables and its note in one transaction. Every statement here is prepared
 * on its own, not cached.
 */
#include "store/account_rows.h"

#include "store/transaction.h"

namespace ormel {
namespace {

// The tables that hold rows of an account, in the order they are emptied.
constexpr const char* ACCOUNT_TABLES[] = {"messages",    "folder_state", "contacts",
                                          "outbox",      "pending_ops",  "user_folders",
                                          "unreadable_messages", "imap_logins",
                                          "account_removals"};

// Binds the account to ?1 of a one-parameter statement and steps it to the end; shared by the
// three writers of notes.
Status run_for(Database& db, const char* sql, const std::string& account) {
  auto st = db.prepare_once(sql);
  if (!st) return st.take_error();
  return st->bind(1, account).run();
}

}  // namespace

Status note_account_removal(Database& db, const std::string& account) {
  // INSERT OR REPLACE sets saved back to 0 for an account that already has a note.
  return run_for(db, "INSERT OR REPLACE INTO account_removals(account, saved) VALUES(?1, 0)",
                 account);
}

Status confirm_account_removal(Database& db, const std::string& account) {
  return run_for(db, "UPDATE account_removals SET saved=1 WHERE account=?1", account);
}

Status forget_account_removal(Database& db, const std::string& account) {
  return run_for(db, "DELETE FROM account_removals WHERE account=?1", account);
}

Result<std::vector<AccountRemoval>> account_removals(Database& db) {
  auto st = db.prepare_once("SELECT account, saved FROM account_removals ORDER BY account");
  if (!st) return st.take_error();
  std::vector<AccountRemoval> notes;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    // Any non-zero saved reads as true.
    notes.push_back({st->column_text(0), st->column_int(1) != 0});
  }
  return notes;
}

// step gives true on a first row and false on none, so a begun note (saved=0) or no note at all
// both answer false.
Result<bool> removal_on_record(Database& db, const std::string& account) {
  auto st = db.prepare_once("SELECT 1 FROM account_removals WHERE account=?1 AND saved=1");
  if (!st) return st.take_error();
  st->bind(1, account);
  return st->step();
}

Status delete_account_rows(Database& db, const std::string& account) {
  auto tx = Transaction::begin(db);
  if (!tx) return tx.take_error();
  // account_removals is the last table listed, so the note goes only after every other table is
  // emptied and in the same transaction; any failure returns before the commit.
  for (const char* table : ACCOUNT_TABLES) {
    auto st = db.prepare_once(std::string("DELETE FROM ") + table + " WHERE account=?1");
    if (!st.ok()) return st.take_error();
    if (Status ran = st->bind(1, account).run(); !ran.ok()) return ran;
  }
  return tx->commit();
}

}  // namespace ormel
