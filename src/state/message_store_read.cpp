/*
 * Reads the list row of one message and marks one message read, each found by account, folder and
 * uid with a statement from the connection's cache; every failure is passed up unchanged as an
 * error.
 */
#include "state/message_store_read.h"

namespace ormel {

Result<std::optional<MessageSummary>> load_message_summary(Database& db, const std::string& account,
                                                           const std::string& folder, uint32_t uid) {
  auto st = db.prepare(std::string("SELECT ") + SUMMARY_COLUMNS +
                       " FROM messages m WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  auto row = st->step();
  if (!row) return row.take_error();
  // No row is not an error: an unknown uid gives an empty optional, so the caller can tell a
  // missing message from a failed read.
  if (!*row) return std::optional<MessageSummary>();
  auto summary = row_to_summary(*st);
  if (!summary) return summary.take_error();
  return std::optional<MessageSummary>(std::move(*summary));
}

Status mark_message_seen(Database& db, const std::string& account, const std::string& folder,
                         uint32_t uid) {
  auto st = db.prepare("UPDATE messages SET seen=1 WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  // An UPDATE that matches no row still runs to the end and succeeds.
  return st->run();
}

}  // namespace ormel
