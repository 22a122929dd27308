/*
 * Starts helper programs with fork and execv and watches them through pipes and /proc. run_process
 * feeds a one-shot child its input and drains its stdout and stderr in one poll loop until both
 * close or the deadline passes, then reaps it. ChildProcess keeps a long-running child that leads
 * its own process group; it can read the child's stdout line by line, and stop() ends the child
 * and then its whole group. Argv resolves the program before fork, so the child runs only
 * exec_child. SlowedProcess runs a thread that throttles another process with SIGSTOP and SIGCONT,
 * measured by its CPU ticks in /proc.
 */
#include "support/process.h"

#include "support/temp_dir.h"
#include "support/test_env.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace ormel::test {

namespace {

using Clock = std::chrono::steady_clock;

// Clamped at 0, so a passed deadline gives 0. The poll loops treat 0 as timed out, so poll never
// gets a negative timeout, which would mean waiting forever.
int ms_left(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return left.count() < 0 ? 0 : static_cast<int>(left.count());
}

// Built in the parent before fork. ptrs point into the buffers of strings and end with the null
// pointer execv needs, so they are valid only while this object lives unchanged. Throws for an
// empty argv or a program find_program cannot find.
struct Argv {
  std::string path;
  std::vector<std::string> strings;
  std::vector<char*> ptrs;
  explicit Argv(const std::vector<std::string>& argv) : strings(argv) {
    if (argv.empty()) throw std::runtime_error("empty command");
    path = find_program(argv[0]);
    if (path.empty()) throw std::runtime_error("program not found: " + argv[0]);
    for (auto& s : strings) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

// Child side after fork: only async-signal-safe calls until exec.
[[noreturn]] void exec_child(const Argv& a, int in_fd, int out_fd, int err_fd, bool die_with_parent,
                             pid_t parent) {
  // parent is read before fork. If the parent died before prctl took effect, no death signal would
  // ever come, so the child exits with 127 instead of running on.
  if (die_with_parent) {
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::_exit(127);
  }
  // New process group so a signal to the test never reaches the server by accident.
  ::setpgid(0, 0);
  // The descriptors are close-on-exec. dup2 puts copies on 0, 1 and 2 without that flag, so only
  // these copies survive execv. A negative descriptor leaves the inherited stream as it is.
  if (in_fd >= 0) ::dup2(in_fd, 0);
  if (out_fd >= 0) ::dup2(out_fd, 1);
  if (err_fd >= 0) ::dup2(err_fd, 2);
  sigset_t all;
  sigemptyset(&all);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  ::execv(a.path.c_str(), a.ptrs.data());
  ::_exit(127);
}

}  // namespace

// A name containing a slash is only checked for being executable. Otherwise each PATH entry is
// tried in order, then the fixed system directories, and the first executable match wins. Empty
// entries are skipped, such as the leading one left when PATH is unset. Example: PATH "/opt/x/bin"
// tries "/opt/x/bin/openssl" before "/usr/local/sbin/openssl".
std::string find_program(const std::string& name) {
  if (name.find('/') != std::string::npos) return ::access(name.c_str(), X_OK) == 0 ? name : "";
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  dirs += ":/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin";
  std::stringstream ss(dirs);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    if (dir.empty()) continue;
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input,
                          int timeout_ms) {
  ProcessResult r;
  Argv a(argv);
  int in_p[2], out_p[2], err_p[2];
  if (::pipe2(in_p, O_CLOEXEC) || ::pipe2(out_p, O_CLOEXEC) || ::pipe2(err_p, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(a, in_p[0], out_p[1], err_p[1], false, parent);
  ::close(in_p[0]);
  ::close(out_p[1]);
  ::close(err_p[1]);
  // Feed stdin and drain both outputs together so no pipe fills up.
  int in_fd = in_p[1];
  ::fcntl(in_fd, F_SETFL, O_NONBLOCK);
  size_t in_off = 0;
  if (input.empty()) {
    ::close(in_fd);
    in_fd = -1;
  }
  // A child that exits without reading its input must not kill the test with SIGPIPE: block
  // it in this thread and discard the pending one afterwards.
  BlockSigpipe no_sigpipe;
  // The parent's copies of the child's write ends were closed above. So read returns 0 only when
  // every holder of a pipe has closed it, and that, not the child's exit, ends the loop.
  int fds[2] = {out_p[0], err_p[0]};
  std::string* sinks[2] = {&r.output, &r.errors};
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  int open_outputs = 2;
  while (open_outputs > 0) {
    pollfd pf[3];
    int n = 0;
    // idx maps each poll entry back to its source: 0 is stdout, 1 is stderr, 2 is stdin. Closed
    // streams are left out, so positions in pf shift as streams end.
    int idx[3];
    for (int i = 0; i < 2; ++i)
      if (fds[i] >= 0) {
        pf[n] = {fds[i], POLLIN, 0};
        idx[n++] = i;
      }
    if (in_fd >= 0) {
      pf[n] = {in_fd, POLLOUT, 0};
      idx[n++] = 2;
    }
    int left = ms_left(deadline);
    if (left == 0) {
      r.timed_out = true;
      break;
    }
    int rc = ::poll(pf, static_cast<nfds_t>(n), left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (!pf[k].revents) continue;
      if (idx[k] == 2) {
        ssize_t w = ::write(in_fd, input.data() + in_off, input.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        // A hard error, such as EPIPE once the child has closed its stdin, counts as all input
        // written. stdin is then closed and no longer polled.
        if (w < 0 && errno != EAGAIN && errno != EINTR) in_off = input.size();
        if (in_off >= input.size()) {
          ::close(in_fd);
          in_fd = -1;
        }
        continue;
      }
      char buf[65536];
      ssize_t got = ::read(fds[idx[k]], buf, sizeof buf);
      if (got > 0) {
        sinks[idx[k]]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(fds[idx[k]]);
        fds[idx[k]] = -1;
        --open_outputs;
      }
    }
  }
  if (in_fd >= 0) ::close(in_fd);
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  if (r.timed_out) ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!r.timed_out && WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  // 127 is also what exec_child exits with when execv fails. When stderr is empty, the path is
  // named so the failure can be read.
  if (r.exit_code == 127 && r.errors.empty()) r.errors = "cannot execute " + a.path;
  return r;
}

ChildProcess::~ChildProcess() { stop(); }

// stdin is always /dev/null. stdout goes to the capture pipe, else to output_file, else to
// /dev/null. stderr goes to output_file or /dev/null, never to the pipe. Example: with
// capture_stdout and an output_file, only stderr lands in the file.
void ChildProcess::start(const std::vector<std::string>& argv, const Options& options) {
  if (pid_ > 0) throw std::runtime_error("child already running");
  Argv a(argv);
  int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int out_p[2] = {-1, -1};
  int log_fd = -1;
  if (!options.output_file.empty()) {
    log_fd = ::open(options.output_file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log_fd < 0) throw std::runtime_error("cannot open " + options.output_file.string());
  }
  if (options.capture_stdout && ::pipe2(out_p, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const int child_out = options.capture_stdout ? out_p[1] : (log_fd >= 0 ? log_fd : null_fd);
  const int child_err = log_fd >= 0 ? log_fd : null_fd;
  const pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) exec_child(a, null_fd, child_out, child_err, true, parent);
  ::close(null_fd);
  if (log_fd >= 0) ::close(log_fd);
  if (out_p[1] >= 0) ::close(out_p[1]);
  out_fd_ = out_p[0];
  out_buf_.clear();
  pid_ = pid;
  // The child made itself leader of a new group with setpgid(0, 0), so the group id equals its
  // pid.
  group_ = pid;
  exit_status_ = -1;
}

bool ChildProcess::running() {
  if (pid_ <= 0) return false;
  int status = 0;
  pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    exit_status_ = status;
    pid_ = -1;
    return false;
  }
  return r == 0;
}

// Buffered complete lines are returned first, and the pipe is read only when no newline is
// buffered. On end of file or a read error the descriptor is closed and false follows once the
// buffered lines are used up. A final piece without a newline is never returned.
bool ChildProcess::read_line(std::string& line, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    auto nl = out_buf_.find('\n');
    if (nl != std::string::npos) {
      line = out_buf_.substr(0, nl);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      out_buf_.erase(0, nl + 1);
      return true;
    }
    if (out_fd_ < 0) return false;
    pollfd pf{out_fd_, POLLIN, 0};
    int left = ms_left(deadline);
    if (left == 0) return false;
    int rc = ::poll(&pf, 1, left);
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return false;
    char buf[4096];
    ssize_t got = ::read(out_fd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      ::close(out_fd_);
      out_fd_ = -1;
      continue;
    }
    out_buf_.append(buf, static_cast<size_t>(got));
  }
}

// For a child never started or already reaped, only the group kill and the pipe close run, and the
// stored status is returned (-1 when none). Otherwise running() is polled every 10 ms until the
// deadline, then SIGKILL and a blocking waitpid.
int ChildProcess::stop(int sig, int timeout_ms) {
  if (pid_ > 0) {
    ::kill(pid_, sig);
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    while (running()) {
      if (Clock::now() > deadline) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        exit_status_ = status;
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  // Whatever the child left behind in its process group (it leads one) goes too.
  if (group_ > 0) {
    ::kill(-group_, SIGKILL);
    group_ = -1;
  }
  if (out_fd_ >= 0) {
    ::close(out_fd_);
    out_fd_ = -1;
  }
  return exit_status_;
}

// Looks for a process whose stat name starts with "WebKitWebProces" (the kernel keeps 15
// characters of a name) and whose parent pid is `program`, so only direct children match. The name
// ends at the last ')' because it may contain one; the state and the parent pid follow it.
pid_t web_process_of(pid_t program) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || stat.find("(WebKitWebProces") == std::string::npos) continue;
    std::istringstream rest(stat.substr(close + 2));
    std::string state;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == program) return static_cast<pid_t>(std::stol(e.path().filename().string()));
  }
  return -1;
}

namespace {

// The CPU time a process has used, all its threads together, in clock ticks.
long cpu_ticks_of(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // After the name: state, then fields 4 to 13, then utime and stime.
  for (int i = 3; i <= 13; ++i) rest >> field;
  long utime = 0, stime = 0;
  if (!(rest >> utime >> stime)) return -1;
  return utime + stime;
}

}  // namespace

SlowedProcess::SlowedProcess(pid_t pid) : pid_(pid), thread_([this] {
  // A quota of CPU time per period, as the kernel's CPU controller gives a group: a process
  // that already gets less from a busy machine is not stopped on top of it.
  const long hz = ::sysconf(_SC_CLK_TCK);
  const auto period = std::chrono::milliseconds(200);
  // A quarter of the period, in ticks, and at least 1. Example with hz 100: 100 * 200 / 1000 = 20
  // ticks per period, / 4 = 5 ticks, so 50 ms of CPU in each 200 ms.
  const long quota_ticks = std::max<long>(1, hz * 200 / 1000 / 4);
  while (!done_) {
    const auto end = Clock::now() + period;
    // Each period takes a fresh tick count and sends SIGCONT. Once the process has used the quota
    // it stays stopped until the next period. The thread ends when the ticks cannot be read.
    const long start = cpu_ticks_of(pid_);
    if (start < 0) return;
    ::kill(pid_, SIGCONT);
    bool stopped = false;
    while (!done_ && Clock::now() < end) {
      if (!stopped && cpu_ticks_of(pid_) - start >= quota_ticks) {
        ::kill(pid_, SIGSTOP);
        stopped = true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
}) {}

// done_ is seen within one 5 ms sleep. The final SIGCONT leaves the process running even if the
// thread had just stopped it.
SlowedProcess::~SlowedProcess() {
  done_ = true;
  thread_.join();
  ::kill(pid_, SIGCONT);
}

}  // namespace ormel::test
