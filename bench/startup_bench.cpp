// Start-up of the real program, on an X server of the benchmark's own: from process start
// until the window shows its first view (the page has chosen it and it is painted), and until
// the page's first get_accounts call is answered. Cold: an empty data folder each time;
// warm: the folder of the previous run.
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
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "shell/config.h"
#include "support/process.h"
#include "support/temp_dir.h"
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
  const auto deadline = start + std::chrono::seconds(60);
  while (Clock::now() < deadline) {
    std::string line;
    while (p.read_line(line, 2))
      if (run.accounts_ms < 0 && line.find("answered get_accounts") != std::string::npos)
        run.accounts_ms = ms(Clock::now());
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

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  std::string program = argc > 2 ? argv[2] : ORMEL_BINARY_DIR "/ormel";
  Xvfb x;

  std::vector<Run> cold, warm;
  ormel::test::TempDir kept;
  run_once(x, program, kept.path());  // the first start ever also fills the system's caches
  for (int i = 0; i < runs; ++i) {
    ormel::test::TempDir fresh;
    cold.push_back(run_once(x, program, fresh.path()));
    warm.push_back(run_once(x, program, kept.path()));
  }
  auto show = [](const char* what, const std::vector<Run>& v) {
    std::vector<double> view, accounts;
    int foreign = 0, half = 0, missed = 0;
    for (const Run& r : v) {
      if (r.first_view_ms < 0) ++missed;
      view.push_back(r.first_view_ms);
      accounts.push_back(r.accounts_ms);
      foreign += r.foreign_plain > 0;
      half += r.half_built > 0;
    }
    std::printf("%-12s start -> first view median %7.1f ms (min %7.1f, max %7.1f); "
                "-> get_accounts median %7.1f ms; runs with a foreign plain frame %d, "
                "with a half-built page %d, without a view %d (of %zu)\n",
                what, median(view), *std::min_element(view.begin(), view.end()),
                *std::max_element(view.begin(), view.end()), median(accounts), foreign, half,
                missed, v.size());
  };
  show("empty data", cold);
  show("warm data", warm);
  return 0;
}
