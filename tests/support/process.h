#pragma once
// Running helper programs from tests: one-shot commands with captured output (openssl,
// doveadm) and long-running children (dovecot, the SMTP server) that die with the test.
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace ormel::test {

struct ProcessResult {
  int exit_code = -1;     // -1 when it did not exit normally (signal, timeout, exec failure)
  std::string output;     // standard output
  std::string errors;     // standard error
  bool timed_out = false;
  bool ok() const { return exit_code == 0; }
};

// Runs argv (argv[0] looked up on PATH, then /usr/sbin and /sbin), feeds it `input` on
// standard input and waits for it; killed after timeout_ms.
ProcessResult run_process(const std::vector<std::string>& argv, const std::string& input = {},
                          int timeout_ms = 60000);

// A background child. It gets SIGTERM when the thread that started it ends (PDEATHSIG), so a
// crashed test leaves no server behind; start it from the test's main thread.
class ChildProcess {
 public:
  struct Options {
    bool capture_stdout = false;          // read it with read_line()
    std::filesystem::path output_file;    // otherwise stdout and stderr go here (append)...
  };                                      // ...or to /dev/null when empty
  ChildProcess() = default;
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  // Throws std::runtime_error when the program cannot be found or started.
  void start(const std::vector<std::string>& argv, const Options& options);
  pid_t pid() const { return pid_; }
  // True while the child has not exited (reaps it when it has).
  bool running();
  // Next line of captured stdout without the line end; false on EOF or after timeout_ms.
  bool read_line(std::string& line, int timeout_ms);
  // Sends `sig`, waits up to timeout_ms, then SIGKILL; then SIGKILLs what is left of the
  // child's process group. Returns the exit status as from waitpid (or -1 when nothing ran).
  int stop(int sig = 15, int timeout_ms = 10000);

 private:
  pid_t pid_ = -1;
  pid_t group_ = -1;  // the process group the child leads
  int exit_status_ = -1;
  int out_fd_ = -1;
  std::string out_buf_;
};

// Absolute path of a program, or empty when it is not installed.
std::string find_program(const std::string& name);

// The program's web process for its page (a child process of the program), or -1.
pid_t web_process_of(pid_t program);

// A process slowed as an old computer would run it: given at most a quarter of one core's time
// (its CPU time counted, as the kernel's CPU controller does), until the end of the object's
// life.
class SlowedProcess {
 public:
  explicit SlowedProcess(pid_t pid);
  ~SlowedProcess();
  SlowedProcess(const SlowedProcess&) = delete;
  SlowedProcess& operator=(const SlowedProcess&) = delete;

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace ormel::test
