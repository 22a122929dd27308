/*
 * Puts rows into a prepared test store, mostly through the program's own store writes so that each
 * row looks as the program would make it, with the store's probe taking the rows the program
 * cannot write. Every helper reports failure by throwing: a store's CommandError becomes
 * std::runtime_error with its message, and input the program would never record becomes
 * std::invalid_argument. StoreFixture wraps a database in a temporary folder in an AppState with a
 * fake clock and fixed accounts.
 */
#include "support/seeded_store.h"

#include <cstdint>
#include <stdexcept>

#include "core/events.h"
#include "store/contacts.h"
#include "store/messages.h"
#include "store/pending_ops.h"
#include "store/probe/probe.h"
#include "store/schema.h"
#include "store/user_folders.h"
#include "util/unicode_case.h"
#include "util/utf8_text.h"

namespace ormel::test {

namespace {

// Turns the store's error value into an exception, so that the helpers below need no error
// returns.
[[noreturn]] void fail(const CommandError& e) { throw std::runtime_error(e.message); }

}  // namespace

Database open_prepared_database(const std::filesystem::path& file) {
  auto db = Database::open(file.string());
  if (!db) fail(db.error());
  // The database is prepared before it is returned; on failure the exception leaves the
  // half-prepared handle to be destroyed.
  if (auto s = prepare_database(*db); !s) fail(s.error());
  return std::move(db).value();
}

void insert_message(Database& db, const MessageRow& r) {
  const auto flag = [](int v) { return v == 0 || v == 1; };
  // This check picks the path. With uid -1 or seen 2, the row goes through the probe exactly as
  // given. With uid 5 and every flag 0 or 1, it goes through upsert_message.
  if (r.uid < 0 || r.uid > UINT32_MAX || !flag(r.seen) || !flag(r.has_att) ||
      !flag(r.answered) || !flag(r.transient)) {
    // A row the program cannot write: the probe stores it as given.
    probe::StoredMessage m;
    m.account = r.account;
    m.folder = r.folder;
    m.uid = r.uid;
    m.from_name = r.from_name;
    m.from_addr = r.from_addr;
    m.to_json = r.to_json;
    m.subject = r.subject;
    m.date = r.date;
    m.seen = r.seen;
    m.has_att = r.has_att;
    m.answered = r.answered;
    m.transient = r.transient;
    m.message_id = r.message_id;
    m.in_reply_to = r.in_reply_to;
    m.raw = r.raw;
    probe::insert_message_row(db, m);
    return;
  }
  // The header fetch's write, then the body fetch's.
  ormel::MessageRow m;
  m.account = r.account;
  m.folder = r.folder;
  m.uid = static_cast<uint32_t>(r.uid);
  m.from_name = r.from_name;
  m.from_addr = r.from_addr;
  m.to_json = r.to_json;
  // MessageRow has no cc field, so every seeded message gets an empty JSON list.
  m.cc_json = "[]";
  m.subject = r.subject;
  m.date = r.date;
  m.seen = r.seen != 0;
  m.has_att = r.has_att != 0;
  m.message_id = r.message_id;
  m.transient = r.transient != 0;
  m.answered = r.answered != 0;
  m.in_reply_to = r.in_reply_to;
  if (auto s = upsert_message(db, m); !s) fail(s.error());
  // raw is written only when present and only after the row exists, so an absent raw stays NULL.
  if (r.raw) {
    if (auto s = store_raw_message(db, m.account, m.folder, m.uid, *r.raw); !s) fail(s.error());
  }
}

int64_t insert_pending_op(Database& db, const std::string& account, const std::string& folder,
                          int64_t uid, const std::string& op, int64_t run_after,
                          const std::string& status) {
  // The check comes before the cast: 4294967296 would otherwise wrap to UID 0.
  if (uid < 0 || uid > UINT32_MAX) throw std::invalid_argument("uid outside the UID range");
  auto id = ormel::insert_pending_op(db, account, folder, static_cast<uint32_t>(uid), op,
                                     run_after);
  if (!id) fail(id.error());
  // The status is given after the insert, so any other status is reached from a real queued row.
  if (status != "queued") probe::set_pending_op_status(db, *id, status);
  return *id;
}

void insert_user_folder(Database& db, const std::string& account, const std::string& key,
                        const std::string& label) {
  if (auto s = ormel::insert_user_folder(db, account, FolderEntry{key, label}); !s) fail(s.error());
}

void insert_contact(Database& db, const std::string& account, const std::string& addr,
                    const std::string& name, int64_t uses, int64_t last) {
  // Recorded `uses` times, as the program records each use; only a row it can make that way.
  if (uses < 1 || addr != lower_case(trim_white_space(addr)) || name != trim_white_space(name) ||
      addr == lower_case(trim_white_space(account)))
    throw std::invalid_argument("not a contact the program records: " + addr);
  // Each upsert counts one use, so uses 3 means three upserts, all with the same `last`.
  for (int64_t i = 0; i < uses; ++i) {
    if (auto s = upsert_contact(db, account, name, addr, last); !s) fail(s.error());
  }
}

void exec_sql(Database& db, const std::string& sql) {
  if (auto s = db.exec(sql); !s) fail(s.error());
}

int64_t query_int(Database& db, const std::string& sql) {
  auto st = db.prepare(sql);
  if (!st) fail(st.error());
  auto row = st->step();
  if (!row) fail(row.error());
  // A step that succeeds with no row means the query returned nothing; any rows after the first
  // are never read.
  if (!*row) throw std::runtime_error("no row: " + sql);
  return st->column_int(0);
}

StoreFixture::StoreFixture(std::vector<std::string> account_ids) {
  state = std::make_unique<AppState>(open_prepared_database(dir / "ormel.db"));
  state->events = std::make_shared<NullEventSink>();
  // The state shares the fixture's FakeClock, so a test that moves it also moves the time the
  // state sees.
  state->clock = clock;
  state->data_dir = dir.path();
  for (auto& id : account_ids) {
    Account a;
    a.id = id;
    // The id also serves as the email and name, so tests can refer to an account by one string.
    a.email = id;
    a.name = id;
    a.provider = "custom";
    state->accounts.push_back(std::move(a));
  }
}

}  // namespace ormel::test
