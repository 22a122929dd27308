#pragma once
// The writes and small reads of table `messages` that the synchronisation needs. The caller
// holds the database lock; the list queries are in store/queries.h.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/error.h"
#include "store/database.h"

namespace ormel {

// The header columns of one message as the header fetch stores them.
struct MessageRow {
  std::string account;
  std::string folder;
  uint32_t uid = 0;
  std::string from_name;
  std::string from_addr;
  std::string to_json;
  std::string cc_json;
  std::string subject;
  int64_t date = 0;
  bool seen = false;
  bool has_att = false;
  int64_t size = 0;
  std::string message_id;
  bool transient = false;
  bool answered = false;
  std::string in_reply_to;
};

// Inserts the row; a row already there keeps its headers and takes the new seen, answered
// and in_reply_to, and stays transient only when both are.
Status upsert_message(Database& db, const MessageRow& row);

// upsert_message for every row, in order, with one statement; stops at the first failure. The
// caller makes the batch one transaction.
Status upsert_messages(Database& db, const std::vector<MessageRow>& rows);

// Sets both flags and makes the row an ordinary one (transient 0).
Status set_message_flags(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid, bool seen, bool answered);

// Stores the whole raw message of a row.
Status store_raw_message(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid, const std::string& raw);

// store_raw_message for every (uid, raw) pair, in order, with one statement; stops at the
// first failure. The caller makes the batch one transaction.
Status store_raw_messages(Database& db, const std::string& account, const std::string& folder,
                          const std::vector<std::pair<uint32_t, const std::string*>>& bodies);

// seen = 1, or answered = 1, on one row.
Status mark_message_seen(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid);
Status mark_message_answered(Database& db, const std::string& account, const std::string& folder,
                             uint32_t uid);

// True when a row went.
Result<bool> delete_message(Database& db, const std::string& account, const std::string& folder,
                            uint32_t uid);
// Every row of the folder; true when a row went.
Result<bool> delete_folder_messages(Database& db, const std::string& account,
                                    const std::string& folder);

// The uid column of every row of the folder with uid >= floor, as stored.
Result<std::vector<int64_t>> message_uids_from(Database& db, const std::string& account,
                                               const std::string& folder, uint32_t floor);

// The lowest UID among the folder's ordinary (not transient) rows; none when there is none
// or it cannot be read.
std::optional<uint32_t> lowest_ordinary_uid(Database& db, const std::string& account,
                                            const std::string& folder);

// UIDs of ordinary rows under 4,000,000 bytes whose raw message is not stored yet, newest
// first, at most `limit`.
Result<std::vector<uint32_t>> messages_without_body(Database& db, const std::string& account,
                                                    const std::string& folder, int64_t limit);

}  // namespace ormel
