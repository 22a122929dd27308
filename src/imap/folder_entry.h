#pragma once
// Stand-in until the local-store queries provide FolderEntry and load_user_folders (same
// names and shapes); then this file and folder_entry.cpp go and folders.h includes those.
#include <string>
#include <vector>

#include "commands/error.h"
#include "state/database.h"

namespace ormel {

// One of the user's own folders: key "u:" + server mailbox name, and the name shown.
struct FolderEntry {
  std::string key;
  std::string label;

  bool operator==(const FolderEntry&) const = default;
};

// "SELECT key, label FROM user_folders WHERE account=?1", rows in the database's order.
// The caller holds the database mutex.
Result<std::vector<FolderEntry>> load_user_folders(Database& db, const std::string& account);

}  // namespace ormel
