#pragma once
// The rows an account owns across the tables. The caller holds the database lock.
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// Empties messages, folder_state, contacts, outbox, pending_ops and user_folders of the
// account, one statement each in that order; the first failure ends it (earlier tables stay
// emptied).
Status delete_account_rows(Database& db, const std::string& account);

}  // namespace ormel
