/*
 * Sets up what real-server tests rely on: a private network namespace, cross-process locks on
 * fixed ports, self-cleaning temporary folders, scoped environment variables and a SIGPIPE guard.
 * One mutex guards both the one-time namespace decision and the set of ports this process holds,
 * which PortLock checks before touching any lock file. Lock files are named by the namespace
 * inode, so processes in different namespaces never contend for a port.
 */
#include "support/test_env.h"

#include <fcntl.h>
#include <net/if.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace ormel::test {

bool in_test_netns() {
  const char* v = std::getenv("ORMEL_IN_NETNS");
  return v && std::string(v) == "1";
}

namespace {

std::mutex g_mutex;
bool g_tried = false;
bool g_private = false;
std::set<uint16_t> g_held_ports;

int thread_count() {
  int n = 0;
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator("/proc/self/task", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

bool bring_loopback_up() {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  if (ok) {
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
    ok = ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  }
  ::close(fd);
  return ok;
}

// The inode of the calling thread's network namespace names its lock files.
std::string netns_id() {
  struct stat st {};
  // Falls back to "unknown", which then names the lock files of every namespace whose inode cannot
  // be read.
  if (::stat("/proc/thread-self/ns/net", &st) != 0) return "unknown";
  return std::to_string(static_cast<unsigned long long>(st.st_ino));
}

}  // namespace

bool use_private_netns() {
  std::lock_guard lock(g_mutex);
  // The attempt is made once per process; later calls return its outcome even when it failed.
  if (g_tried) return g_private;
  g_tried = true;
  // unshare moves only the calling thread, so with a second thread running the process would be
  // split across namespaces; it stays put instead.
  if (!in_test_netns() || thread_count() != 1) return false;
  if (::unshare(CLONE_NEWNET) != 0) return false;
  g_private = bring_loopback_up();
  return g_private;
}

namespace {

// "pid starttime" identifies a process even after its pid is reused.
std::string process_identity(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string stat;
  std::getline(in, stat);
  // Field 22 (starttime) counts from after the command name, which may hold spaces.
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return "";
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  for (int i = 3; i <= 22 && rest >> field; ++i) {
  }
  return pid + " " + field;
}

}  // namespace

std::filesystem::path make_owned_temp_dir(const std::string& prefix) {
  namespace fs = std::filesystem;
  std::error_code ec;
  for (auto it = fs::directory_iterator("/tmp", ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Only names of the prefix plus the six characters mkdtemp fills in are considered.
    if (name.rfind(prefix, 0) != 0 || name.size() != prefix.size() + 6) continue;
    std::ifstream owner(it->path() / ".owner");
    std::string pid, start;
    if (!(owner >> pid >> start)) continue;  // not ours, or being made right now
    // An empty identity (process gone) or a different start time (pid reused) means the owner is
    // gone, so the folder is removed.
    if (process_identity(pid) != pid + " " + start) {
      std::error_code ignored;
      fs::remove_all(it->path(), ignored);
    }
  }
  std::string tmpl = "/tmp/" + prefix + "XXXXXX";
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed for " + tmpl);
  const fs::path dir = tmpl;
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  // .owner is written after mkdtemp; a folder seen without it is skipped above rather than
  // removed.
  std::ofstream(dir / ".owner") << process_identity(std::to_string(::getpid())) << "\n";
  return dir;
}

constexpr const char* kLockDir = "/tmp/ormel-port-locks";

std::string PortLock::path(uint16_t port) {
  return std::string(kLockDir) + "/" + netns_id() + "-" + std::to_string(port);
}

PortLock::PortLock(std::vector<uint16_t> ports, int wait_ms) : ports_(std::move(ports)) {
  // Sorting and removing duplicates means a repeated port is taken once and every PortLock takes
  // its files in ascending order, so two processes wanting overlapping ports cannot each hold one
  // the other waits for.
  std::sort(ports_.begin(), ports_.end());
  ports_.erase(std::unique(ports_.begin(), ports_.end()), ports_.end());
  {
    std::lock_guard lock(g_mutex);
    // flock conflicts between two open descriptors even in one process, so a port this process
    // already holds would only time out; the set catches it at once.
    for (uint16_t p : ports_)
      if (g_held_ports.count(p))
        throw std::runtime_error("port " + std::to_string(p) + " is already held by this process");
    for (uint16_t p : ports_) g_held_ports.insert(p);
  }
  std::error_code ec;
  std::filesystem::create_directories(kLockDir, ec);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(wait_ms);
  try {
    for (uint16_t p : ports_) {
      const std::string file = path(p);
      int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
      if (fd < 0) throw std::runtime_error("cannot open " + file + ": " + std::strerror(errno));
      fds_.push_back(fd);
      // Polls every 20 ms until one deadline shared by all ports; the default wait_ms of 300000
      // allows 5 minutes in total.
      while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (std::chrono::steady_clock::now() > deadline)
          throw std::runtime_error("port " + std::to_string(p) +
                                   " stayed busy in another test process");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    }
  } catch (...) {
    // Closes the descriptors taken so far, releasing their locks, and drops the reservation so a
    // later PortLock for these ports can succeed.
    for (int fd : fds_) ::close(fd);
    std::lock_guard lock(g_mutex);
    for (uint16_t p : ports_) g_held_ports.erase(p);
    throw;
  }
}

PortLock::~PortLock() {
  for (int fd : fds_) ::close(fd);
  std::lock_guard lock(g_mutex);
  for (uint16_t p : ports_) g_held_ports.erase(p);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) {
    had_ = true;
    old_ = v;
  }
  ::setenv(name_.c_str(), value.c_str(), 1);
  active_ = true;
}

ScopedEnv ScopedEnv::unset(std::string name) {
  ScopedEnv e;
  e.name_ = std::move(name);
  if (const char* v = std::getenv(e.name_.c_str())) {
    e.had_ = true;
    e.old_ = v;
  }
  ::unsetenv(e.name_.c_str());
  e.active_ = true;
  return e;
}

ScopedEnv::ScopedEnv(ScopedEnv&& other) noexcept
    : name_(std::move(other.name_)), had_(other.had_), old_(std::move(other.old_)),
      active_(other.active_) {
  other.active_ = false;
}

ScopedEnv::~ScopedEnv() {
  if (!active_) return;
  if (had_)
    ::setenv(name_.c_str(), old_.c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

BlockSigpipe::BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  ::pthread_sigmask(SIG_BLOCK, &set, &old_);
}

BlockSigpipe::~BlockSigpipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  const sigset_t* old = &old_;
  // A SIGPIPE raised while blocked stays pending; when it was unblocked before, any pending one is
  // taken with a zero timeout so restoring the mask does not deliver it.
  if (!sigismember(old, SIGPIPE)) {
    timespec zero{};
    while (::sigtimedwait(&set, nullptr, &zero) > 0) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, old, nullptr);
}

}  // namespace ormel::test
