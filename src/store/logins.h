#pragma once
// Table `imap_logins`: when the program logged in to an account's IMAP server, so that the
// logins of an account stay bounded over time, across starts of the program too. Only the
// last while is kept. The caller holds the database lock.
#include <cstdint>
#include <string>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// Notes a login of the account at `at`; the account's rows older than `forget_before`, and
// those after `at` (written before the clock was put back), go.
Status record_imap_login(Database& db, const std::string& account, int64_t at,
                         int64_t forget_before);

// The account's login times at or after `since`, oldest first.
Result<std::vector<int64_t>> imap_logins_since(Database& db, const std::string& account,
                                               int64_t since);

}  // namespace ormel
