// Start-up of the real program, on an X server of the benchmark's own: from process start
// until the window shows its first view (the page has chosen it and it is painted), and until
// the page's first get_accounts call is answered, and when the page itself was asked for.
// Cold: an empty data folder each time; warm: the folder of the previous run; with an
// account (inside scripts/in-test-env as root): one account on a local Dovecot whose inbox
// holds 300 mails, all of them stored, the folder of the previous run.
//
// The window is read back all the time: the first view is the picture the window settles on
// (within a few pixels, for a blinking caret), reached from the earliest frame from which the
// window no longer changes. Every other frame before it is counted: a plain frame in another
// colour than the page's background (a grey or white window) or a painted frame that is not
// the first view (a half-built page).
//
//   bash scripts/in-test-env build/bench/startup_bench [runs] [program]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "shell/config.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "x11_screen.h"

namespace {

using Clock = std::chrono::steady_clock;
using ormel::test::Xvfb;

const uint32_t PAGE_BACKGROUND = std::stoul(ormel::shell::PAGE_BACKGROUND + 1, nullptr, 16);
constexpr auto SETTLED = std::chrono::milliseconds(1500);
constexpr double NEAR_SHARE = 0.005;  // frames differing in fewer pixels count as the same

struct Run {
  double first_view_ms = -1;
  double accounts_ms = -1;
  double page_ms = -1;  // the page asked for
  double setup_ms = -1;  // the program's own figure: from the window made to the set-up done
  int foreign_plain = 0;  // plain frames in another colour than the page's
  int half_built = 0;     // painted frames before the first view that are not it
};

bool plain(const std::vector<uint32_t>& px) {
  return std::all_of(px.begin(), px.end(), [&](uint32_t c) { return c == px.front(); });
}

bool near(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b) {
  if (a.size() != b.size() || a.empty()) return false;
  size_t differ = 0;
  for (size_t i = 0; i < a.size(); ++i) differ += a[i] != b[i];
  return static_cast<double>(differ) < NEAR_SHARE * static_cast<double>(a.size());
}

Run run_once(Xvfb& x, const std::string& program, const std::filesystem::path& home) {
  ormel::test::ChildProcess p;
  const auto start = Clock::now();
  auto ms = [&](Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(t - start).count();
  };
  p.start({"env", "DISPLAY=" + x.display_name(), "HOME=" + home.string(),
           "XDG_DATA_HOME=" + (home / "data").string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_CACHE_HOME=" + (home / "cache").string(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
           "GSETTINGS_BACKEND=memory", "ORMEL_TRACE_CALLS=1", "sh", "-c",
           "exec \"$0\" \"$@\" 2>&1", program},
          {.capture_stdout = true});
  Run run;
  // Each distinct picture once, and when the window changed to which.
  std::vector<std::vector<uint32_t>> pictures;
  std::vector<std::pair<Clock::time_point, size_t>> shown;
  std::optional<ormel::test::Window> window;
  double made_at = -1;
  const auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::string line;
    while (p.read_line(line, 2)) {
      if (run.accounts_ms < 0 && line.find("answered get_accounts") != std::string::npos)
        run.accounts_ms = ms(Clock::now());
      if (run.page_ms < 0 && line.find("page asked for") != std::string::npos)
        run.page_ms = ms(Clock::now());
      if (std::getenv("ORMEL_BENCH_SHOW_TRACE")) std::fprintf(stderr, "  %s\n", line.c_str());
      double at = 0;
      if (std::sscanf(line.c_str(), "ormel: window made after %lf ms", &at) == 1) made_at = at;
      if (std::sscanf(line.c_str(), "ormel: set up after %lf ms", &at) == 1 && made_at >= 0)
        run.setup_ms = at - made_at;
    }
    if (!window) {
      for (auto w : x.windows_named("Ormel"))
        if (x.geometry(w).viewable) window = w;
      if (!window) continue;
    }
    // A picture now and then, so that reading the window back does not itself slow the
    // start much (the limit of the figures' resolution).
    std::this_thread::sleep_for(std::chrono::milliseconds(15));
    auto now = Clock::now();
    auto px = x.pixels(*window);
    if (px.empty()) continue;
    if (pictures.empty() || px != pictures[shown.back().second]) {
      auto known = std::find(pictures.begin(), pictures.end(), px);
      size_t id = static_cast<size_t>(known - pictures.begin());
      if (known == pictures.end()) pictures.push_back(std::move(px));
      shown.emplace_back(now, id);
    }
    // Settled: the page has answered, and the window shows a painted picture that has been
    // (nearly) the same for a while.
    const auto& last = pictures[shown.back().second];
    if (run.accounts_ms < 0 || plain(last)) continue;
    size_t from = shown.size() - 1;
    while (from > 0 && near(pictures[shown[from - 1].second], last)) --from;
    if (now - shown[from].first < SETTLED) continue;
    run.first_view_ms = ms(shown[from].first);
    for (size_t i = 0; i < from; ++i) {
      const auto& pic = pictures[shown[i].second];
      if (plain(pic)) {
        run.foreign_plain += pic.front() != PAGE_BACKGROUND;
      } else {
        ++run.half_built;
      }
    }
    break;
  }
  p.stop(SIGTERM, 20000);
  return run;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

constexpr const char* ACCOUNT = "alice@example.test";
constexpr size_t STORED_MAILS = 300;

// A home whose program has one account on `dovecot` (inbox of 300 mails) with all of them
// stored: a first start stores the newest 200 (what a start synchronises), the older 100 are
// put into the store afterwards as loading older mail would have.
bool prepare_account_home(Xvfb& x, const std::string& program, const std::filesystem::path& home) {
  const auto data_dir = home / "data" / ormel::APP_IDENTIFIER;
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  if (!ormel::save_accounts(data_dir, {ormel::test::imap_account(ACCOUNT, "localhost",
                                                                 ormel::test::Dovecot::kImapsPort,
                                                                 "alice")})
           .ok())
    return false;
  if (!ormel::test::run_process({"secret-tool", "store", "--label=ormel bench", "service",
                                 ormel::APP_IDENTIFIER, "user", ACCOUNT},
                                "alicepw")
           .ok())
    return false;
  run_once(x, program, home);
  ormel::Database db = ormel::test::open_prepared_database(data_dir / "ormel.db");
  const int64_t window_floor = ormel::probe::lowest_message_uid(db);
  for (int64_t uid = 1; uid < window_floor; ++uid) {
    ormel::test::MessageRow row;
    row.account = ACCOUNT;
    row.uid = uid;
    row.from_name = "Seed Sender";
    row.from_addr = "seed@example.test";
    row.subject = "Message " + std::to_string(uid - 1);
    row.date = 1'600'000'000 + uid * 60;
    row.seen = 1;
    ormel::test::insert_message(db, row);
  }
  return ormel::probe::count_messages(db, ACCOUNT, "inbox") ==
         static_cast<int64_t>(STORED_MAILS);
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string program = argc > 2 ? argv[2] : ORMEL_BINARY_DIR "/ormel";
  // The Dovecot of the account start is made first: the move into a network namespace of
  // our own takes only while this process has a single thread.
  std::unique_ptr<ormel::test::Dovecot> dovecot;
  std::unique_ptr<ormel::test::TrustTestCa> trust;
  if (ormel::test::in_test_netns()) {
    dovecot = std::make_unique<ormel::test::Dovecot>();
    dovecot->seed_maildir("alice", "INBOX", STORED_MAILS);
    dovecot->start();
    trust = std::make_unique<ormel::test::TrustTestCa>();
  }
  Xvfb x;

  std::vector<Run> cold, warm, account;
  ormel::test::TempDir kept;
  run_once(x, program, kept.path());  // the first start ever also fills the system's caches
  ormel::test::TempDir with_account;
  const bool account_ready = dovecot && prepare_account_home(x, program, with_account.path());
  for (int i = 0; i < runs; ++i) {
    ormel::test::TempDir fresh;
    cold.push_back(run_once(x, program, fresh.path()));
    warm.push_back(run_once(x, program, kept.path()));
    if (account_ready) account.push_back(run_once(x, program, with_account.path()));
  }
  auto show = [](const char* what, const std::vector<Run>& v) {
    if (v.empty()) return;
    std::vector<double> view, accounts, page, setup;
    int foreign = 0, half = 0, missed = 0;
    for (const Run& r : v) {
      if (r.first_view_ms < 0) ++missed;
      view.push_back(r.first_view_ms);
      accounts.push_back(r.accounts_ms);
      page.push_back(r.page_ms);
      setup.push_back(r.setup_ms);
      foreign += r.foreign_plain > 0;
      half += r.half_built > 0;
    }
    std::printf("%-12s start -> first view median %7.1f ms (min %7.1f, max %7.1f); "
                "-> page asked for median %7.1f ms (set-up %5.1f ms); "
                "-> get_accounts median %7.1f ms; runs with a foreign plain frame %d, "
                "with a half-built page %d, without a view %d (of %zu)\n",
                what, median(view), *std::min_element(view.begin(), view.end()),
                *std::max_element(view.begin(), view.end()), median(page), median(setup),
                median(accounts),
                foreign, half, missed, v.size());
  };
  show("empty data", cold);
  show("warm data", warm);
  if (account_ready) {
    show("one account", account);
  } else {
    std::printf("one account: not measured (%s)\n",
                dovecot ? "the account could not be prepared"
                        : "needs scripts/in-test-env as root for its Dovecot");
  }
  if (dovecot)
    ormel::test::run_process({"secret-tool", "clear", "service", ormel::APP_IDENTIFIER, "user",
                              ACCOUNT});
  return 0;
}
