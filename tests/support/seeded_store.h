#pragma once
// A local store on a real SQLite file, prepared exactly as start-up prepares it, with helpers
// to put rows into it and an AppState around it (fake clock, fixed accounts).
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "state/app_state.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace ormel::test {

// One row of `messages`; defaults are the schema's.
struct MessageRow {
  std::string account;
  std::string folder = "inbox";
  int64_t uid = 1;  // wide on purpose: tests store values outside the UID range
  std::string from_name;
  std::string from_addr;
  std::string to_json = "[]";
  std::string subject;
  int64_t date = 0;
  int seen = 0;
  int has_att = 0;
  int answered = 0;
  int transient = 0;
  std::string message_id;
  std::string in_reply_to;
  std::optional<std::string> raw;  // NULL when absent
};

// Database::open + the start-up preparation. Throws on failure.
Database open_prepared_database(const std::filesystem::path& file);

// Insert helpers, through the store's own writes (a message row the program cannot write, with
// a UID outside the range or a flag other than 0 and 1, goes through the store's probe); each
// throws std::runtime_error with SQLite's text on failure. A pending operation in another
// status than "queued" is queued first, then given it; a contact is recorded `uses` times
// (its address lower-case and trimmed, not the account's own: std::invalid_argument else).
void insert_message(Database& db, const MessageRow& row);
int64_t insert_pending_op(Database& db, const std::string& account, const std::string& folder,
                          int64_t uid, const std::string& op = "trash", int64_t run_after = 0,
                          const std::string& status = "queued");
void insert_user_folder(Database& db, const std::string& account, const std::string& key,
                        const std::string& label);
void insert_contact(Database& db, const std::string& account, const std::string& addr,
                    const std::string& name, int64_t uses, int64_t last);
// Runs SQL that must succeed (a batch).
void exec_sql(Database& db, const std::string& sql);
// The single integer a query gives (first column of the first row); throws when there is none.
int64_t query_int(Database& db, const std::string& sql);

// An AppState on "ormel.db" in a temporary folder, with accounts of the given ids.
struct StoreFixture {
  explicit StoreFixture(std::vector<std::string> account_ids = {});

  Database& db() { return state->db; }
  std::filesystem::path db_file() const { return dir / "ormel.db"; }

  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::unique_ptr<AppState> state;
};

}  // namespace ormel::test
