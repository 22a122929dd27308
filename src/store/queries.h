#pragma once
// The read side of the local store: message lists, the user's own folders, unread counters,
// and the row readers the synchronisation code uses while it holds the database lock.
//
// Every list, count and search of the program is built from the three fragments below, so a
// message with any pending_ops row (queued or running) and rows only a server search brought
// in (transient) are hidden the same way everywhere.
//
// Row readers take the open connection and never lock: their callers hold AppState::db_mutex.
// The commands take the lock themselves, read every row under it, and build JSON after.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/database.h"
#include "util/json.h"

namespace ormel {

// The eleven columns of one list row, numbered 0 to 10: account, folder, uid, from_name,
// from_addr, to_json, subject, date, seen, has_att, and the derived answered flag (its own
// flag, or a row of the account's sent folder whose in_reply_to is its message_id). Every
// statement using it names the table "messages m".
inline constexpr const char* SUMMARY_COLUMNS =
    "account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att,\n"
    "    (answered OR (message_id<>'' AND EXISTS (SELECT 1 FROM messages s\n"
    "        WHERE s.account=m.account AND s.folder='sent' AND s.in_reply_to=m.message_id)))";

// Hides a message while any pending operation names it, whatever that operation's status.
inline constexpr const char* NOT_PENDING =
    "NOT EXISTS (SELECT 1 FROM pending_ops p WHERE p.account=m.account AND p.folder=m.folder AND "
    "p.uid=m.uid)";

// Unread as the counters see it: the inbox and the user's own folders only. Binds ?1 = account.
inline constexpr const char* UNREAD_FILTER =
    "account=?1 AND (folder='inbox' OR folder LIKE 'u:%') AND seen=0 AND transient=0";

// One row of a message list. Field order is the key order of its JSON object.
struct MessageSummary {
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string from_name;
  std::string from_addr;
  std::string to_name;  // first recipient of to_json; empty when there is none
  std::string to_addr;
  std::string subject;
  int64_t date = 0;
  bool seen = false;
  bool has_att = false;
  bool answered = false;

  bool operator==(const MessageSummary&) const = default;
};

// One of the user's own folders: key "u:" + server mailbox name, and the name shown.
struct FolderEntry {
  std::string key;
  std::string label;

  bool operator==(const FolderEntry&) const = default;
};

// The locally stored flags of one message.
struct LocalFlags {
  bool seen = false;
  bool answered = false;
  bool transient = false;

  bool operator==(const LocalFlags&) const = default;
};

// Column readers for the current row. A value of another storage type than asked for is the
// storage error, as is a UID outside 0..4294967295.
Result<std::string> read_text_column(const Statement& st, int col);
Result<int64_t> read_int_column(const Statement& st, int col);
Result<uint32_t> read_uid_column(const Statement& st, int col);
Result<bool> read_flag_column(const Statement& st, int col);  // an integer, true when not 0

// The first recipient of a to_json text: a JSON array whose every element is an array of
// exactly two strings, white space allowed between tokens and nothing else after it. Any other
// text gives nothing.
std::optional<std::pair<std::string, std::string>> first_recipient(const std::string& to_json);

// Reads the current row of a statement that selected SUMMARY_COLUMNS first. A to_json that
// cannot be read gives empty to_name and to_addr and is no failure; a column of the wrong type
// or a uid outside 0..4294967295 is the storage error.
Result<MessageSummary> row_to_summary(const Statement& st);

// Steps `st` to the end, each row through row_to_summary; the first failure fails the whole.
Result<std::vector<MessageSummary>> read_summaries(Statement& st);

// The JSON object of one summary: keys in field order, uid unsigned, date signed, flags as
// true/false.
Json message_summary_json(const MessageSummary& m);
// The JSON array of a list, in list order; "[]" when empty.
Json message_summaries_json(const std::vector<MessageSummary>& rows);
// The result text of list_messages, search_local and search_server: compact, no white space.
std::string serialize_message_summary(std::vector<MessageSummary> rows);

// ---- Row readers (caller holds the database lock) ----

// "SELECT key, label FROM user_folders WHERE account=?1", rows in the database's order.
Result<std::vector<FolderEntry>> load_user_folders(Database& db, const std::string& account);

// uid -> flags of every row of the folder, transient rows and rows with a pending operation
// included.
Result<std::map<uint32_t, LocalFlags>> load_flag_rows(Database& db, const std::string& account,
                                                      const std::string& folder);

// The stored raw message; nothing when the row is missing, the body is not downloaded yet
// (NULL), the value is not a blob, or the database fails (not reported).
std::optional<std::vector<uint8_t>> load_raw_message(Database& db, const std::string& account,
                                                     const std::string& folder, uint32_t uid);

// ---- Queries of the commands (caller holds the database lock) ----

// Every non-transient message of the folder without a pending operation, newest first, equal
// dates higher UID first. No limit.
Result<std::vector<MessageSummary>> query_message_list(Database& db, const std::string& account,
                                                       const std::string& folder);

// list_messages' result written straight from the rows of the same statement into one JSON
// text: byte for byte serialize_message_summary of query_message_list, and the same failure.
// The caller holds the database lock while it runs.
Result<std::string> message_list_json(Database& db, const std::string& account,
                                      const std::string& folder);

// The list row of one message, or none when there is no such row.
Result<std::optional<MessageSummary>> load_message_summary(Database& db, const std::string& account,
                                                           const std::string& folder, uint32_t uid);

// folder key -> unread count; folders without unread mail have no entry.
Result<std::vector<std::pair<std::string, uint32_t>>> query_folder_unread(
    Database& db, const std::string& account);

// The unread count of one account; the storage error when it cannot be read.
Result<uint32_t> query_unread_count(Database& db, const std::string& account);

}  // namespace ormel
