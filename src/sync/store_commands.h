#pragma once
// The commands that answer from the local copy: each takes the database lock for its reads
// only and builds the JSON after letting it go, except list_messages, which writes its text
// from the rows under the lock.
#include <string>

#include "core/error.h"
#include "util/json.h"

namespace ormel {

struct AppState;

// list_messages: array of MessageSummary objects, as compact JSON text.
Result<std::string> list_messages(AppState& state, const std::string& account,
                                  const std::string& folder);
// folder_unread: object folder key -> count.
Result<Json> folder_unread(AppState& state, const std::string& account);
// unread_counts: object account id -> count, one key per account (0 when a count fails).
// The account ids are copied before the database lock is taken.
Json unread_counts(AppState& state);
// list_folders: array of {"key","label"}.
Result<Json> list_folders(AppState& state, const std::string& account);

// suggest_contacts: array of {"name","addr"}; [] for a query of white space only, without
// touching the database.
Result<Json> suggest_contacts(AppState& state, const std::string& account, const std::string& q);

// search_local: query_local_search with no UIDs, as an array of MessageSummary objects.
Result<Json> search_local(AppState& state, const std::string& account, const std::string& folder,
                          const std::string& q);

}  // namespace ormel
