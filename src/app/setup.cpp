#include "app/setup.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <optional>
#include <thread>

#include "accounts/accounts_file.h"
#include "accounts/providers.h"
#include "sync/pending_ops_worker.h"
#include "sync/session_cache.h"
#include "sync/sync_loop.h"
#include "outbox/outbox_worker.h"
#include "setup/account_changes.h"
#include "store/database.h"
#include "store/schema.h"
#include "store/texts.h"
#include "util/utf8_text.h"
#include "app/texts.h"

namespace ormel {
namespace {

// Creates the folder (and missing parents); the folder itself is private to the user.
Status make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return file_error(errno_cause(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return file_error(errno_cause(errno));
  if (!S_ISDIR(st.st_mode)) return file_error(dir.string() + NOT_A_FOLDER_CAUSE);
  return {};
}

// Takes the exclusive lock that keeps a second copy from touching the same data. The
// descriptor stays open for the life of the process, which keeps the lock.
Result<bool> take_instance_lock(const std::filesystem::path& dir) {
  std::filesystem::path p = dir / "ormel.lock";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return file_error(errno_cause(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return file_error(errno_cause(err));
  }
  return true;
}

// SQLite's words for a file that is not a sound database: only these are put aside.
bool is_damaged_store(const CommandError& e) {
  return e.message.find("not a database") != std::string::npos ||
         e.message.find("malformed") != std::string::npos;
}

// Moves the damaged file and its -wal and -shm beside it as "ormel.db.bad-<seconds>", never
// over an existing file, so whatever unsent work it may still hold stays for recovery.
Status set_damaged_store_aside(const std::string& db_path) {
  int64_t now = static_cast<int64_t>(::time(nullptr));
  std::string target;
  for (int64_t t = now;; ++t) {
    target = db_path + ".bad-" + std::to_string(t);
    std::error_code ec;
    if (!std::filesystem::exists(target, ec) && !std::filesystem::exists(target + "-wal", ec) &&
        !std::filesystem::exists(target + "-shm", ec))
      break;
  }
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string from = db_path + suffix;
    if (::access(from.c_str(), F_OK) != 0) continue;
    if (::rename(from.c_str(), (target + suffix).c_str()) != 0) {
      return file_error(from + ": " + errno_cause(errno));
    }
  }
  std::string note = fill_text(DAMAGED_STORE_SET_ASIDE_TEXT, {db_path, target});
  std::fprintf(stderr, "ormel: %s\n", note.c_str());
  return {};
}

// A file that is there, not empty, and does not begin as every SQLite database does. Such a
// file is set aside before SQLite opens it: SQLite would take a -wal beside it for its own,
// rewrite the -shm and remove both on closing.
bool is_foreign_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;  // missing or unreadable: opening it reports that
  char head[16] = {};
  in.read(head, sizeof head);
  std::streamsize n = in.gcount();
  if (n == 0) return false;  // empty (or a folder): SQLite makes a database in it or says no
  return n < 16 || std::memcmp(head, "SQLite format 3", 16) != 0;
}

// Opens and prepares the database. A damaged one is set aside once and a new one made: the
// store is a copy of the server, and no mail program at all would help no one. `left` gets
// what the preparation left undone for want of room.
Result<Database> open_store(const std::string& db_path, LeftForLater& left) {
  if (is_foreign_file(db_path)) {
    if (auto moved = set_damaged_store_aside(db_path); !moved) return moved.take_error();
  }
  for (int attempt = 1;; ++attempt) {
    std::optional<CommandError> failure;
    {
      auto db = Database::open(db_path);
      if (!db) {
        failure = db.take_error();
      } else if (auto c = quick_check(*db); !c) {
        failure = c.take_error();
      } else if (auto s = prepare_database(*db, &left); !s) {
        failure = s.take_error();  // the connection closes with `db` here
      } else {
        return db;
      }
    }
    if (attempt > 1 || !is_damaged_store(*failure)) return *failure;
    if (auto moved = set_damaged_store_aside(db_path); !moved) return moved.take_error();
  }
}

}  // namespace

std::filesystem::path default_data_dir() {
  return std::filesystem::path(g_get_user_data_dir()) / APP_IDENTIFIER;
}

Result<SetupOutcome> setup_app(ShellServices services) {
  // 1. Started at logon: the window starts minimised.
  for (const auto& a : services.args) {
    if (a == "--autostart") {
      if (services.window) (void)services.window->minimize("main");
      break;
    }
  }

  // 2. Data folder.
  std::filesystem::path data_dir =
      services.data_dir.empty() ? default_data_dir() : services.data_dir;
  if (auto s = make_data_dir(data_dir); !s) return s.take_error();

  auto locked = take_instance_lock(data_dir);
  if (!locked) return locked.take_error();
  if (!*locked) return SetupOutcome{nullptr, true};

  // The accounts file is read before the database (it has nothing to do with it), so that
  // the sync can start connecting to the servers and reading the passwords while the
  // database opens.
  LoadedAccounts loaded = read_accounts_file(data_dir);
  for (auto& acc : loaded.accounts) acc = complete_from_preset(std::move(acc));
  std::shared_ptr<EarlyStart> early;
  if (services.start_workers) early = begin_early_start(loaded.accounts, services.credentials);

  // 3. Database.
  std::string db_path = (data_dir / "ormel.db").string();
  if (!g_utf8_validate(db_path.data(), static_cast<gssize>(db_path.size()), nullptr))
    return file_error(DATABASE_PATH_NOT_TEXT_CAUSE);
  // 4. Schema and migrations (the connection closes with `db` on failure). What the disk had
  // no room for is told to the user; a store this version could not make its own yet is shown
  // as it is, and nothing works on it (fetches, sends, moves) until a start with room.
  LeftForLater left = LeftForLater::Nothing;
  auto db = open_store(db_path, left);
  if (!db) return db.take_error();
  const bool workers = services.start_workers && left != LeftForLater::Upgrade;

  // 5, 6. The accounts file and the preset refresh: read above.

  // 7, 8. The state.
  auto state = std::make_shared<AppState>(std::move(*db));
  state->events = services.events ? services.events : std::make_shared<NullEventSink>();
  state->window = services.window ? services.window : std::make_shared<NoWindow>();
  state->credentials = services.credentials;
  state->clock = services.clock ? services.clock : std::make_shared<SystemClock>();
  state->network = services.network ? services.network : std::make_shared<AssumedNetwork>();
  state->data_dir = data_dir;
  state->accounts = std::move(loaded.accounts);
  state->unreadable_accounts_file = loaded.unreadable;
  state->early_start = std::move(early);
  if (left == LeftForLater::Tidying) state->start_notice = NO_ROOM_TO_TIDY_MESSAGE;
  if (left == LeftForLater::Upgrade) {
    state->start_notice = NO_ROOM_TO_UPGRADE_MESSAGE;
    state->store_not_upgraded = true;
  }

  if (left != LeftForLater::Upgrade) {
    finish_account_removals(*state, !loaded.missing && !loaded.unreadable);
    hold_copies_after_start(*state);
    remember_password_waits(*state);
  }
  // What the last process left in the middle of a send, when the disk had no room to settle it.
  if (left == LeftForLater::Tidying) remember_unsettled_rows(*state);

  // 10. The long-lived threads, in this order; detached, never joined.
  if (workers) {
    std::thread(sync_thread_entry, state).detach();
    std::thread(run_outbox_worker, state).detach();
    std::thread(run_pending_ops_worker, state).detach();
  }
  return SetupOutcome{state, false};
}

}  // namespace ormel
