#pragma once
// The real program, started for a window test: on the test's own X server, with a home of
// its own (data, configuration and cache folders), its calls traced on its output, and
// optionally a page folder instead of the built-in page.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/process.h"
#include "util/json.h"
#include "x11_screen.h"

namespace ormel::test {

struct OrmelOptions {
  std::vector<std::string> args;
  std::filesystem::path frontend_dir;  // empty: the built-in page
  std::vector<std::pair<std::string, std::string>> env;
  std::filesystem::path program;      // empty: the build's program
  std::filesystem::path working_dir;  // empty: the test's own
};

class OrmelProcess {
 public:
  OrmelProcess(const Xvfb& x, const std::filesystem::path& home, const OrmelOptions& options = {});
  ~OrmelProcess();

  // The data folder the program uses under this home.
  static std::filesystem::path data_dir(const std::filesystem::path& home);

  // Waits for an output line containing `needle` (lines seen before count too); returns it.
  std::optional<std::string> wait_line(const std::string& needle,
                                       std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // Waits until `count` output lines contain `needle`; false after the timeout.
  bool wait_lines(const std::string& needle, size_t count,
                  std::chrono::milliseconds timeout = std::chrono::seconds(60));
  // The exit code once the process has ended by itself; nullopt after the timeout (it is
  // left running) or when it ended by a signal.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout);
  bool running() { return child_.running(); }
  void signal(int sig);
  pid_t pid() const { return child_.pid(); }
  const std::vector<std::string>& lines() const { return lines_; }
  std::string output() const;

 private:
  void drain(int timeout_ms);

  ChildProcess child_;
  std::vector<std::string> lines_;
  size_t scanned_ = 0;
  std::optional<int> exit_code_;
  bool exited_ = false;
};

// The JSON a probe page reported for `key` ("PROBE key json" on the page's console); nothing
// after the timeout or when it is no JSON.
std::optional<Json> probe(OrmelProcess& p, const std::string& key,
                          std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Answers the system's print dialog a print has opened: its one printer ("Print to File")
// writes into the program's working folder `dir`. The PDF written there; empty when none came.
std::filesystem::path print_to_file(Xvfb& x, const std::filesystem::path& dir);

}  // namespace ormel::test
