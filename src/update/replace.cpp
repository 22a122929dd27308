#include "update/replace.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <thread>

#include "update/version.h"

extern char** environ;

namespace ormel {
namespace {

// A program's answer to --version is one short line; more is no answer.
constexpr size_t MAX_ANSWER = 4096;
// The previous program answers --version within this before it is put back.
constexpr std::chrono::milliseconds PREVIOUS_CHECK_LIMIT{10000};
// What a mark or the taken-back file holds: a version's label.
constexpr size_t MAX_LABEL = 256;
// A mark's line counting the first starts ended on purpose ("quits 2").
constexpr std::string_view QUITS_PREFIX = "quits ";

// The starts ended on purpose that a mark counts: 0 for an empty mark; -1 for a mark left by
// a start under way, or one that ended without getting through (a label, or an older
// program's "1").
int quits_in_mark(std::string_view mark) {
  if (mark.empty()) return 0;
  if (mark.substr(0, QUITS_PREFIX.size()) != QUITS_PREFIX) return -1;
  int n = 0;
  for (char c : mark.substr(QUITS_PREFIX.size())) {
    if (c == '\n') break;
    if (c < '0' || c > '9' || n > 1000) return -1;
    n = n * 10 + (c - '0');
  }
  return n;
}

UpdateFault errno_fault(const std::string& what) {
  return UpdateFault{what + ": " + std::strerror(errno)};
}

std::filesystem::path beside(const std::filesystem::path& executable, const char* suffix) {
  return executable.parent_path() / ("." + executable.filename().string() + suffix);
}

constexpr std::string_view TEMP_SUFFIX = ".update-";
constexpr size_t TEMP_RANDOM = 6;  // mkostemp's "XXXXXX"

std::string temp_pattern(const std::filesystem::path& executable) {
  return beside(executable, ".update-XXXXXX").string();
}

std::filesystem::path previous_of(const std::filesystem::path& executable) {
  return beside(executable, ".previous");
}

std::filesystem::path mark_of(const std::filesystem::path& executable) {
  return beside(executable, ".starting");
}

std::filesystem::path taken_back_of(const std::filesystem::path& executable) {
  return beside(executable, ".taken-back");
}

std::filesystem::path folder_of(const std::filesystem::path& executable) {
  return executable.has_parent_path() ? executable.parent_path() : std::filesystem::path(".");
}

// The first bytes of a small file (a label); empty when it cannot be read.
std::string read_label(int fd) {
  char buf[MAX_LABEL];
  ssize_t n;
  do {
    n = ::pread(fd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  return n > 0 ? std::string(buf, static_cast<size_t>(n)) : std::string();
}

// Writes `text` as the whole of the file at `path`, flushed to disk.
bool write_small_file(const std::filesystem::path& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
            ::fsync(fd) == 0;
  ::close(fd);
  return ok;
}

// Renames and removals reach the disk with the folder.
void sync_folder(const std::filesystem::path& executable) {
  int dir = ::open(executable.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
}

bool read_whole(const std::string& path, std::string& out) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1 << 16];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      errno = e;
      return false;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return true;
}

UpdateFault passing(UpdateFault f) {
  f.passing = true;
  return f;
}

std::string ended_how(int status) {
  if (WIFSIGNALED(status)) return "ended by signal " + std::to_string(WTERMSIG(status));
  return "ended with status " + std::to_string(WEXITSTATUS(status));
}

}  // namespace

bool can_replace(const std::filesystem::path& executable) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::string name = temp_pattern(executable);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return false;
  ::close(fd);
  ::unlink(name.c_str());
  return true;
}

Fallible<bool> replace_file(const std::filesystem::path& executable, std::string_view bytes,
                            const ContentCheck& check) {
  struct stat st {};
  if (::stat(executable.c_str(), &st) != 0) return errno_fault(executable.string());
  remove_update_leftovers(executable);
  std::string name = temp_pattern(executable);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno_fault(executable.parent_path().string());
  // Held (on a descriptor that does not write, so the file can be run for its check) until
  // the file is renamed or removed: a start or another install meanwhile leaves it alone.
  struct Hold {
    int fd;
    ~Hold() {
      if (fd >= 0) ::close(fd);
    }
  } hold{::open(name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW)};
  if (hold.fd < 0 || ::flock(hold.fd, LOCK_EX | LOCK_NB) != 0) {
    UpdateFault f = errno_fault("hold the new file");
    ::close(fd);
    ::unlink(name.c_str());
    return f;
  }
  auto fail = [&](const std::string& what) {
    UpdateFault f = errno_fault(what);
    ::close(fd);
    ::unlink(name.c_str());
    return f;
  };
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return fail("write");
    off += static_cast<size_t>(n);
  }
  if (::fchmod(fd, st.st_mode & 07777) != 0) return fail("chmod");
  if (::fsync(fd) != 0) return fail("fsync");
  if (::close(fd) != 0) {
    UpdateFault f = errno_fault("close");
    ::unlink(name.c_str());
    return f;
  }
  if (check) {
    std::string written;
    if (!read_whole(name, written)) {
      UpdateFault f = errno_fault("read back");
      ::unlink(name.c_str());
      return f;
    }
    if (auto ok = check(written, name); !ok) {
      ::unlink(name.c_str());
      return ok.take_error();
    }
  }
  // The running program stays as the previous one (a second name for the same file, so
  // there is no moment without it). A mark or a previous program of an earlier update is
  // over: this run got through its start.
  const auto previous = previous_of(executable);
  ::unlink(mark_of(executable).c_str());
  ::unlink(previous.c_str());
  if (::link(executable.c_str(), previous.c_str()) != 0) {
    UpdateFault f = errno_fault("keep the previous program");
    ::unlink(name.c_str());
    return f;
  }
  if (::rename(name.c_str(), executable.c_str()) != 0) {
    UpdateFault f = errno_fault("rename");
    ::unlink(name.c_str());
    ::unlink(previous.c_str());
    return f;
  }
  sync_folder(executable);
  return true;
}

Fallible<bool> restore_previous(const std::filesystem::path& executable) {
  if (::rename(previous_of(executable).c_str(), executable.c_str()) != 0)
    return errno_fault("put the previous program back");
  sync_folder(executable);
  return true;
}

Fallible<bool> check_program_version(const std::filesystem::path& program,
                                     std::string_view version, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return passing(errno_fault("pipe"));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  // A group of its own, so that whatever it leaves running is ended with it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  std::string path = program.string();
  std::string option = "--version";
  char* argv[] = {path.data(), option.data(), nullptr};
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, path.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(out[1]);
  if (spawned != 0) {
    ::close(out[0]);
    UpdateFault f{std::string("the new program cannot run here: ") + std::strerror(spawned)};
    f.passing = spawned == EAGAIN || spawned == ENOMEM || spawned == EMFILE ||
                spawned == ENFILE || spawned == ETXTBSY || spawned == EINTR;
    return f;
  }

  auto left_ms = [&] {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    return static_cast<int>(std::max<int64_t>(0, left.count()));
  };
  std::string answer;
  bool ended = false;  // the output was closed
  while (answer.size() <= MAX_ANSWER) {
    pollfd p{out[0], POLLIN, 0};
    int r = ::poll(&p, 1, left_ms());
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buf[512];
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      ended = true;
      break;
    }
    answer.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  int status = 0;
  bool exited = false;
  while (ended) {
    pid_t w = ::waitpid(pid, &status, WNOHANG);
    if (w == pid) {
      exited = true;
      break;
    }
    if (w < 0 && errno != EINTR) break;
    if (left_ms() == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (!exited) {
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (answer.size() > MAX_ANSWER) return UpdateFault{"the new program answers too much"};
    return passing(UpdateFault{"the new program did not answer within " +
                               std::to_string(limit.count()) + " ms"});
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    UpdateFault f{"the new program " + ended_how(status)};
    // Ended from outside (the memory killer, a logout), not by a fault of its own.
    f.passing = WIFSIGNALED(status) &&
                (WTERMSIG(status) == SIGKILL || WTERMSIG(status) == SIGTERM ||
                 WTERMSIG(status) == SIGINT || WTERMSIG(status) == SIGHUP);
    return f;
  }
  auto named = version_in_label(answer);
  if (!named) return UpdateFault{"the new program does not name its version"};
  if (!version.empty() && compare_versions(*named, version) != 0)
    return UpdateFault{"the new program is version " + *named + ", not " + std::string(version)};
  return true;
}

void remove_update_leftovers(const std::filesystem::path& executable) {
  const std::string prefix = "." + executable.filename().string() + std::string(TEMP_SUFFIX);
  DIR* dir = ::opendir(folder_of(executable).c_str());
  if (!dir) return;
  const int dir_fd = ::dirfd(dir);
  while (const dirent* entry = ::readdir(dir)) {
    std::string_view name = entry->d_name;
    if (name.size() != prefix.size() + TEMP_RANDOM || name.substr(0, prefix.size()) != prefix)
      continue;
    int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

std::optional<std::string> taken_back_version(const std::filesystem::path& executable) {
  int fd = ::open(taken_back_of(executable).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::string label = read_label(fd);
  ::close(fd);
  return version_in_label(label);
}

UpdateTrial::UpdateTrial(const std::filesystem::path& executable, std::string_view version)
    : executable_(executable) {
  if (executable.empty()) return;
  remove_update_leftovers(executable);
  const auto previous = previous_of(executable);
  if (::access(previous.c_str(), F_OK) != 0) return;  // the usual start: one more look
  const auto mark = mark_of(executable);
  bool made = true;
  int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0 && errno == EEXIST) {
    made = false;
    fd = ::open(mark.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
  }
  if (fd < 0) return;
  // Another start holds it: that one tries the new program.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::access(previous.c_str(), F_OK) != 0) {  // ...or has just confirmed it
    ::close(fd);
    return;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    ::close(fd);
    return;
  }
  const std::string found = st.st_size == 0 ? std::string() : read_label(fd);
  const int quits = quits_in_mark(found);
  if (quits >= 0 && quits < MAX_QUIT_TRIALS) {
    // A first start of the new program: marked with its version before it goes further (and
    // with the earlier starts ended on purpose, which a failure here no longer matters for).
    std::string label = version_label(version);
    if (quits > 0) label += "\n" + found;
    if (::ftruncate(fd, 0) == 0 &&
        ::pwrite(fd, label.data(), label.size(), 0) == static_cast<ssize_t>(label.size()) &&
        ::fsync(fd) == 0) {
      lock_fd_ = fd;
      made_mark_ = made;
      found_mark_ = found;
      found_quits_ = quits;
      state_ = State::Trial;
      return;
    }
    if (made) {
      ::unlink(mark.c_str());
    } else if (::ftruncate(fd, 0) == 0 && !found.empty()) {
      (void)::pwrite(fd, found.data(), found.size(), 0);
    }
    ::close(fd);
    return;
  }
  // A start of the new program ended without getting through (or too many were ended on
  // purpose): the previous one comes back, once it has shown that it still runs here. A
  // previous program that answers wrongly or is no program (damaged on the disk) is no way
  // back: the new program stays, and no later start tries it again. An answer that failed
  // for a passing reason (a loaded machine, no memory) tells nothing: the way back and the
  // mark stay for the next start, and this one is tried as the first.
  if (auto checked = check_program_version(previous, "", PREVIOUS_CHECK_LIMIT); !checked) {
    if (checked.error().passing) {
      lock_fd_ = fd;
      found_mark_ = found;
      state_ = State::Trial;
      return;
    }
    ::unlink(previous.c_str());
    ::unlink(mark.c_str());
    sync_folder(executable);
    ::close(fd);
    return;
  }
  // The version taken back is not offered again (an older mark names none).
  std::optional<std::string> back =
      quits >= 0 ? std::optional<std::string>(version)
                 : version_in_label(found.substr(0, found.find('\n')));
  if (back) (void)write_small_file(taken_back_of(executable), version_label(*back));
  if (restore_previous(executable)) {
    ::unlink(mark.c_str());
    sync_folder(executable);
    state_ = State::Restored;
  }
  ::close(fd);
}

UpdateTrial::UpdateTrial(UpdateTrial&& other) noexcept
    : executable_(std::move(other.executable_)),
      state_(other.state_),
      lock_fd_(other.lock_fd_),
      made_mark_(other.made_mark_),
      found_mark_(std::move(other.found_mark_)),
      found_quits_(other.found_quits_) {
  other.state_ = State::Normal;
  other.lock_fd_ = -1;
}

UpdateTrial& UpdateTrial::operator=(UpdateTrial&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    executable_ = std::move(other.executable_);
    state_ = other.state_;
    lock_fd_ = other.lock_fd_;
    made_mark_ = other.made_mark_;
    found_mark_ = std::move(other.found_mark_);
    found_quits_ = other.found_quits_;
    other.state_ = State::Normal;
    other.lock_fd_ = -1;
  }
  return *this;
}

UpdateTrial::~UpdateTrial() {
  if (lock_fd_ >= 0) ::close(lock_fd_);
}

void UpdateTrial::confirm() {
  if (state_ != State::Trial) return;
  // The previous program first: a kill in between leaves a mark without it, which no start
  // looks at.
  ::unlink(previous_of(executable_).c_str());
  ::unlink(mark_of(executable_).c_str());
  // A version taken back before this one is older: nothing to keep out any more.
  ::unlink(taken_back_of(executable_).c_str());
  sync_folder(executable_);
  ::close(lock_fd_);
  lock_fd_ = -1;
  state_ = State::Normal;
}

void UpdateTrial::withdraw() {
  if (state_ != State::Trial) return;
  leave_mark(found_mark_);
}

void UpdateTrial::quit() {
  if (state_ != State::Trial) return;
  // A mark left by a failed start stays as it was found: the next start looks at the way
  // back again.
  leave_mark(found_quits_ < 0 ? found_mark_
                              : std::string(QUITS_PREFIX) + std::to_string(found_quits_ + 1));
}

void UpdateTrial::leave_mark(const std::string& text) {
  // Written before the lock goes: no start sees this start's version in it.
  if (made_mark_ && text.empty()) {
    ::unlink(mark_of(executable_).c_str());
  } else {
    (void)::ftruncate(lock_fd_, 0);
    if (!text.empty()) (void)::pwrite(lock_fd_, text.data(), text.size(), 0);
    (void)::fsync(lock_fd_);
  }
  sync_folder(executable_);
  ::close(lock_fd_);
  lock_fd_ = -1;
  state_ = State::Normal;
}

}  // namespace ormel
