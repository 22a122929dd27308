#pragma once
// Table `folder_state`: the UIDVALIDITY each folder's rows belong to. The caller holds the
// database lock.
#include <cstdint>
#include <optional>
#include <string>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The stored value; none when there is no row or it cannot be read as a UIDVALIDITY.
std::optional<uint32_t> stored_uid_validity(Database& db, const std::string& account,
                                            const std::string& folder);

Status store_uid_validity(Database& db, const std::string& account, const std::string& folder,
                          uint32_t validity);

Status delete_folder_state(Database& db, const std::string& account, const std::string& folder);

}  // namespace ormel
