#pragma once
// Searching the open folder in the local copy: the command search_local, and the query the
// server search reruns with the UIDs the server found.
#include <cstdint>
#include <string>
#include <vector>

#include "store/queries.h"

namespace ormel {

// The most rows one search returns.
inline constexpr int LOCAL_SEARCH_LIMIT = 300;

// "%" and "_" taken out of typed text, so it can sit inside a LIKE pattern as plain text.
std::string strip_like_wildcards(std::string_view text);

// Non-transient messages of the folder whose subject, sender name, sender address or stored
// recipient list (to_json text) contains `q` (ASCII letters in any case), plus every message
// whose UID is in `uids` (transient or not); messages with a pending operation never. Newest
// first, at most 300. The caller holds the database lock.
Result<std::vector<MessageSummary>> query_local_search(Database& db, const std::string& account,
                                                       const std::string& folder,
                                                       const std::string& q,
                                                       const std::vector<uint32_t>& uids);

}  // namespace ormel
