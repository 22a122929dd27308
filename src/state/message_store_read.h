#pragma once
// The two statements of opening a message: its list row and marking it read. Callers hold
// AppState::db_mutex around each call.
#include <cstdint>
#include <optional>
#include <string>

#include "commands/error.h"
#include "state/database.h"
#include "state/queries.h"

namespace ormel {

// The message's list row (SUMMARY_COLUMNS), or none when there is no such row.
Result<std::optional<MessageSummary>> load_message_summary(Database& db, const std::string& account,
                                                           const std::string& folder, uint32_t uid);

// seen=1 on the row.
Status mark_message_seen(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid);

}  // namespace ormel
