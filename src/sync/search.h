#pragma once
// Searching one folder on the server: the sender (in "sent" and "drafts" the recipient) or
// the subject. The newest hits that are not stored yet are fetched as transient rows, and the
// answer is the local search again with the server's hits added.
#include <cstdint>
#include <string>
#include <vector>

#include "sync/session.h"
#include "core/error.h"
#include "imap/imap_client.h"
#include "store/queries.h"

namespace ormel {

struct AppState;
class ImapSession;

// At most this many hits (the highest UIDs) are used.
inline constexpr size_t SEARCH_HIT_LIMIT = 100;

// The query as it goes to the server: double quotes, backslashes and control characters
// (U+0000..U+001F, U+007F..U+009F) removed, nothing escaped, then trimmed.
std::string clean_search_query(const std::string& q);

// The search keys for a cleaned query t: OR, FROM (TO in "sent" and "drafts"), "t", SUBJECT,
// "t". `charset_utf8` is set when t holds any character outside ASCII.
struct SearchCriteria {
  std::vector<SearchKey> keys;
  bool charset_utf8 = false;
};
SearchCriteria search_criteria(const std::string& folder, const std::string& t);

// The server part on an open session: the hits (highest first, at most 100), with the
// missing ones stored as transient rows. Messages noted as unreadable lately and not stored
// are no hits; with `reconnect`, a hit whose fetch makes the server drop the connection is
// left out, and so are the hits after it when the reconnects ran out, as fetch_headers says.
Result<std::vector<uint32_t>> search_mailbox(AppState& state, ImapSession& session,
                                             const std::string& account, const std::string& folder,
                                             const std::string& mailbox, const std::string& q,
                                             const Reconnect* reconnect = nullptr);

// The whole search on the interactive lane; `q` as the user typed it.
Result<std::vector<MessageSummary>> search_server(AppState& state, const std::string& account,
                                                  const std::string& folder, const std::string& q);

}  // namespace ormel
