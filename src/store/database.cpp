/*
 * Wraps one SQLite connection. Database opens it and hands out Statements, either from a
 * least-recently-used cache of prepared statements or prepared on their own. Every SQLite failure
 * is turned into the storage error. A Statement borrows its sqlite3_stmt and gives it back through
 * Database::release, which resets a cached one and finalises an owned one. Failures pass through
 * note_failure_of, which remembers a full disk; the commit hook and the reserve file keep room on
 * the disk for writes that must not fail.
 */
#include "store/database.h"

#include <fcntl.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <optional>

#include "util/unicode_case.h"
#include "store/texts.h"
#include "util/utf8_text.h"

namespace ormel {

CommandError storage_error(const std::string& cause) {
  return CommandError::other(fill_text(STORAGE_ERROR_MESSAGE, {cause}));
}

// The low byte of an extended code is the primary code, so every kind of SQLITE_FULL maps to the
// translated cause.
CommandError storage_error(sqlite3* db) {
  // SQLite's words for a full disk are English; the user reads them in Swedish.
  if (db && (sqlite3_extended_errcode(db) & 0xff) == SQLITE_FULL) return storage_error(NO_ROOM_ON_DISK_CAUSE);
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // With no handle, or an empty message, the generic unknown cause is used.
  return storage_error(msg && *msg ? std::string(msg) : std::string(UNKNOWN_DATABASE_ERROR_CAUSE));
}

// ---- Statement ----

Statement::Statement(Statement&& other) noexcept
    : db_(other.db_), stmt_(other.stmt_), owned_(other.owned_), bind_error_(other.bind_error_) {
  // The source is left holding null, so only one of the two destructors releases the statement.
  other.stmt_ = nullptr;
}

Statement::~Statement() {
  if (stmt_) db_->release(stmt_, owned_);
}

Statement& Statement::bind(int index, int64_t value) {
  int rc = sqlite3_bind_int64(stmt_, index, value);
  // Only the first failing bind is kept, and step refuses to run while it is set, so the statement
  // never runs after a bind failed.
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind(int index, std::string_view text) {
  int rc = sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT,
                               SQLITE_UTF8);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_blob(int index, const void* data, size_t size) {
  // An empty blob is given the pointer "" rather than a null one, since a null pointer would bind
  // NULL instead of a blob of length zero.
  int rc = sqlite3_bind_blob64(stmt_, index, size ? data : "", size, SQLITE_TRANSIENT);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_zeroblob(int index, uint64_t size) {
  int rc = sqlite3_bind_zeroblob64(stmt_, index, size);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

Statement& Statement::bind_null(int index) {
  int rc = sqlite3_bind_null(stmt_, index);
  if (rc != SQLITE_OK && bind_error_ == SQLITE_OK) bind_error_ = rc;
  return *this;
}

CommandError Statement::bind_failure_or_error() const {
  // A bind failure is described by its own code, because the connection's latest message may
  // belong to another call.
  if (bind_error_ != SQLITE_OK) return storage_error(sqlite3_errstr(bind_error_));
  return storage_error(db_->handle());
}

Result<bool> Statement::step() {
  if (bind_error_ != SQLITE_OK) return bind_failure_or_error();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  CommandError error = storage_error(db_->handle());
  // The statement ends here: what it wrote before the disk was full is not kept.
  sqlite3_reset(stmt_);
  // The failure is noted after the reset, so the statement has already ended when a full disk may
  // make note_failure_of cut the log.
  db_->note_failure_of(rc);
  return error;
}

Status Statement::run() {
  while (true) {
    auto r = step();
    if (!r) return r.take_error();
    if (!*r) return {};
  }
}

void Statement::reset() {
  sqlite3_reset(stmt_);
  // The bind failure is cleared too, so the statement can run again once it is bound anew.
  bind_error_ = SQLITE_OK;
}

int64_t Statement::column_int(int col) const { return sqlite3_column_int64(stmt_, col); }

std::string Statement::column_text(int col) const {
  // The text is fetched before its byte count, so the count is that of the UTF-8 form just
  // returned; NULL gives an empty string.
  const unsigned char* p = sqlite3_column_text(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  return p ? std::string(reinterpret_cast<const char*>(p), static_cast<size_t>(n)) : std::string();
}

bool Statement::column_is_null(int col) const {
  return sqlite3_column_type(stmt_, col) == SQLITE_NULL;
}

std::vector<uint8_t> Statement::column_blob(int col) const {
  const void* p = sqlite3_column_blob(stmt_, col);
  int n = sqlite3_column_bytes(stmt_, col);
  // A NULL and a zero-length blob both come back as an empty vector.
  if (!p || n <= 0) return {};
  auto* b = static_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + n);
}

int Statement::column_type(int col) const { return sqlite3_column_type(stmt_, col); }

// ---- Database ----

namespace {

void unicode_lower_sql(sqlite3_context* ctx, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) {
    sqlite3_result_null(ctx);
    return;
  }
  const unsigned char* p = sqlite3_value_text(argv[0]);
  int n = sqlite3_value_bytes(argv[0]);
  // A null pointer for a value that is not NULL means SQLite had no memory to convert it.
  if (!p) {
    sqlite3_result_error_nomem(ctx);
    return;
  }
  std::string lowered = lower_case(std::string_view(reinterpret_cast<const char*>(p),
                                                    static_cast<size_t>(n)));
  sqlite3_result_text64(ctx, lowered.data(), lowered.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

// The log's pages after which a commit writes them back into the file (SQLite's own
// automatic checkpoint, which this hook takes the place of).
constexpr int LOG_PAGES_WRITTEN_BACK = 1000;

// After every commit: the log is written back as SQLite does by itself once it is long, and
// on a nearly full disk cut to nothing at once, so that it never holds room the disk needs.
int after_commit(void*, sqlite3* db, const char* schema, int pages) {
  const char* file = sqlite3_db_filename(db, schema);
  // Example: with 10 MB left (under 64 MB) each commit truncates the log; with ample room, a
  // commit that leaves 1200 pages in the log writes them back passively, and one that leaves 300
  // does nothing.
  if (file && *file && room_left_beside(file) < NEARLY_FULL_DISK_BYTES) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
  } else if (pages >= LOG_PAGES_WRITTEN_BACK) {
    (void)sqlite3_wal_checkpoint_v2(db, schema, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  }
  // The results of the checkpoints are ignored, and SQLITE_OK keeps the commit that called the
  // hook successful.
  return SQLITE_OK;
}

}  // namespace

uint64_t room_left_beside(const std::string& path) {
  const std::string folder = std::filesystem::path(path).parent_path().string();
  struct statvfs fs {};
  // A folder that cannot be asked about counts as unlimited room, so after_commit never treats its
  // disk as nearly full.
  if (::statvfs(folder.empty() ? "." : folder.c_str(), &fs) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
}

Result<Database> Database::open(const std::string& path) {
  sqlite3* db = nullptr;
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI |
              SQLITE_OPEN_NOMUTEX;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open may still return a handle that carries the message; it is closed either way.
    CommandError err = db ? storage_error(db) : storage_error(sqlite3_errstr(rc));
    sqlite3_close(db);
    return err;
  }
  sqlite3_extended_result_codes(db, 1);
  if (sqlite3_busy_timeout(db, 5000) != SQLITE_OK ||
      sqlite3_create_function_v2(db, UNICODE_LOWER_FUNCTION, 1,
                                 SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                                 unicode_lower_sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    CommandError err = storage_error(db);
    sqlite3_close(db);
    return err;
  }
  // Installing this hook replaces SQLite's own automatic checkpoint on this connection.
  sqlite3_wal_hook(db, after_commit, nullptr);
  return Database(db);
}

Database::Database(Database&& other) noexcept
    : db_(other.db_), cache_(std::move(other.cache_)), held_(other.held_) {
  other.db_ = nullptr;
  other.cache_.clear();
  other.held_ = 0;
}

Database& Database::operator=(Database&& other) noexcept {
  if (this != &other) {
    // close first gives back this connection's statements and held room before it takes over the
    // other's.
    close();
    db_ = other.db_;
    cache_ = std::move(other.cache_);
    held_ = other.held_;
    other.db_ = nullptr;
    other.cache_.clear();
    other.held_ = 0;
  }
  return *this;
}

Database::~Database() { close(); }

void Database::close() {
  // Giving back all that is held brings held_ to zero, which removes the reserve file.
  if (held_ > 0) give_back_room(held_);
  // The cached statements are finalised first; otherwise sqlite3_close_v2 would leave the
  // connection open until they were.
  for (auto& e : cache_) sqlite3_finalize(e.stmt);
  cache_.clear();
  if (db_) sqlite3_close_v2(db_);
  db_ = nullptr;
}

Status Database::exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  if (rc != SQLITE_OK) {
    std::string msg = err ? err : sqlite3_errmsg(db_);
    sqlite3_free(err);
    note_failure_of(sqlite3_extended_errcode(db_));
    return storage_error(msg);
  }
  return {};
}

Result<Statement> Database::prepare(const std::string& sql) {
  // A free cached statement with the same text is borrowed and moved to the front, marking it most
  // recently used.
  for (auto it = cache_.begin(); it != cache_.end(); ++it) {
    if (it->sql == sql && !it->in_use) {
      it->in_use = true;
      cache_.splice(cache_.begin(), cache_, it);
      return Statement(this, cache_.front().stmt, false);
    }
  }
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v3(db_, sql.c_str(), static_cast<int>(sql.size() + 1),
                              SQLITE_PREPARE_PERSISTENT, &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    return storage_error(db_);
  }
  // Reached when the cached copy is borrowed; the new statement is then owned, so the cache never
  // holds two entries for one text.
  bool already_cached = std::any_of(cache_.begin(), cache_.end(),
                                    [&](const Entry& e) { return e.sql == sql; });
  if (already_cached) {
    // The cached twin is busy (a nested use of the same SQL): this one lives on its own.
    return Statement(this, stmt, true);
  }
  // When the cache is full, the least recently used free entry (searched from the back) is
  // finalised; if all 16 are borrowed, the new statement stays owned.
  if (cache_.size() >= STATEMENT_CACHE_SIZE) {
    auto victim = std::find_if(cache_.rbegin(), cache_.rend(),
                               [](const Entry& e) { return !e.in_use; });
    if (victim == cache_.rend()) return Statement(this, stmt, true);
    sqlite3_finalize(victim->stmt);
    // std::next(victim).base() is the forward iterator to the same element as the reverse iterator
    // victim.
    cache_.erase(std::next(victim).base());
  }
  cache_.push_front(Entry{sql, stmt, true});
  return Statement(this, stmt, false);
}

Result<Statement> Database::prepare_once(const std::string& sql) {
  sqlite3_stmt* stmt = nullptr;
  int rc = sqlite3_prepare_v2(db_, sql.c_str(), static_cast<int>(sql.size() + 1), &stmt, nullptr);
  if (rc != SQLITE_OK || !stmt) {
    sqlite3_finalize(stmt);
    return storage_error(db_);
  }
  return Statement(this, stmt, true);
}

void Database::release(sqlite3_stmt* stmt, bool owned) {
  // Owned statements are finalised; cached ones are reset, unbound and marked free for the next
  // prepare.
  if (owned) {
    sqlite3_finalize(stmt);
    return;
  }
  sqlite3_reset(stmt);
  sqlite3_clear_bindings(stmt);
  for (auto& e : cache_) {
    if (e.stmt == stmt) {
      e.in_use = false;
      return;
    }
  }
}

bool Database::is_cached(const std::string& sql) const {
  return std::any_of(cache_.begin(), cache_.end(), [&](const Entry& e) { return e.sql == sql; });
}

int64_t Database::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }
int Database::changes() const { return sqlite3_changes(db_); }

void Database::note_failure() { note_failure_of(sqlite3_extended_errcode(db_)); }

void Database::note_failure_of(int rc) {
  // Each failure overwrites full_, so it tells only of the latest one.
  full_ = (rc & 0xff) == SQLITE_FULL;
  // The log is cut only when no transaction is open; truncate_log refuses inside one in any case.
  if (full_ && sqlite3_get_autocommit(db_)) (void)truncate_log();
}

bool Database::truncate_log() {
  if (!db_ || !sqlite3_get_autocommit(db_)) return false;
  return sqlite3_wal_checkpoint_v2(db_, "main", SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr) ==
         SQLITE_OK;
}

std::string Database::file_path() const {
  const char* path = db_ ? sqlite3_db_filename(db_, "main") : nullptr;
  return path ? std::string(path) : std::string();
}

std::string Database::reserve_path() const {
  const std::string path = file_path();
  // Example: "store.db" gives "store.db-reserve"; a database in memory gives empty, which
  // hold_room and give_back_room take as nothing to do.
  return path.empty() ? path : path + "-reserve";
}

bool Database::hold_room(uint64_t bytes) {
  const std::string path = reserve_path();
  if (path.empty() || bytes == 0) return true;
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  // Allocated, not only sized: the room is the disk's blocks, which a full disk then still has
  // for this file once it is given back.
  const int rc = ::posix_fallocate(fd, 0, static_cast<off_t>(held_ + bytes));
  // Example: with 4 MB held, a failed request for 2 MB cuts the file back to 4 MB and held_ stays
  // 4 MB; with nothing held, the file is removed.
  if (rc != 0) (void)::ftruncate(fd, static_cast<off_t>(held_));  // what it took, back
  ::close(fd);
  if (rc != 0) {
    if (held_ == 0) ::unlink(path.c_str());
    return false;
  }
  held_ += bytes;
  return true;
}

void Database::give_back_room(uint64_t bytes) {
  const std::string path = reserve_path();
  // held_ never drops below zero: giving back 5 MB of 3 MB held gives back 3 MB.
  held_ -= std::min(bytes, held_);
  if (path.empty()) return;
  if (held_ == 0) {
    ::unlink(path.c_str());
    return;
  }
  (void)::truncate(path.c_str(), static_cast<off_t>(held_));
}

void Database::give_back_leftover_room() {
  const std::string path = reserve_path();
  // Only when this connection holds nothing, so a file left by a process that ended is removed
  // while one in use is kept.
  if (path.empty() || held_ > 0) return;
  ::unlink(path.c_str());
}

SyncedCommits::SyncedCommits(Database& db) : db_(db) {
  {
    // The braces end the statement, giving it back to the cache, before exec changes the setting.
    auto st = db_.prepare("PRAGMA synchronous");
    if (!st) return;
    auto row = st->step();
    if (!row || !*row) return;
    level_ = st->column_int(0);
  }
  // Example: a level of 1 is raised to 2 (FULL) and the destructor sets 1 again; a level of 2 or
  // more is left as it is and nothing is restored.
  if (level_ < 2) (void)db_.exec("PRAGMA synchronous=FULL");
}

SyncedCommits::~SyncedCommits() {
  if (level_ >= 0 && level_ < 2) (void)db_.exec("PRAGMA synchronous=" + std::to_string(level_));
}

Status quick_check(Database& db) {
  auto st = db.prepare_once("PRAGMA quick_check");
  if (!st) return st.take_error();
  auto row = st->step();
  if (!row) return row.take_error();
  // Only the first row is read: a healthy file answers with the single row "ok".
  if (!*row || st->column_text(0) != "ok") return storage_error("database disk image is malformed");
  return {};
}

Status write_blob(Database& db, const char* table, const char* column, int64_t rowid,
                  const SpoolFile& spool) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", table, column, rowid, 1, &blob) != SQLITE_OK) {
    CommandError e = storage_error(db.handle());
    sqlite3_blob_close(blob);
    return e;
  }
  const uint64_t size = static_cast<uint64_t>(sqlite3_blob_bytes(blob));
  // sqlite3_blob_write cannot grow a blob, so it must already be as large as the spool.
  if (size != spool.size()) {
    sqlite3_blob_close(blob);
    return storage_error(SPOOL_UNREADABLE_CAUSE);
  }
  uint64_t at = 0;
  std::optional<CommandError> refused;
  // Each piece is written at offset `at`; a refused write keeps its error and returns false, which
  // stops read_pieces.
  const bool read = spool.read_pieces([&](std::string_view piece) {
    if (sqlite3_blob_write(blob, piece.data(), static_cast<int>(piece.size()),
                           static_cast<int>(at)) != SQLITE_OK) {
      refused = storage_error(db.handle());
      db.note_failure();
      return false;
    }
    at += piece.size();
    return true;
  });
  // A spool that cannot be read, or ends before the blob is full, fails as unreadable.
  if (refused || !read || at != size) {
    sqlite3_blob_close(blob);
    return refused ? *refused : storage_error(SPOOL_UNREADABLE_CAUSE);
  }
  // Closing the blob can fail on its own, so that failure is reported and noted as well.
  if (sqlite3_blob_close(blob) != SQLITE_OK) {
    CommandError e = storage_error(db.handle());
    db.note_failure();
    return e;
  }
  return {};
}

Result<std::string> read_blob(Database& db, const char* table, const char* column,
                              int64_t rowid) {
  sqlite3_blob* blob = nullptr;
  if (sqlite3_blob_open(db.handle(), "main", table, column, rowid, 0, &blob) != SQLITE_OK) {
    CommandError e = storage_error(db.handle());
    sqlite3_blob_close(blob);
    return e;
  }
  // The string is sized from the blob and read straight into; an empty blob skips the read.
  std::string out(static_cast<size_t>(sqlite3_blob_bytes(blob)), '\0');
  const int rc = out.empty() ? SQLITE_OK
                             : sqlite3_blob_read(blob, out.data(), static_cast<int>(out.size()), 0);
  if (rc != SQLITE_OK) {
    CommandError e = storage_error(db.handle());
    sqlite3_blob_close(blob);
    return e;
  }
  sqlite3_blob_close(blob);
  return out;
}

}  // namespace ormel
