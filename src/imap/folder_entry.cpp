/*
 * Reads one account's folders by stepping a prepared statement row by row, key then label; a
 * prepare or step error ends the read and is returned.
 */
#include "imap/folder_entry.h"

namespace ormel {

Result<std::vector<FolderEntry>> load_user_folders(Database& db, const std::string& account) {
  auto st = db.prepare("SELECT key, label FROM user_folders WHERE account=?1");
  if (!st.ok()) return st.take_error();
  st->bind(1, account);
  std::vector<FolderEntry> out;
  while (true) {
    auto row = st->step();
    if (!row.ok()) return row.take_error();
    if (!*row) break;
    out.push_back({st->column_text(0), st->column_text(1)});
  }
  return out;
}

}  // namespace ormel
