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

#include <gtest/gtest.h>

#include <memory>

#include "support/dovecot.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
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
// The JSON of the n-th (from 0) line a probe page reported for `key`, waiting up to `timeout`
// for it.
std::optional<Json> nth_probe(OrmelProcess& p, const std::string& key, size_t n,
                              std::chrono::milliseconds timeout = std::chrono::seconds(120));

// What every probe's script starts with: report(key, value) writes "PROBE key json" on the
// page's console, pause(ms), frames() (two frames: what changed is laid out and drawn),
// show(html, text, uid) shows a mail in the reading view as the page shows an opened one
// (html undefined or null: a mail without HTML; notices of an earlier one taken away),
// nudged() waits until the test answers by making the window taller, until(check, tries) waits
// for a check every 50 ms, and shot(name) asks the test for a screenshot ("PROBE shot name")
// and goes on once the test has pressed Shift.
extern const char* const PROBE_START;

// The tables of the browser tests a probe uses, each a constant of its script: {name, file
// under tests/browser}, the file's module.exports, e.g. {"HOSTILE", "hostile-mail/cases.js"}.
using ProbeTables = std::vector<std::pair<std::string, std::string>>;

// The built-in page, its script as the build joined it, with the tables, PROBE_START and the
// test's `js` after it (each in a block of its own, so the test's names may shadow the start's),
// written into `dir`.
std::filesystem::path write_builtin_page_with(const std::filesystem::path& dir, const std::string& js,
                                              const ProbeTables& tables = {});

// The program's window: titled "Ormel", or already "Ormel – 2 olästa" once the page has
// counted the unread mail (a test on a starved machine may look only after that).
std::optional<Window> program_window(Xvfb& x);

// A page of the test's own in place of the built-in one: an empty document whose script is
// PROBE_START, settle(promise) (its outcome as {ok} or {err}), `js`, and a call of the main()
// it defines.
std::filesystem::path write_probe_page(const std::filesystem::path& dir, const std::string& js);

// A window test with alice's account on the test environment's Dovecot (no SMTP server answers
// on the loopback: a mail sent waits), her password in the Secret Service, and an X server.
class AliceWindowTest : public ::testing::Test {
 protected:
  static constexpr const char* ALICE = "alice@example.test";
  void SetUp() override;
  void TearDown() override;

  TempDir home;
  std::unique_ptr<Xvfb> x;
  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<TrustTestCa> trust;
};

// Answers the system's print dialog a print has opened: its one printer ("Print to File")
// writes into the program's working folder `dir`. The PDF written there; empty when none came.
std::filesystem::path print_to_file(Xvfb& x, const std::filesystem::path& dir);

}  // namespace ormel::test
