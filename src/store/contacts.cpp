#include "store/contacts.h"

#include <mutex>

#include "state/app_state.h"
#include "store/local_search.h"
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

Result<Json> suggest_contacts(AppState& state, const std::string& account, const std::string& q) {
  const std::string trimmed = trim_white_space(q);
  if (trimmed.empty()) return Json::array();
  Result<std::vector<std::pair<std::string, std::string>>> rows = [&] {
    std::lock_guard lock(state.db_mutex);
    return query_contact_suggestions(state.db, account,
                                     strip_like_wildcards(lower_case(trimmed)));
  }();
  if (!rows) return rows.take_error();
  Json out = Json::array();
  for (auto& [name, addr] : *rows) {
    Json o = Json::object();
    o["name"] = std::move(name);
    o["addr"] = std::move(addr);
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace ormel
