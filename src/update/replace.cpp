#include "update/replace.h"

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

UpdateFault errno_fault(const std::string& what) {
  return UpdateFault{what + ": " + std::strerror(errno)};
}

std::filesystem::path beside(const std::filesystem::path& executable, const char* suffix) {
  return executable.parent_path() / ("." + executable.filename().string() + suffix);
}

std::string temp_pattern(const std::filesystem::path& executable) {
  return beside(executable, ".update-XXXXXX").string();
}

std::filesystem::path previous_of(const std::filesystem::path& executable) {
  return beside(executable, ".previous");
}

std::filesystem::path mark_of(const std::filesystem::path& executable) {
  return beside(executable, ".starting");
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
  std::string name = temp_pattern(executable);
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return errno_fault(executable.parent_path().string());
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
  if (::pipe2(out, O_CLOEXEC) != 0) return errno_fault("pipe");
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
    return UpdateFault{std::string("the new program cannot run here: ") + std::strerror(spawned)};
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
    return UpdateFault{"the new program did not answer within " +
                       std::to_string(limit.count()) + " ms"};
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return UpdateFault{"the new program " + ended_how(status)};
  auto named = version_in_label(answer);
  if (!named) return UpdateFault{"the new program does not name its version"};
  if (compare_versions(*named, version) != 0)
    return UpdateFault{"the new program is version " + *named + ", not " + std::string(version)};
  return true;
}

UpdateTrial::UpdateTrial(const std::filesystem::path& executable) : executable_(executable) {
  if (executable.empty()) return;
  const auto previous = previous_of(executable);
  if (::access(previous.c_str(), F_OK) != 0) return;  // the usual start: one look
  const auto mark = mark_of(executable);
  int fd = ::open(mark.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return;
  // Another start holds it: that one tries the new program.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 ||
      ::access(previous.c_str(), F_OK) != 0) {  // ...or has just confirmed it
    ::close(fd);
    return;
  }
  char seen = 0;
  ssize_t n;
  do {
    n = ::pread(fd, &seen, 1, 0);
  } while (n < 0 && errno == EINTR);
  if (n == 0) {
    // The first start of the new program: marked before it goes any further.
    if (::pwrite(fd, "1", 1, 0) == 1 && ::fsync(fd) == 0) {
      lock_fd_ = fd;
      state_ = State::Trial;
      return;
    }
    ::close(fd);
    return;
  }
  // A start of the new program ended without getting through: the previous one comes back.
  if (restore_previous(executable)) {
    ::unlink(mark.c_str());
    sync_folder(executable);
    state_ = State::Restored;
  }
  ::close(fd);
}

UpdateTrial::UpdateTrial(UpdateTrial&& other) noexcept
    : executable_(std::move(other.executable_)), state_(other.state_), lock_fd_(other.lock_fd_) {
  other.state_ = State::Normal;
  other.lock_fd_ = -1;
}

UpdateTrial& UpdateTrial::operator=(UpdateTrial&& other) noexcept {
  if (this != &other) {
    if (lock_fd_ >= 0) ::close(lock_fd_);
    executable_ = std::move(other.executable_);
    state_ = other.state_;
    lock_fd_ = other.lock_fd_;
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
  sync_folder(executable_);
  ::close(lock_fd_);
  lock_fd_ = -1;
  state_ = State::Normal;
}

}  // namespace ormel
