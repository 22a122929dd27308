// Start-up of the real program: from process start until the page's first get_accounts call
// is answered (the page has loaded, its script has run and the back end has answered), on an
// X server of the benchmark's own. Cold: an empty data folder each time; warm: the folder of
// the previous run.
//
//   bash scripts/in-test-env build/bench/startup_bench [runs]
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;

double run_once(const std::string& display, const std::filesystem::path& home) {
  ormel::test::ChildProcess p;
  auto start = Clock::now();
  p.start({"env", "DISPLAY=" + display, "HOME=" + home.string(),
           "XDG_DATA_HOME=" + (home / "data").string(),
           "XDG_CONFIG_HOME=" + (home / "config").string(),
           "XDG_CACHE_HOME=" + (home / "cache").string(), "GDK_BACKEND=x11", "NO_AT_BRIDGE=1",
           "GSETTINGS_BACKEND=memory", "ORMEL_TRACE_CALLS=1", "sh", "-c",
           "exec \"$0\" \"$@\" 2>&1", ORMEL_BINARY_DIR "/ormel"},
          {.capture_stdout = true});
  std::string line;
  double ms = -1;
  while (p.read_line(line, 60000)) {
    if (line.find("answered get_accounts") != std::string::npos) {
      ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
      break;
    }
  }
  p.stop(SIGTERM, 20000);
  return ms;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 7;
  ormel::test::ChildProcess xvfb;
  xvfb.start({"Xvfb", "-displayfd", "1", "-screen", "0", "1400x900x24", "-nolisten", "tcp"},
             {.capture_stdout = true});
  std::string n;
  if (!xvfb.read_line(n, 30000)) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const std::string display = ":" + n;

  std::vector<double> cold, warm;
  ormel::test::TempDir kept;
  run_once(display, kept.path());  // the first start ever also fills the system's caches
  for (int i = 0; i < runs; ++i) {
    ormel::test::TempDir fresh;
    cold.push_back(run_once(display, fresh.path()));
    warm.push_back(run_once(display, kept.path()));
  }
  auto show = [](const char* what, const std::vector<double>& v) {
    std::printf("%-34s median %7.1f ms   min %7.1f ms   max %7.1f ms   (%zu runs)\n", what,
                median(v), *std::min_element(v.begin(), v.end()),
                *std::max_element(v.begin(), v.end()), v.size());
  };
  show("start -> get_accounts, empty data", cold);
  show("start -> get_accounts, warm data", warm);
  xvfb.stop();
  return 0;
}
