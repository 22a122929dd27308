#include "store/folder_state.h"

namespace ormel {

std::optional<uint32_t> stored_uid_validity(Database& db, const std::string& account,
                                            const std::string& folder) {
  auto st = db.prepare("SELECT uidvalidity FROM folder_state WHERE account=?1 AND folder=?2");
  if (!st) return std::nullopt;
  st->bind(1, account).bind(2, folder);
  auto row = st->step();
  if (!row.ok() || !*row || st->column_type(0) != SQLITE_INTEGER) return std::nullopt;
  int64_t stored = st->column_int(0);
  if (stored < 0 || stored > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(stored);
}

Status store_uid_validity(Database& db, const std::string& account, const std::string& folder,
                          uint32_t validity) {
  auto st = db.prepare(
      "INSERT OR REPLACE INTO folder_state(account, folder, uidvalidity) VALUES(?1,?2,?3)");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, validity);
  return st->run();
}

Status delete_folder_state(Database& db, const std::string& account, const std::string& folder) {
  auto st = db.prepare("DELETE FROM folder_state WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return st->run();
}

}  // namespace ormel
