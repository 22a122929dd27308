/*
 * Starts the real program through env with a home of its own and the test's X display, gathers its
 * output (standard error merged in) line by line, and lets a test wait for lines in it. A probe
 * page reports "PROBE key json" lines; probe() and nth_probe() find them in that output and parse
 * the JSON after the tag. write_builtin_page_with() and write_probe_page() write the page folders
 * such a probe runs in, both starting their script with PROBE_START. AliceWindowTest prepares the
 * X server, Dovecot, alice's account file and her password before a test starts the program, and
 * print_to_file() answers a print dialog.
 */
#include "ormel_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "platform/secret_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_env.h"

namespace ormel::test {

// XDG_DATA_HOME is set to home/data below, so this is where the program keeps its data; SetUp
// writes the accounts file here before any program starts.
std::filesystem::path OrmelProcess::data_dir(const std::filesystem::path& home) {
  return home / "data" / "se.ormel.mail";
}

OrmelProcess::OrmelProcess(const Xvfb& x, const std::filesystem::path& home,
                           const OrmelOptions& options) {
  // Each NAME=value after "env" is set in the child's environment; the program itself comes last,
  // after every assignment.
  std::vector<std::string> argv = {
      "env",
      "DISPLAY=" + x.display_name(),
      "HOME=" + home.string(),
      "XDG_DATA_HOME=" + (home / "data").string(),
      "XDG_CONFIG_HOME=" + (home / "config").string(),
      "XDG_CACHE_HOME=" + (home / "cache").string(),
      "GDK_BACKEND=x11",
      "NO_AT_BRIDGE=1",
      "GSETTINGS_BACKEND=memory",
      "GTK_USE_PORTAL=0",
      "ORMEL_TRACE_CALLS=1",
  };
  if (!options.frontend_dir.empty())
    argv.push_back("ORMEL_FRONTEND_DIR=" + options.frontend_dir.string());
  // Added after the defaults; env applies assignments in order, so a test's value for a name set
  // above wins.
  for (const auto& [k, v] : options.env) argv.push_back(k + "=" + v);
  // Inserted right after "env" because env's options must come before its assignments.
  if (!options.working_dir.empty())
    argv.insert(argv.begin() + 1, {"-C", options.working_dir.string()});
  // Standard error (the call trace) joins standard output; exec keeps the program's pid.
  argv.insert(argv.end(), {"sh", "-c", "exec \"$0\" \"$@\" 2>&1",
                           options.program.empty() ? std::string(ORMEL_BINARY_DIR "/ormel")
                                                   : options.program.string()});
  // These follow the program's path and become "$@" in the sh line: for args {"--a"}, sh runs exec
  // ormel --a.
  argv.insert(argv.end(), options.args.begin(), options.args.end());
  child_.start(argv, {.capture_stdout = true});
}

OrmelProcess::~OrmelProcess() { child_.stop(SIGKILL, 5000); }

// Waits up to timeout_ms for one line; once one came, takes every line already there without
// waiting, so a burst arrives in one call. Nothing is added when no line comes in time.
void OrmelProcess::drain(int timeout_ms) {
  std::string line;
  if (child_.read_line(line, timeout_ms)) {
    lines_.push_back(line);
    while (child_.read_line(line, 0)) lines_.push_back(line);
  }
}

std::optional<std::string> OrmelProcess::wait_line(const std::string& needle,
                                                   std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Starts at the first line, so a line read before this call matches too; i is kept across rounds
  // so each line is checked only once.
  size_t i = 0;
  for (;;) {
    for (; i < lines_.size(); ++i)
      if (lines_[i].find(needle) != std::string::npos) return lines_[i];
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    // Reads in slices of at most 200 ms, so the deadline is checked again at least that often.
    drain(static_cast<int>(std::min<int64_t>(left.count(), 200)));
  }
}

bool OrmelProcess::wait_lines(const std::string& needle, size_t count,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Matches are counted from the first line of output: with count 3 it returns true at the third
  // matching line, however many were there before the call.
  size_t i = 0, found = 0;
  for (;;) {
    for (; i < lines_.size(); ++i)
      if (lines_[i].find(needle) != std::string::npos && ++found >= count) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    drain(static_cast<int>(std::min<int64_t>(left.count(), 200)));
  }
}

std::optional<int> OrmelProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Keeps draining while it waits, so the output stays gathered and a child blocked on a full pipe
  // can go on.
  while (!exited_) {
    drain(20);
    if (!child_.running()) {
      int status = child_.stop(SIGKILL, 0);  // reaped already: gives its status
      exited_ = true;
      // Only a normal exit sets the code; one ended by a signal leaves nullopt. exited_ makes
      // later calls return the same answer at once.
      if (WIFEXITED(status)) exit_code_ = WEXITSTATUS(status);
      break;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
  }
  return exit_code_;
}

void OrmelProcess::signal(int sig) {
  // Without a started child there is no pid to signal.
  if (child_.pid() > 0) ::kill(child_.pid(), sig);
}

std::string OrmelProcess::output() const {
  std::string out;
  for (const auto& l : lines_) out += l + "\n";
  return out;
}

std::optional<Json> probe(OrmelProcess& p, const std::string& key, std::chrono::milliseconds timeout) {
  // The space after the key keeps "size" from matching a line of a key such as "sizes".
  const std::string tag = "PROBE " + key + " ";
  auto line = p.wait_line(tag, timeout);
  if (!line) return std::nullopt;
  // Parsed without exceptions: text that is no JSON gives a discarded value, turned into nullopt
  // below.
  Json j = Json::parse(line->substr(line->find(tag) + tag.size()), nullptr, false);
  if (j.is_discarded()) return std::nullopt;
  return j;
}

std::optional<Json> nth_probe(OrmelProcess& p, const std::string& key, size_t n,
                              std::chrono::milliseconds timeout) {
  const std::string tag = "PROBE " + key + " ";
  // Waits until n + 1 matching lines exist, then walks from the first line counting n down: n = 1
  // returns the second. A discarded value is returned as it is, so callers check is_discarded().
  if (!p.wait_lines(tag, n + 1, timeout)) return std::nullopt;
  for (const std::string& line : p.lines()) {
    if (auto at = line.find(tag); at != std::string::npos && n-- == 0)
      return Json::parse(line.substr(at + tag.size()), nullptr, false);
  }
  return std::nullopt;
}

const char* const PROBE_START = R"JS(
const report = (key, value) => console.log('PROBE ' + key + ' ' + JSON.stringify(value === undefined ? null : value));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frames = () => new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
const show = (html, text = '', uid = 999990 + Math.floor(Math.random() * 9)) => {
  // A notice left by an earlier mail (the desktop has no browser for a link opened anyway) is
  // not part of this one.
  for (const t of document.querySelectorAll('#toasts > .toast')) t.remove();
  S.view = { account: S.account, folder: 'inbox', uid, subject: 'Farligt', from_name: 'Eva', from_addr: 'eva@evil.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html: html === null ? undefined : html, text, attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
};
// The test answers by making the window 20 px taller.
const nudged = async () => {
  const height = innerHeight;
  while (innerHeight === height) await pause(50);
};
// Waits until check() holds, trying every 50 ms; what it says last.
const until = async (check, tries = 1200) => {
  for (let i = 0; i < tries && !check(); i++) await pause(50);
  return check();
};
// Asks the test for a screenshot named `name` and goes on once it is taken (the test presses
// Shift then).
const shot = (name) => new Promise((resolve) => {
  const taken = (e) => {
    if (e.key !== 'Shift') return;
    removeEventListener('keydown', taken, true);
    resolve();
  };
  addEventListener('keydown', taken, true);
  report('shot', name);
});
)JS";

// The built page's index.html and style.css are copied; app.js gets the built script and then a
// block holding each table, PROBE_START and the test's js.
std::filesystem::path write_builtin_page_with(const std::filesystem::path& dir, const std::string& js,
                                              const ProbeTables& tables) {
  const std::filesystem::path source = ORMEL_SOURCE_DIR;
  const std::filesystem::path page = std::filesystem::path(ORMEL_BINARY_DIR) / "page";
  std::filesystem::create_directories(dir);
  write_file(dir / "index.html", read_file(page / "index.html"));
  write_file(dir / "style.css", read_file(page / "style.css"));
  std::string script = read_file(page / "app.js") + "\n{\n";
  // Each table file runs in a function with its own module object, and what it puts in
  // module.exports becomes the constant: {"LINKS", "hostile-mail/links.js"} gives const LINKS =
  // (() => { ... })();.
  for (const auto& [name, file] : tables)
    script += "const " + name + " = (() => {\nconst module = { exports: null };\n" +
              read_file(source / "tests/browser" / file) + "\nreturn module.exports;\n})();\n";
  // The inner block holds the test's js and the outer one the tables and PROBE_START; the two
  // closing braces end both.
  write_file(dir / "app.js", script + PROBE_START + "{\n" + js + "\n}\n}\n");
  return dir;
}

std::optional<Window> program_window(Xvfb& x) {
  return x.wait_for_window_where(
      [](const std::string& name) { return name == "Ormel" || name.rfind("Ormel – ", 0) == 0; });
}

std::filesystem::path write_probe_page(const std::filesystem::path& dir, const std::string& js) {
  std::filesystem::create_directories(dir);
  write_file(dir / "index.html",
             "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ormel</title>"
             "<script src=\"app.js\" defer></script></head><body><h1>Prov</h1></body></html>");
  write_file(dir / "style.css", "body{background:#fff}");
  // main() is called at the end, and a rejection is reported under "failed", the line tests look
  // for.
  write_file(dir / "app.js", std::string("'use strict';") + PROBE_START + R"JS(
const settle = (p) =>
  p.then((ok) => ({ ok }), (err) => ({ err: err instanceof Error ? 'Error' : err }));
)JS" + js + "\nmain().catch((e) => report('failed', String(e)));\n");
  return dir;
}

// The order matters: Dovecot is started and the test CA trusted, then the accounts file and the
// password are in place before a test starts the program.
void AliceWindowTest::SetUp() {
  ORMEL_REQUIRE_TEST_NETNS();
  if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  x = std::make_unique<Xvfb>();
  dovecot = std::make_unique<Dovecot>();
  dovecot->start();
  trust = std::make_unique<TrustTestCa>();
  auto data = OrmelProcess::data_dir(home.path());
  std::filesystem::create_directories(data);
  // The data folder's permissions are replaced by read, write and search for its owner only.
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  ASSERT_TRUE(save_accounts(data, {imap_account(ALICE, "localhost", Dovecot::kImapsPort, "alice")}).ok());
  ASSERT_EQ(SecretServiceStore().store(APP_IDENTIFIER, ALICE, "alicepw").outcome,
            CredentialStore::Outcome::Ok);
}

void AliceWindowTest::TearDown() {
  // dovecot is set only when SetUp got past the skip and the network check, so a password is
  // removed only where one may have been stored.
  if (dovecot) SecretServiceStore().remove(APP_IDENTIFIER, ALICE);
}

std::filesystem::path print_to_file(Xvfb& x, const std::filesystem::path& dir) {
  // Nothing is done when no "Print" window shows within the wait; the empty path tells the caller.
  auto dialog = x.wait_for_window("Print", 30000);
  if (!dialog) return {};
  // The printer list fills a moment after the dialog shows: until the dialog goes, choose
  // the printer and print (Enter on the chosen printer prints).
  for (int i = 0; i < 60 && x.wait_for_window("Print", 0); ++i) {
    x.type_keys(*dialog, {"Down", "Return"});
    x.wait_window_gone("Print", 500);
  }
  // Polls the folder every 100 ms, 300 times; a PDF counts only once pdfinfo reads it, so a file
  // still being written is not returned.
  for (int i = 0; i < 300; ++i) {
    for (const auto& f : std::filesystem::directory_iterator(dir))
      if (f.path().extension() == ".pdf" && run_process({"pdfinfo", f.path().string()}).ok()) return f.path();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return {};
}

}  // namespace ormel::test
