#pragma once
// Remembered recipients: recorded from mail the user sends (the sent folder's headers and the
// outbox), suggested while a recipient is typed.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "store/database.h"
#include "util/json.h"

namespace ormel {

inline constexpr int CONTACT_SUGGESTION_LIMIT = 6;

// Both sides of every comparison go through unicode_lower, so a typed "å" finds "Åsa":
// SQLite's lower() and LIKE fold only A to Z. ?2 = typed + "%", ?3 = "% " + typed + "%".
inline constexpr const char* SUGGEST_CONTACTS_SQL =
    "SELECT name, addr FROM contacts WHERE account=?1 AND (unicode_lower(addr) LIKE ?2 OR "
    "unicode_lower(name) LIKE ?2 OR unicode_lower(name) LIKE ?3)\n"
    "         ORDER BY uses DESC, last DESC LIMIT 6";

inline constexpr const char* UPSERT_CONTACT_SQL =
    "INSERT INTO contacts(account, addr, name, uses, last) VALUES(?1,?2,?3,1,?4)\n"
    "         ON CONFLICT(account, addr) DO UPDATE SET uses=uses+1, last=MAX(last, excluded.last),\n"
    "           name=CASE WHEN excluded.name<>'' THEN excluded.name ELSE name END";

// Records one use of an address for `account` at time `last` (seconds since 1970). The
// address is trimmed and lower-cased; an empty one, or the account's own address (compared
// without regard to case), is not recorded. A new address starts at uses 1; a known one gets
// uses + 1, the later of the two times, and the new name unless that is empty. The caller
// holds the database lock. Called by the header fetch for the To and Cc addresses of stored
// sent mail, and by the outbox worker for the recipients of delivered mail.
Status upsert_contact(Database& db, const std::string& account, const std::string& name,
                      const std::string& addr, int64_t last);

// One use of an address, for upsert_contacts.
struct ContactUse {
  std::string name;
  std::string addr;
  int64_t last = 0;
};

// upsert_contact for every use, in order, with one statement; stops at the first failure. The
// caller makes the batch one transaction.
Status upsert_contacts(Database& db, const std::string& account,
                       const std::vector<ContactUse>& uses);

// (name, addr) of the contacts whose address, name, or a later word of whose name begins with
// `typed` (already trimmed, lower-cased and without "%"/"_"), most used first, then most
// recently used; at most 6. The caller holds the database lock.
Result<std::vector<std::pair<std::string, std::string>>> query_contact_suggestions(
    Database& db, const std::string& account, const std::string& typed);

}  // namespace ormel
