// The command transport of the harness against input the page would never send: nesting far
// beyond any command's arguments, and a command name that is no string. Each gets an error
// line, and the process goes on answering.
#include <gtest/gtest.h>

#include <string>

#include "support/harness_client.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

TEST(TransportInput, DeepOrMistypedInputIsAnsweredAndTheProcessGoesOn) {
  test::TempDir dir;
  test::HarnessClient harness(test::HarnessOptions{.data_dir = dir.path() / "data"});

  const int depth = 50000;
  std::string deep = R"({"id":900,"cmd":"get_accounts","args":{"x":)" +
                     std::string(depth, '[') + std::string(depth, ']') + "}}";
  harness.send_raw(deep);
  // Brackets inside strings are text, not nesting.
  harness.send_raw(R"({"id":901,"cmd":"provider_info","args":{"email":")" + std::string(100, '[') +
                   R"(@example.se"}})");
  harness.send_raw(R"({"id":902,"cmd":5})");
  harness.send_raw(R"({"id":903,"cmd":["get_accounts"]})");

  EXPECT_TRUE(harness.wait_answer(901).ok);
  auto numeric = harness.wait_answer(902);
  ASSERT_TRUE(numeric.err);
  EXPECT_EQ(*numeric.err, "the command name must be a string");
  EXPECT_TRUE(harness.wait_answer(903).err);
  auto accounts = harness.call("get_accounts");
  ASSERT_TRUE(accounts.ok);

  bool refused_deep = false;
  for (const Json& line : harness.answers()) {
    if (line.value("error", "") == "input nested too deep") refused_deep = true;
  }
  EXPECT_TRUE(refused_deep);
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace ormel
