#pragma once
// The header fetch: UIDs of one server mailbox become rows of `messages`. It is the only
// writer of new message rows; bodies come later (sync/bodies.h).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_set>
#include <vector>

#include "core/error.h"
#include "mime/headers.h"
#include "sync/chunked_fetch.h"
#include "sync/session.h"

namespace ormel {

struct AppState;
struct FetchItem;

inline constexpr size_t HEADER_CHUNK = 50;
inline constexpr const char* HEADER_FETCH_ITEMS =
    "(UID FLAGS INTERNALDATE RFC822.SIZE BODY.PEEK[HEADER])";

// One row of `messages` as the header fetch writes it.
struct HeaderRow {
  uint32_t uid = 0;
  std::string from_name;
  std::string from_addr;
  std::vector<MailAddress> to;
  std::vector<MailAddress> cc;
  std::string subject;
  int64_t date = 0;
  bool seen = false;
  bool has_att = false;
  int64_t size = 0;
  std::string message_id;
  bool answered = false;
  std::string in_reply_to;
};

// The row for one FETCH response of the header fetch. `now` is the date of a message for
// which neither INTERNALDATE nor a Date header can be read. A missing or unreadable header
// section gives empty header columns; the flags, size and date are still taken.
HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now);
// The same, reading the header section with a parser set up once for the whole batch.
HeaderRow header_row(uint32_t uid, const FetchItem& item, int64_t now, HeaderParser& parser);

// Addresses as the JSON text of to_json and cc_json: [["name","addr"],...], no spaces.
std::string address_pairs_json(const std::vector<MailAddress>& addresses);

// Stores the rows of one chunk's FETCH responses, as fetch_headers does after each UID FETCH:
// only responses for UIDs in `asked` count. The headers are read before the database lock is
// taken; the rows (and for "sent" their contacts) are written in one transaction, so a
// failure stores nothing of the chunk. Returns the number of rows stored.
Result<uint32_t> store_header_chunk(AppState& state, const std::string& account,
                                    const std::string& folder, const std::vector<uint32_t>& asked,
                                    const std::vector<FetchItem>& fetched, bool transient);

// Fetches the headers of `uids` (in that order, 50 per UID FETCH) from the mailbox selected on
// `session` and stores one row per message of folder `folder`; for the folder "sent" (when
// not transient) the To and Cc addresses are recorded as contacts. Only responses for UIDs of
// the chunk asked for count. The database lock is taken once per chunk, after its exchange.
// Returns the number of rows stored (FetchOutcome::stored); a failure keeps the rows of
// earlier chunks. With `reconnect`, a message whose answer the server cuts off is left out
// (and noted once it is the server's doing), and messages left to a later call make the
// fetch cut short, as fetch_in_chunks says with `rules`.
Result<FetchOutcome> fetch_headers(AppState& state, ImapSession& session,
                                   const std::string& account, const std::string& folder,
                                   const std::vector<uint32_t>& uids, bool transient,
                                   const Reconnect* reconnect = nullptr, FetchRules rules = {});

}  // namespace ormel
