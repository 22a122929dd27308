#include "store/queries.h"
#include "store/texts.h"
#include "util/utf8_text.h"

#include <limits>

namespace ormel {

namespace {

CommandError wrong_type(int col) {
  return storage_error(fill_text(UNEXPECTED_COLUMN_TYPE_CAUSE, {std::to_string(col)}));
}

// Steps to the end of a statement, handing each row to `read`; the first failure stops it.
template <class F>
Status for_each_row(Statement& st, F&& read) {
  while (true) {
    auto row = st.step();
    if (!row) return row.take_error();
    if (!*row) return {};
    if (auto s = read(); !s) return s;
  }
}

}  // namespace

Result<std::string> read_text_column(const Statement& st, int col) {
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
  if (*v < 0 || *v > std::numeric_limits<uint32_t>::max())
    return storage_error(
        fill_text(NOT_A_UID_CAUSE, {std::to_string(*v), std::to_string(col)}));
  return static_cast<uint32_t>(*v);
}

Result<bool> read_flag_column(const Statement& st, int col) {
  auto v = read_int_column(st, col);
  if (!v) return v.take_error();
  return *v != 0;
}

std::optional<std::pair<std::string, std::string>> first_recipient(const std::string& to_json) {
  // The JSON reader would skip a byte order mark; the stored form never has one.
  if (to_json.rfind("\xEF\xBB\xBF", 0) == 0) return std::nullopt;
  Json parsed = Json::parse(to_json, nullptr, false);
  if (parsed.is_discarded() || !parsed.is_array()) return std::nullopt;
  for (const auto& pair : parsed) {
    if (!pair.is_array() || pair.size() != 2 || !pair[0].is_string() || !pair[1].is_string())
      return std::nullopt;
  }
  if (parsed.empty()) return std::pair<std::string, std::string>{};
  return std::pair<std::string, std::string>{parsed[0][0].get<std::string>(),
                                             parsed[0][1].get<std::string>()};
}

Result<MessageSummary> row_to_summary(const Statement& st) {
  MessageSummary m;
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
    bool* fields[] = {&f.seen, &f.answered, &f.transient};
    for (int i = 0; i < 3; ++i) {
      auto v = read_flag_column(*st, i + 1);
      if (!v) return v.take_error();
      *fields[i] = *v;
    }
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
  if (st->column_type(0) != SQLITE_BLOB) return std::nullopt;
  return st->column_blob(0);
}

// ---- Queries ----

Result<std::vector<MessageSummary>> query_message_list(Database& db, const std::string& account,
                                                       const std::string& folder) {
  auto st = db.prepare(std::string("SELECT ") + SUMMARY_COLUMNS +
                       " FROM messages m WHERE account=?1 AND folder=?2 AND transient=0 AND " +
                       NOT_PENDING + " ORDER BY date DESC, uid DESC");
  if (!st) return st.take_error();
  st->bind(1, account).bind(2, folder);
  return read_summaries(*st);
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
  if (!*row) return storage_error(NO_ROW_CAUSE);
  return read_uid_column(*st, 0);
}

}  // namespace ormel
