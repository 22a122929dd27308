#pragma once
// Thin RAII wrapper over the one SQLite connection. Prepared statements are kept in a cache
// of 16, keyed by their SQL text, least recently used finalised first. Everything here runs
// under AppState::db_mutex; the wrapper itself takes no lock.
//
// Every failure comes back as the storage CommandError ("Internt fel i den lokala lagringen
// ({}).") with SQLite's own message in the parentheses.
#include <sqlite3.h>

#include <cstdint>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.h"
#include "util/spool_file.h"

namespace ormel {

// The storage error for a failure described by `cause`.
CommandError storage_error(const std::string& cause);
// The storage error for the latest failure on this connection.
CommandError storage_error(sqlite3* db);

class Database;

// A disk with less room than this is nearly full: the store's log is written back into the
// file after every commit there, rather than left to grow (a log of a large mail or a long
// sync can take many megabytes).
inline constexpr uint64_t NEARLY_FULL_DISK_BYTES = uint64_t{64} << 20;
// The room left on the disk of the file at `path` (UINT64_MAX when it cannot be asked).
uint64_t room_left_beside(const std::string& path);

// SQL function registered on every connection: unicode_lower(x) is x lower-cased by the Unicode
// case tables (lower_case), where SQLite's own lower() folds only A to Z. NULL stays NULL.
inline constexpr const char* UNICODE_LOWER_FUNCTION = "unicode_lower";

// A prepared statement borrowed from the connection's cache. Releasing it resets it and
// clears its bindings, so the next user starts fresh.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&&) = delete;
  Statement(const Statement&) = delete;
  ~Statement();

  // Parameters are numbered from 1 (?1, ?2, ...).
  Statement& bind(int index, int64_t value);
  Statement& bind(int index, int value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, uint32_t value) { return bind(index, static_cast<int64_t>(value)); }
  Statement& bind(int index, std::string_view text);
  Statement& bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  Statement& bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  Statement& bind_blob(int index, const void* data, size_t size);
  // A blob of `size` zero bytes, to be filled in pieces with write_blob.
  Statement& bind_zeroblob(int index, uint64_t size);
  Statement& bind_null(int index);

  // One step: true when a row is ready, false when the statement is done.
  Result<bool> step();
  // Steps to the end, ignoring rows.
  Status run();
  // Makes the statement ready to run again (bindings stay until bound anew): for one statement
  // run over a batch of rows.
  void reset();

  int64_t column_int(int col) const;
  std::string column_text(int col) const;
  bool column_is_null(int col) const;
  std::vector<uint8_t> column_blob(int col) const;
  int column_type(int col) const;  // SQLITE_INTEGER, SQLITE_TEXT, ...

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Database;
  Statement(Database* db, sqlite3_stmt* stmt, bool owned) : db_(db), stmt_(stmt), owned_(owned) {}
  CommandError bind_failure_or_error() const;

  Database* db_;
  sqlite3_stmt* stmt_;
  bool owned_;         // not in the cache: finalised on release
  int bind_error_ = SQLITE_OK;
};

class Database {
 public:
  static constexpr size_t STATEMENT_CACHE_SIZE = 16;

  // Opens (creating when missing) with URI names, no SQLite mutex, extended result codes,
  // a busy timeout of 5000 ms and the function unicode_lower.
  static Result<Database> open(const std::string& path);

  Database(Database&& other) noexcept;
  Database& operator=(Database&& other) noexcept;
  Database(const Database&) = delete;
  ~Database();

  // Runs a batch of statements, each committing on its own.
  Status exec(const std::string& sql);
  // A statement from the cache (prepared and cached when not there).
  Result<Statement> prepare(const std::string& sql);
  // A statement of its own, finalised on release: for SQL that is built anew at each call
  // and would only push useful statements out of the cache.
  Result<Statement> prepare_once(const std::string& sql);

  int64_t last_insert_rowid() const;
  int changes() const;
  sqlite3* handle() const { return db_; }
  // Whether the latest failure on this connection was a disk without room (SQLITE_FULL).
  bool disk_was_full() const { return full_; }
  // Notes a failure on this connection (what disk_was_full tells). A write the disk had no room
  // for leaves what it wrote in the log: outside a transaction (the statement's own is rolled
  // back by then) that room is given back at once, as a Transaction that rolls back after such
  // a failure does.
  void note_failure();
  // Writes what the log holds back into the file and cuts the log to nothing; false when it
  // stays as it is (a reader still uses it, or the disk has no room to write it back), every
  // commit in it safe. Only outside a transaction. Frames of a write that was rolled back are
  // not written back: their room is simply given back.
  bool truncate_log();
  // The path of the database file; empty for a database in memory.
  std::string file_path() const;

  // Room on the disk held for writes that must not fail for want of it (the record of what a
  // server accepted): a file beside the database, "<file>-reserve", as large as all that is
  // held. hold_room takes `bytes` more, or nothing when the disk has not that much room left
  // (false); give_back_room lets `bytes` of it go (at most what is held), and the file goes
  // with the last of it. A database in memory holds nothing and always has room.
  bool hold_room(uint64_t bytes);
  void give_back_room(uint64_t bytes);
  uint64_t room_held() const { return held_; }
  // The room a process that ended left held: given back (at a start, before anything else).
  void give_back_leftover_room();

  // For tests of the cache.
  size_t cached_statements() const { return cache_.size(); }
  bool is_cached(const std::string& sql) const;

 private:
  friend class Statement;
  struct Entry {
    std::string sql;
    sqlite3_stmt* stmt;
    bool in_use;
  };
  friend class Transaction;
  explicit Database(sqlite3* db) : db_(db) {}
  void release(sqlite3_stmt* stmt, bool owned);
  void note_failure_of(int rc);
  void close();

  std::string reserve_path() const;

  sqlite3* db_ = nullptr;
  std::list<Entry> cache_;  // front = most recently used
  bool full_ = false;
  uint64_t held_ = 0;  // the size of the reserve file
};

// While it lives, every commit on the connection is on the disk before it returns
// (synchronous=FULL: in WAL mode the log is synced at each commit), whatever the store's
// general setting, which comes back when it goes. For the few writes that must outlive a power
// cut, not only the end of the process.
class SyncedCommits {
 public:
  explicit SyncedCommits(Database& db);
  ~SyncedCommits();
  SyncedCommits(const SyncedCommits&) = delete;
  SyncedCommits& operator=(const SyncedCommits&) = delete;

 private:
  Database& db_;
  int64_t level_ = -1;  // the setting found; -1 when it could not be read (nothing to restore)
};

// Fills the blob in `column` of the row `rowid` of `table` from `spool`, a piece at a time; the
// blob must have the spool's size already (bind_zeroblob). Run it inside the transaction of
// the insert, so that a failure leaves no row of zeros behind.
Status write_blob(Database& db, const char* table, const char* column, int64_t rowid,
                  const SpoolFile& spool);

// The whole blob in `column` of the row `rowid` of `table`, read straight into the string
// (a column read would hold it twice: SQLite's copy and ours).
Result<std::string> read_blob(Database& db, const char* table, const char* column, int64_t rowid);

// SQLite's quick check: a damaged file fails it, or answers with anything but "ok" (then the
// storage error "database disk image is malformed").
Status quick_check(Database& db);

}  // namespace ormel
