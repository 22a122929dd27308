// Progress events: one per whole percent or per 100 ms, and the last one always.
#include <gtest/gtest.h>

#include "update/progress.h"

namespace ormel {
namespace {

using namespace std::chrono_literals;

TEST(ProgressGate, WholePercentOrTimeAndTheLast) {
  const auto t0 = ProgressGate::Clock::time_point{};
  struct Step {
    uint64_t done;
    uint64_t total;
    std::chrono::milliseconds at;
    bool sent;
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
  } cases[] = {
      {"the first piece goes out", {{10, 1000, 0ms, true}, {11, 1000, 1ms, false}}},
      {"pieces within one percent are held back",
       {{10, 1000, 0ms, true}, {15, 1000, 1ms, false}, {19, 1000, 2ms, false}, {20, 1000, 3ms, true}}},
      {"a held-back piece goes out after 100 ms",
       {{10, 1000, 0ms, true}, {11, 1000, 99ms, false}, {12, 1000, 100ms, true}}},
      {"an unknown length goes by time alone",
       {{100, 0, 0ms, true}, {5000, 0, 50ms, false}, {9000, 0, 150ms, true}}},
      {"the end, already sent, is not sent twice", {{10, 10, 0ms, true}}},
  };
  for (const auto& c : cases) {
    ProgressGate gate;
    for (const auto& s : c.steps)
      EXPECT_EQ(gate.should_send(s.done, s.total, t0 + s.at), s.sent) << c.what << " at " << s.done;
    EXPECT_EQ(gate.should_send_last(c.steps.back().done), !c.steps.back().sent) << c.what;
  }
}

// A 200 MB download in 16 KB pieces arriving within a second: a hundred or so events, not
// twelve thousand.
TEST(ProgressGate, AFastLargeDownloadStaysSmall) {
  ProgressGate gate;
  const uint64_t total = 200ull << 20;
  const uint64_t piece = 16 << 10;
  const auto t0 = ProgressGate::Clock::time_point{};
  size_t sent = 0;
  for (uint64_t done = piece, i = 0; done <= total; done += piece, ++i)
    if (gate.should_send(done, total, t0 + std::chrono::microseconds(i * 70))) ++sent;
  EXPECT_LE(sent, 101u);
  EXPECT_GE(sent, 100u);
}

}  // namespace
}  // namespace ormel
