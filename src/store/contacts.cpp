/*
 * Records the addresses the user writes to and suggests them while a recipient is typed.
 * contact_key cleans an address and drops the account's own. upsert_contact and upsert_contacts
 * feed the result to UPSERT_CONTACT_SQL. query_contact_suggestions runs SUGGEST_CONTACTS_SQL with
 * the typed text made into two LIKE patterns.
 */
#include "store/contacts.h"

#include <optional>

#include "store/queries.h"
#include "util/unicode_case.h"
#include "util/utf8_text.h"

namespace ormel {

namespace {

// The address as stored, or empty when it is not to be recorded.
std::string contact_key(const std::string& account, const std::string& addr) {
  // Both sides are trimmed and lower-cased before they are compared, so an address that differs
  // from the account only in case or in blanks around it is skipped.
  std::string cleaned = lower_case(trim_white_space(addr));
  // The account id keeps the case it was typed in; the user is never their own contact.
  if (cleaned == lower_case(trim_white_space(account))) return {};
  return cleaned;
}

}  // namespace

Status upsert_contact(Database& db, const std::string& account, const std::string& name,
                      const std::string& addr, int64_t last) {
  const std::string cleaned = contact_key(account, addr);
  // A skipped address is a success, not an error.
  if (cleaned.empty()) return {};
  auto st = db.prepare_once(UPSERT_CONTACT_SQL);
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, cleaned).bind(3, trim_white_space(name)).bind(4, last);
  return st->run();
}

Status upsert_contacts(Database& db, const std::string& account,
                       const std::vector<ContactUse>& uses) {
  std::optional<Statement> st;
  for (const ContactUse& use : uses) {
    const std::string cleaned = contact_key(account, use.addr);
    if (cleaned.empty()) continue;
    // Prepared only on the first address kept, so a batch whose addresses are all skipped touches
    // the database not at all and returns success.
    if (!st) {
      auto prepared = db.prepare_once(UPSERT_CONTACT_SQL);
      if (!prepared) return prepared.take_error();
      st.emplace(std::move(*prepared));
    }
    st->bind(1, account).bind(2, cleaned).bind(3, trim_white_space(use.name)).bind(4, use.last);
    if (auto s = st->run(); !s) return s;
    // reset readies the one statement for the next use; all four parameters are bound again on the
    // next pass.
    st->reset();
  }
  return {};
}

Result<std::vector<std::pair<std::string, std::string>>> query_contact_suggestions(
    Database& db, const std::string& account, const std::string& typed) {
  auto st = db.prepare(SUGGEST_CONTACTS_SQL);
  if (!st) return st.take_error();
  // For typed "an": ?2 is "an%", a start of the address or name, and ?3 is "% an%", a word after a
  // space in the name.
  st->bind(1, account).bind(2, typed + "%").bind(3, "% " + typed + "%");
  std::vector<std::pair<std::string, std::string>> out;
  while (true) {
    auto row = st->step();
    if (!row) return row.take_error();
    if (!*row) break;
    auto name = read_text_column(*st, 0);
    if (!name) return name.take_error();
    auto addr = read_text_column(*st, 1);
    if (!addr) return addr.take_error();
    out.emplace_back(std::move(*name), std::move(*addr));
  }
  return out;
}

}  // namespace ormel
