/*
 * Reads stored messages into summaries and builds the message list's JSON along two paths.
 * query_message_list and load_message_summary select SUMMARY_COLUMNS and convert each row through
 * row_to_summary, whose typed readers refuse a column of the wrong storage type. message_list_json
 * runs MESSAGE_LIST_SQL and writes each row straight into one JSON text through
 * append_summary_row, with no Json objects in between, checking the columns in the same order so
 * that the same error comes out. The first recipient comes from to_json, by a fast scan of the
 * compact form or else by the JSON reader. for_each_row drives every read of many rows and stops
 * at the first failure.
 */
#include "store/queries.h"
#include "store/texts.h"
#include "util/json_text.h"
#include "util/utf8_text.h"

#include <algorithm>
#include <limits>
#include <string_view>

namespace ormel {

namespace {

// The error names the column by its number, filled into UNEXPECTED_COLUMN_TYPE_CAUSE.
CommandError wrong_type(int col) {
  return storage_error(fill_text(UNEXPECTED_COLUMN_TYPE_CAUSE, {std::to_string(col)}));
}

// Steps to the end of a statement, handing each row to `read`; the first failure stops it.
template <class F>
Status for_each_row(Statement& st, F&& read) {
  while (true) {
    auto row = st.step();
    // step yields an error, true for a row, or false at the end; the end is success, and rows
    // handed over before a failure stay with the caller.
    if (!row) return row.take_error();
    if (!*row) return {};
    if (auto s = read(); !s) return s;
  }
}

// A JSON string of the to_json column without escapes: bytes other than quote and backslash,
// none below 0x20, all of it well-formed UTF-8. Moves `pos` past the closing quote.
bool plain_string(std::string_view s, size_t& pos, std::string_view& value) {
  // Example: for the bytes "a", C3 A9 between quotes at pos 0, 'a' moves i to 2, the two-byte
  // sequence moves it to 4, the quote there gives a three-byte value and pos 5.
  if (pos >= s.size() || s[pos] != '"') return false;
  size_t i = pos + 1;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      value = s.substr(pos + 1, i - pos - 1);
      pos = i + 1;
      return true;
    }
    // A backslash starts an escape and a byte below 0x20 is not allowed in a JSON string; either
    // sends the text to the full reader.
    if (c < 0x20 || c == '\\') return false;
    if (c < 0x80) {
      ++i;
    } else {
      size_t len = utf8_sequence_length(s, i);
      // A length of 0 means the bytes at i do not form a whole UTF-8 sequence.
      if (len == 0) return false;
      i += len;
    }
  }
  // The text ended before a closing quote.
  return false;
}

// The first pair of a to_json text in the compact form the header fetch writes
// ([["name","addr"],...] without white space or escapes). False when the text has any other
// form; first_recipient, the JSON reader's full answer, decides those.
bool compact_first_recipient(std::string_view s, std::string_view& name, std::string_view& addr) {
  // Example: [["Ann","a@x"],["Bo","b@y"]] keeps Ann and a@x from the first pair, checks the second
  // pair too, and succeeds only when its closing bracket is the last byte.
  if (s.size() < 2 || s[0] != '[') return false;
  if (s == "[]") {
    // An empty list gives empty name and address, as first_recipient does for an empty array.
    name = addr = {};
    return true;
  }
  size_t pos = 1;
  bool first = true;
  while (true) {
    std::string_view a, b;
    if (pos >= s.size() || s[pos] != '[') return false;
    ++pos;
    if (!plain_string(s, pos, a) || pos >= s.size() || s[pos] != ',') return false;
    ++pos;
    if (!plain_string(s, pos, b) || pos >= s.size() || s[pos] != ']') return false;
    ++pos;
    if (first) {
      name = a;
      addr = b;
      first = false;
    }
    // A text that ends after a pair without its closing bracket is not compact.
    if (pos >= s.size()) return false;
    // Bytes after the closing bracket make the text go to the full reader.
    if (s[pos] == ']') return pos + 1 == s.size();
    if (s[pos] != ',') return false;
    ++pos;
  }
}

// The text of a column already known to be TEXT, without a copy.
std::string_view text_view(sqlite3_stmt* st, int col) {
  // The text is fetched before its byte count so that the count is that of the text; the view
  // points into SQLite's own buffer and lasts only until the statement steps again.
  const unsigned char* p = sqlite3_column_text(st, col);
  int n = sqlite3_column_bytes(st, col);
  // A null pointer (a NULL value, or a failed conversion) gives an empty view.
  return p ? std::string_view(reinterpret_cast<const char*>(p), static_cast<size_t>(n))
           : std::string_view();
}

// One list row as a JSON object, columns checked in row_to_summary's order so that the same
// column is named when several are wrong.
Status append_summary_row(std::string& out, sqlite3_stmt* st) {
  // to_json (5), account (0) and folder (1) come first because row_to_summary reads them first;
  // every column is checked before any byte of this row is written.
  static const int TEXT_COLUMNS[] = {5, 0, 1};
  for (int col : TEXT_COLUMNS) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return wrong_type(col);
  }
  if (sqlite3_column_type(st, 2) != SQLITE_INTEGER) return wrong_type(2);
  const int64_t uid = sqlite3_column_int64(st, 2);
  // A uid must fit in 0 to 4294967295; the error names the value and column 2, as read_uid_column
  // would.
  if (uid < 0 || uid > std::numeric_limits<uint32_t>::max())
    return storage_error(fill_text(NOT_A_UID_CAUSE, {std::to_string(uid), "2"}));
  for (int col : {3, 4, 6}) {
    if (sqlite3_column_type(st, col) != SQLITE_TEXT) return wrong_type(col);
  }
  for (int col : {7, 8, 9, 10}) {
    if (sqlite3_column_type(st, col) != SQLITE_INTEGER) return wrong_type(col);
  }

  std::string_view to_name, to_addr;
  std::string fallback_name, fallback_addr;
  const std::string_view to_json = text_view(st, 5);
  // When the fast scan fails, the full reader decides; a text that is not a list of pairs leaves
  // name and address empty, as row_to_summary leaves them.
  if (!compact_first_recipient(to_json, to_name, to_addr)) {
    to_name = to_addr = {};
    if (auto first = first_recipient(std::string(to_json))) {
      fallback_name = std::move(first->first);
      fallback_addr = std::move(first->second);
      // The views point into the owned fallback strings, which live until the row is written.
      to_name = fallback_name;
      to_addr = fallback_addr;
    }
  }

  // The keys carry the same names as message_summary_json's, so both paths describe a row alike.
  out += "{\"account\":";
  write_json_string(out, text_view(st, 0));
  out += ",\"folder\":";
  write_json_string(out, text_view(st, 1));
  out += ",\"uid\":";
  write_json_uint(out, static_cast<uint64_t>(uid));
  out += ",\"from_name\":";
  write_json_string(out, text_view(st, 3));
  out += ",\"from_addr\":";
  write_json_string(out, text_view(st, 4));
  out += ",\"to_name\":";
  write_json_string(out, to_name);
  out += ",\"to_addr\":";
  write_json_string(out, to_addr);
  out += ",\"subject\":";
  write_json_string(out, text_view(st, 6));
  out += ",\"date\":";
  write_json_int(out, sqlite3_column_int64(st, 7));
  out += ",\"seen\":";
  // Any nonzero integer is true, as with read_flag_column.
  write_json_bool(out, sqlite3_column_int64(st, 8) != 0);
  out += ",\"has_att\":";
  write_json_bool(out, sqlite3_column_int64(st, 9) != 0);
  out += ",\"answered\":";
  write_json_bool(out, sqlite3_column_int64(st, 10) != 0);
  out += '}';
  return {};
}

// query_message_list's statement with the same rows in the same order, in a cheaper form for
// a whole folder: the answered test and NOT_PENDING become one lookup each in a set built once
// per run (the reply ids of the account's sent folder, the UIDs with a pending operation in
// this folder) instead of a subquery per row. The columns are SUMMARY_COLUMNS' and, with
// transient=0, all in messages_list, which gives them in list order.
constexpr const char* MESSAGE_LIST_SQL =
    "SELECT account, folder, uid, from_name, from_addr, to_json, subject, date, seen, has_att,\n"
    "    (answered OR (message_id<>'' AND message_id IN (SELECT in_reply_to FROM messages\n"
    "        WHERE account=?1 AND folder='sent')))\n"
    " FROM messages m WHERE account=?1 AND folder=?2 AND transient=0 AND\n"
    "    uid NOT IN (SELECT uid FROM pending_ops WHERE account=?1 AND folder=?2)\n"
    " ORDER BY date DESC, uid DESC";

// ?1 is the account and ?2 the folder; rows with equal dates come with the higher uid first.
std::string message_list_sql() {
  return std::string("SELECT ") + SUMMARY_COLUMNS +
         " FROM messages m WHERE account=?1 AND folder=?2 AND transient=0 AND " + NOT_PENDING +
         " ORDER BY date DESC, uid DESC";
}

}  // namespace

Result<std::string> read_text_column(const Statement& st, int col) {
  // Only TEXT passes: a NULL or a BLOB is refused rather than converted.
  if (st.column_type(col) != SQLITE_TEXT) return wrong_type(col);
  return st.column_text(col);
}

Result<int64_t> read_int_column(const Statement& st, int col) {
  if (st.column_type(col) != SQLITE_INTEGER) return wrong_type(col);
  return st.column_int(col);
}

Result<uint32_t> read_uid_column(const Statement& st, int col) {
  auto v = read_int_column(st, col);
  if (!v) return v.take_error();
  // Example: -1 or 4294967296 is refused with its value and column.
  if (*v < 0 || *v > std::numeric_limits<uint32_t>::max())
    return storage_error(
        fill_text(NOT_A_UID_CAUSE, {std::to_string(*v), std::to_string(col)}));
  return static_cast<uint32_t>(*v);
}

Result<bool> read_flag_column(const Statement& st, int col) {
  auto v = read_int_column(st, col);
  if (!v) return v.take_error();
  // Any nonzero integer, 2 as much as 1, reads as true.
  return *v != 0;
}

std::optional<std::pair<std::string, std::string>> first_recipient(const std::string& to_json) {
  // The JSON reader would skip a byte order mark; the stored form never has one.
  if (to_json.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  // With these arguments a text that does not parse gives a discarded value instead of an
  // exception.
  Json parsed = Json::parse(to_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  // Every pair is checked, not only the first: one malformed pair makes the whole text give none,
  // as it does for the compact scan.
  for (const auto& pair : parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::nullopt;
  }
  // An empty array is a found result of two empty strings, apart from none.
  if (parsed.empty()) return std::pair<std::string, std::string>{};
  return std::pair<std::string, std::string>{parsed[0][0].get<std::string>(),
                                             parsed[0][1].get<std::string>()};
}

Result<MessageSummary> row_to_summary(const Statement& st) {
  MessageSummary m;
  // to_json is read first, so its type error is the one reported; a to_json that is not a list of
  // pairs is no error and leaves the recipient empty.
  auto to_json = read_text_column(st, 5);
  if (!to_json) return to_json.take_error();
  if (auto first = first_recipient(*to_json)) {
    m.to_name = std::move(first->first);
    m.to_addr = std::move(first->second);
  }

  auto text = [&](int col, std::string& out) -> Status {
    auto v = read_text_column(st, col);
    if (!v) return v.take_error();
    out = std::move(*v);
    return {};
  };
  auto flag = [&](int col, bool& out) -> Status {
    auto v = read_flag_column(st, col);
    if (!v) return v.take_error();
    out = *v;
    return {};
  };
  if (auto s = text(0, m.account); !s) return s.take_error();
  if (auto s = text(1, m.folder); !s) return s.take_error();
  auto uid = read_uid_column(st, 2);
  if (!uid) return uid.take_error();
  m.uid = *uid;
  if (auto s = text(3, m.from_name); !s) return s.take_error();
  if (auto s = text(4, m.from_addr); !s) return s.take_error();
  if (auto s = text(6, m.subject); !s) return s.take_error();
  auto date = read_int_column(st, 7);
  if (!date) return date.take_error();
  m.date = *date;
  if (auto s = flag(8, m.seen); !s) return s.take_error();
  if (auto s = flag(9, m.has_att); !s) return s.take_error();
  if (auto s = flag(10, m.answered); !s) return s.take_error();
  return m;
}

Result<std::vector<MessageSummary>> read_summaries(Statement& st) {
  std::vector<MessageSummary> rows;
  Status s = for_each_row(st, [&]() -> Status {
    auto m = row_to_summary(st);
    if (!m) return m.take_error();
    rows.push_back(std::move(*m));
    return {};
  });
  // One bad row fails the whole list; rows read before it are dropped.
  if (!s) return s.take_error();
  return rows;
}

Json message_summary_json(const MessageSummary& m) {
  Json o = Json::object();
  o["account"] = m.account;
  o["folder"] = m.folder;
  o["uid"] = m.uid;
  o["from_name"] = m.from_name;
  o["from_addr"] = m.from_addr;
  o["to_name"] = m.to_name;
  o["to_addr"] = m.to_addr;
  o["subject"] = m.subject;
  o["date"] = m.date;
  o["seen"] = m.seen;
  o["has_att"] = m.has_att;
  o["answered"] = m.answered;
  return o;
}

Json message_summaries_json(const std::vector<MessageSummary>& rows) {
  Json a = Json::array();
  for (const auto& m : rows) a.push_back(message_summary_json(m));
  return a;
}

std::string serialize_message_summary(std::vector<MessageSummary> rows) {
  return dump_compact(message_summaries_json(rows));
}

// ---- Row readers ----

Result<std::vector<FolderEntry>> load_user_folders(Database& db, const std::string& account) {
  // No ORDER BY: the folders come in whatever order SQLite yields them.
  auto st = db.prepare("SELECT key, label FROM user_folders WHERE account=?1");
  if (!st) return st.take_error();
  st->bind(1, account);
  std::vector<FolderEntry> out;
  Status s = for_each_row(*st, [&]() -> Status {
    auto key = read_text_column(*st, 0);
    if (!key) return key.take_error();
    auto label = read_text_column(*st, 1);
    if (!label) return label.take_error();
    out.push_back({std::move(*key), std::move(*label)});
    return {};
  });
  if (!s) return s.take_error();
  return out;
}

Result<std::map<uint32_t, LocalFlags>> load_flag_rows(Database& db, const std::string& account,
                                                      const std::string& folder) {
  auto st = db.prepare(
      "SELECT uid, seen, answered, transient FROM messages WHERE account=?1 AND folder=?2");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  std::map<uint32_t, LocalFlags> out;
  Status s = for_each_row(*st, [&]() -> Status {
    auto uid = read_uid_column(*st, 0);
    if (!uid) return uid.take_error();
    LocalFlags f;
    // The array lines up columns 1 to 3 with the three flags in order.
    bool* fields[] = {&f.seen, &f.answered, &f.transient};
    for (int i = 0; i < 3; ++i) {
      auto v = read_flag_column(*st, i + 1);
      if (!v) return v.take_error();
      *fields[i] = *v;
    }
    // A uid met twice keeps the flags of its last row.
    out[*uid] = f;
    return {};
  });
  if (!s) return s.take_error();
  return out;
}

std::optional<std::vector<uint8_t>> load_raw_message(Database& db, const std::string& account,
                                                     const std::string& folder, uint32_t uid) {
  auto st = db.prepare_once("SELECT raw FROM messages WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return std::nullopt;
  st->bind(1, account).bind(2, folder).bind(3, uid);
  auto row = st->step();
  if (!row || !*row) return std::nullopt;
  // A value of another type reads as none, like a missing row or a failed step.
  if (st->column_type(0) != SQLITE_BLOB) return std::nullopt;
  return st->column_blob(0);
}

// ---- Queries ----

Result<std::vector<MessageSummary>> query_message_list(Database& db, const std::string& account,
                                                       const std::string& folder) {
  auto st = db.prepare(message_list_sql());
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return read_summaries(*st);
}

Result<std::string> message_list_json(Database& db, const std::string& account,
                                      const std::string& folder) {
  auto st = db.prepare(MESSAGE_LIST_SQL);
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  // An upper bound of the row count, from the index alone, sizes the text once its first row
  // shows how long a row is: the text is then not copied while it grows. Room that is never
  // written to is never touched and costs no memory.
  int64_t bound = 0;
  {
    auto count = db.prepare("SELECT COUNT(*) FROM messages WHERE account=?1 AND folder=?2");
    if (!count) return count.take_error();
    count->bind(1, account).bind(2, folder);
    auto row = count->step();
    if (!row) return row.take_error();
    if (*row) bound = count->column_int(0);
  }
  std::string out = "[";
  bool sized = false;
  Status s = for_each_row(*st, [&]() -> Status {
    // "[" is one byte, so a size above 1 means a row is already written and needs a comma before
    // the next.
    if (out.size() > 1) out += ',';
    if (auto r = append_summary_row(out, st->raw()); !r) return r;
    if (!sized) {
      sized = true;
      // Example: a first row of 150 bytes makes out 151 long; max(151, 200) + 32 = 232, times a
      // bound of 1000, plus 64, reserves 232064 bytes.
      out.reserve(static_cast<size_t>(bound) * (std::max<size_t>(out.size(), 200) + 32) + 64);
    }
    return {};
  });
  if (!s) return s.take_error();
  out += ']';
  return out;
}

Result<std::optional<MessageSummary>> load_message_summary(Database& db, const std::string& account,
                                                           const std::string& folder, uint32_t uid) {
  auto st = db.prepare(std::string("SELECT ") + SUMMARY_COLUMNS +
                       " FROM messages m WHERE account=?1 AND folder=?2 AND uid=?3");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder).bind(3, uid);
  auto row = st->step();
  if (!row) return row.take_error();
  if (!*row) return std::optional<MessageSummary>();
  auto summary = row_to_summary(*st);
  if (!summary) return summary.take_error();
  return std::optional<MessageSummary>(std::move(*summary));
}

Result<std::vector<std::pair<std::string, uint32_t>>> query_folder_unread(
    Database& db, const std::string& account) {
  auto st = db.prepare(std::string("SELECT folder, COUNT(*) FROM messages m WHERE ") +
                       UNREAD_FILTER + " AND " + NOT_PENDING + " GROUP BY folder");
  if (!st) return st.take_error();
  st->bind(1, account);
  std::vector<std::pair<std::string, uint32_t>> out;
  Status s = for_each_row(*st, [&]() -> Status {
    auto folder = read_text_column(*st, 0);
    if (!folder) return folder.take_error();
    // The count goes through the uid reader, so a count is refused unless it fits in 32 bits.
    auto count = read_uid_column(*st, 1);
    if (!count) return count.take_error();
    out.emplace_back(std::move(*folder), *count);
    return {};
  });
  if (!s) return s.take_error();
  return out;
}

Result<uint32_t> query_unread_count(Database& db, const std::string& account) {
  auto st = db.prepare_once(std::string("SELECT COUNT(*) FROM messages m WHERE ") +
                            UNREAD_FILTER + " AND " + NOT_PENDING);
  if (!st) return st.take_error();
  st->bind(1, account);
  auto row = st->step();
  if (!row) return row.take_error();
  // COUNT(*) without GROUP BY yields one row, so a missing row is reported as a storage error.
  if (!*row) return storage_error(NO_ROW_CAUSE);
  return read_uid_column(*st, 0);
}

}  // namespace ormel
