#include "store/local_search.h"

namespace ormel {

std::string strip_like_wildcards(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text)
    if (c != '%' && c != '_') out.push_back(c);
  return out;
}

Result<std::vector<MessageSummary>> query_local_search(Database& db, const std::string& account,
                                                       const std::string& folder,
                                                       const std::string& q,
                                                       const std::vector<uint32_t>& uids) {
  const std::string pattern = "%" + strip_like_wildcards(q) + "%";
  // UIDs are numbers written by us, never outside text; "-1" matches no message.
  std::string uid_list;
  for (uint32_t uid : uids) {
    if (!uid_list.empty()) uid_list += ",";
    uid_list += std::to_string(uid);
  }
  if (uid_list.empty()) uid_list = "-1";
  const std::string sql =
      std::string("SELECT ") + SUMMARY_COLUMNS +
      " FROM messages m WHERE account=?1 AND folder=?2 AND " + NOT_PENDING +
      "\n         AND ((transient=0 AND (subject LIKE ?3 OR from_name LIKE ?3 OR from_addr LIKE ?3"
      " OR to_json LIKE ?3)) OR uid IN (" +
      uid_list + "))\n         ORDER BY date DESC LIMIT " + std::to_string(LOCAL_SEARCH_LIMIT);
  // The UID list makes every text new: keep it out of the statement cache.
  auto st = db.prepare_once(sql);
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, pattern);
  return read_summaries(*st);
}

}  // namespace ormel
