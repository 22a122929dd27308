#pragma once
// What every benchmark reports: wall time of a step and the process's peak resident memory.
#include <sys/resource.h>

#include <chrono>

namespace ormel::bench {

inline double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

inline long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;  // KiB on Linux
}

}  // namespace ormel::bench
