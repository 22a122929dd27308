#include "store/contacts.h"

#include "store/queries.h"
#include "util/unicode_case.h"
#include "util/utf8_text.h"

namespace ormel {

Status upsert_contact(Database& db, const std::string& account, const std::string& name,
                      const std::string& addr, int64_t last) {
  const std::string cleaned = lower_case(trim_white_space(addr));
  // The account id keeps the case it was typed in; the user is never their own contact.
  if (cleaned.empty() || cleaned == lower_case(trim_white_space(account))) return {};
  auto st = db.prepare_once(UPSERT_CONTACT_SQL);
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, cleaned).bind(3, trim_white_space(name)).bind(4, last);
  return st->run();
}

Result<std::vector<std::pair<std::string, std::string>>> query_contact_suggestions(
    Database& db, const std::string& account, const std::string& typed) {
  auto st = db.prepare(SUGGEST_CONTACTS_SQL);
  if (!st) return st.take_error();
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
