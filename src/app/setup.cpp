#include "app/setup.h"

#include <fcntl.h>
#include <glib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "accounts/accounts_file.h"
#include "accounts/providers.h"
#include "sync/pending_ops_worker.h"
#include "sync/sync_loop.h"
#include "outbox/outbox_worker.h"
#include "store/schema.h"
#include "app/texts.h"

namespace ormel {
namespace {

// Creates the folder (and missing parents); the folder itself is private to the user.
Status make_data_dir(const std::filesystem::path& dir) {
  std::error_code ec;
  if (dir.has_parent_path()) std::filesystem::create_directories(dir.parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return file_error(std::strerror(errno));
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return file_error(std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return file_error(dir.string() + NOT_A_FOLDER_CAUSE);
  return {};
}

// Takes the exclusive lock that keeps a second copy from touching the same data. The
// descriptor stays open for the life of the process, which keeps the lock.
Result<bool> take_instance_lock(const std::filesystem::path& dir) {
  std::filesystem::path p = dir / "ormel.lock";
  int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return file_error(std::strerror(errno));
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return false;
    return file_error(std::strerror(err));
  }
  return true;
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

  // 3. Database.
  std::string db_path = (data_dir / "ormel.db").string();
  if (!g_utf8_validate(db_path.data(), static_cast<gssize>(db_path.size()), nullptr))
    return file_error(DATABASE_PATH_NOT_TEXT_CAUSE);
  auto db = Database::open(db_path);
  if (!db) return db.take_error();

  // 4. Schema and migrations (the connection closes with `db` on failure).
  if (auto s = prepare_database(*db); !s) return s.take_error();

  // 5. Accounts file.
  LoadedAccounts loaded = read_accounts_file(data_dir);

  // 6. Preset refresh, then the derived fields.
  for (auto& acc : loaded.accounts) acc = complete_from_preset(std::move(acc));

  // 7, 8. The state.
  auto state = std::make_shared<AppState>(std::move(*db));
  state->events = services.events ? services.events : std::make_shared<NullEventSink>();
  state->window = services.window ? services.window : std::make_shared<NoWindow>();
  state->credentials = services.credentials;
  state->clock = services.clock ? services.clock : std::make_shared<SystemClock>();
  state->data_dir = data_dir;
  state->accounts = std::move(loaded.accounts);
  state->unreadable_accounts_file = loaded.unreadable;

  // 10. The long-lived threads, in this order; detached, never joined.
  if (services.start_workers) {
    std::thread(sync_thread_entry, state).detach();
    std::thread(run_outbox_worker, state).detach();
    std::thread(run_pending_ops_worker, state).detach();
  }
  return SetupOutcome{state, false};
}

}  // namespace ormel
