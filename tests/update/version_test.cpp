// Versions compare number by number; anything else is no version at all.
#include <gtest/gtest.h>

#include "update/version.h"

namespace ormel {
namespace {

TEST(CompareVersions, NumberByNumber) {
  struct Case {
    const char* a;
    const char* b;
    std::optional<int> order;
  } cases[] = {
      {"1.0.18", "1.0.18", 0},
      {"1.0.19", "1.0.18", 1},
      {"1.0.9", "1.0.18", -1},       // numbers, not text
      {"1.10.0", "1.9.99", 1},
      {"2", "1.99.99", 1},
      {"1.2", "1.2.0", 0},           // a missing part is 0
      {"1.2.0.1", "1.2", 1},
      {"01.002", "1.2", 0},          // leading zeros
      {"99999999999999999999999.0", "99999999999999999999998.9", 1},  // longer than 64 bits
      {"", "1.0", std::nullopt},
      {"1..0", "1.0", std::nullopt},
      {"1.0.", "1.0", std::nullopt},
      {"v1.0.19", "1.0.18", std::nullopt},
      {"1.0.19-beta", "1.0.18", std::nullopt},
      {"1.0. 19", "1.0.18", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;
    if (c.order) {
      EXPECT_EQ(compare_versions(c.b, c.a), -*c.order) << c.b << " vs " << c.a;
    }
  }
}

}  // namespace
}  // namespace ormel
