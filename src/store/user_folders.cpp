/*
 * Deletes or inserts one account's rows of table user_folders, each through a prepared statement;
 * a failure to prepare is returned before anything is bound or run.
 */
#include "store/user_folders.h"

namespace ormel {

Status delete_user_folders(Database& db, const std::string& account) {
  auto st = db.prepare("DELETE FROM user_folders WHERE account=?1");
  if (!st) return st.take_error();
  st->bind(1, account);
  return st->run();
}

Status insert_user_folder(Database& db, const std::string& account, const FolderEntry& entry) {
  // An insert that conflicts with a unique key of the table replaces the conflicting row instead
  // of failing.
  auto st = db.prepare("INSERT OR REPLACE INTO user_folders(account, key, label) VALUES(?1,?2,?3)");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, entry.key).bind(3, entry.label);
  return st->run();
}

}  // namespace ormel
