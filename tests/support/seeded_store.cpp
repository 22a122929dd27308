#include "support/seeded_store.h"

#include <stdexcept>

#include "core/events.h"
#include "store/schema.h"

namespace ormel::test {

namespace {

[[noreturn]] void fail(const CommandError& e) { throw std::runtime_error(e.message); }

}  // namespace

Database open_prepared_database(const std::filesystem::path& file) {
  auto db = Database::open(file.string());
  if (!db) fail(db.error());
  if (auto s = prepare_database(*db); !s) fail(s.error());
  return std::move(db).value();
}

void insert_message(Database& db, const MessageRow& r) {
  auto st = db.prepare(
      "INSERT INTO messages(account, folder, uid, from_name, from_addr, to_json, subject, date,"
      " seen, has_att, answered, transient, message_id, in_reply_to, raw)"
      " VALUES(?1,?2,?3,?4,?5,?6,?7,?8,?9,?10,?11,?12,?13,?14,?15)");
  if (!st) fail(st.error());
  st->bind(1, r.account).bind(2, r.folder).bind(3, r.uid).bind(4, r.from_name);
  st->bind(5, r.from_addr).bind(6, r.to_json).bind(7, r.subject).bind(8, r.date);
  st->bind(9, r.seen).bind(10, r.has_att).bind(11, r.answered).bind(12, r.transient);
  st->bind(13, r.message_id).bind(14, r.in_reply_to);
  if (r.raw) {
    st->bind_blob(15, r.raw->data(), r.raw->size());
  } else {
    st->bind_null(15);
  }
  if (auto s = st->run(); !s) fail(s.error());
}

int64_t insert_pending_op(Database& db, const std::string& account, const std::string& folder,
                          int64_t uid, const std::string& op, int64_t run_after,
                          const std::string& status) {
  auto st = db.prepare(
      "INSERT INTO pending_ops(account, folder, uid, op, run_after, status)"
      " VALUES(?1,?2,?3,?4,?5,?6)");
  if (!st) fail(st.error());
  st->bind(1, account).bind(2, folder).bind(3, uid).bind(4, op).bind(5, run_after);
  st->bind(6, status);
  if (auto s = st->run(); !s) fail(s.error());
  return db.last_insert_rowid();
}

void insert_user_folder(Database& db, const std::string& account, const std::string& key,
                        const std::string& label) {
  auto st = db.prepare("INSERT INTO user_folders(account, key, label) VALUES(?1,?2,?3)");
  if (!st) fail(st.error());
  st->bind(1, account).bind(2, key).bind(3, label);
  if (auto s = st->run(); !s) fail(s.error());
}

void insert_contact(Database& db, const std::string& account, const std::string& addr,
                    const std::string& name, int64_t uses, int64_t last) {
  auto st = db.prepare(
      "INSERT INTO contacts(account, addr, name, uses, last) VALUES(?1,?2,?3,?4,?5)");
  if (!st) fail(st.error());
  st->bind(1, account).bind(2, addr).bind(3, name).bind(4, uses).bind(5, last);
  if (auto s = st->run(); !s) fail(s.error());
}

void exec_sql(Database& db, const std::string& sql) {
  if (auto s = db.exec(sql); !s) fail(s.error());
}

int64_t query_int(Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) fail(st.error());
  auto row = st->step();
  if (!row) fail(row.error());
  if (!*row) throw std::runtime_error("no row: " + sql);
  return st->column_int(0);
}

StoreFixture::StoreFixture(std::vector<std::string> account_ids) {
  state = std::make_unique<AppState>(open_prepared_database(dir / "ormel.db"));
  state->events = std::make_shared<NullEventSink>();
  state->clock = clock;
  state->data_dir = dir.path();
  for (auto& id : account_ids) {
    Account a;
    a.id = id;
    a.email = id;
    a.name = id;
    a.provider = "custom";
    state->accounts.push_back(std::move(a));
  }
}

}  // namespace ormel::test
