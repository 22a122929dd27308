#pragma once
// Table `folder_state`: the UIDVALIDITY each folder's rows belong to; table
// `unreadable_messages`: messages whose fetch the server answers by dropping the connection.
// The caller holds the database lock.
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_set>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The stored value; none when there is no row or it cannot be read as a UIDVALIDITY.
std::optional<uint32_t> stored_uid_validity(Database& db, const std::string& account,
                                            const std::string& folder);

Status store_uid_validity(Database& db, const std::string& account, const std::string& folder,
                          uint32_t validity);

// Also forgets the folder's unreadable messages.
Status delete_folder_state(Database& db, const std::string& account, const std::string& folder);

// Notes that fetching this message alone made the server drop the connection, at `now`.
Status remember_unreadable(Database& db, const std::string& account, const std::string& folder,
                           uint32_t uid, int64_t now);
// The folder's messages noted at or after `since`, which a fetch leaves out; notes older than
// that are deleted, so those messages are tried again.
Result<std::unordered_set<uint32_t>> recent_unreadable(Database& db, const std::string& account,
                                                       const std::string& folder, int64_t since);
// Forgets the note of one message (it came whole after all).
Status forget_unreadable_message(Database& db, const std::string& account,
                                 const std::string& folder, uint32_t uid);
// Forgets the folder's notes (its rows start afresh).
Status forget_unreadable(Database& db, const std::string& account, const std::string& folder);

}  // namespace ormel
