#pragma once
// Writes of table `user_folders` (the user's own folders of each account); the caller holds
// the database lock. load_user_folders (store/queries.h) reads them.
#include <string>

#include "core/error.h"
#include "store/database.h"
#include "store/queries.h"

namespace ormel {

Status delete_user_folders(Database& db, const std::string& account);

Status insert_user_folder(Database& db, const std::string& account, const FolderEntry& entry);

}  // namespace ormel
