#pragma once
// The rows an account owns across the tables, and table `account_removals`: the note a removal
// of an account leaves until its rows are gone. The caller holds the database lock.
//
// A removal notes the account first ('begun'), then saves the accounts file without it, then
// deletes its rows and the note in one transaction. When the rows cannot go (a full disk) the
// note is marked 'saved': the file no longer lists the account. A start finishes what a note
// says was removed; nothing else ever deletes an account's rows for want of the account in
// the list (a file that could not be read lists none).
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// Notes that the removal of the account has begun (its file not saved yet); a note there
// already is begun again.
Status note_account_removal(Database& db, const std::string& account);

// The accounts file without the account is saved: the removal is on record.
Status confirm_account_removal(Database& db, const std::string& account);

// The removal did not happen (its file could not be saved): its note goes.
Status forget_account_removal(Database& db, const std::string& account);

struct AccountRemoval {
  std::string account;
  bool saved = false;  // the file without the account was saved
};

// Every note, by account.
Result<std::vector<AccountRemoval>> account_removals(Database& db);

// Whether the removal of the account is on record: its note says the file was saved.
Result<bool> removal_on_record(Database& db, const std::string& account);

// Empties messages, folder_state, contacts, outbox, pending_ops, user_folders,
// unreadable_messages and imap_logins of the account, and its removal note, in one
// transaction: all of it or, on a failure, none.
Status delete_account_rows(Database& db, const std::string& account);

}  // namespace ormel
