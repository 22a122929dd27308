// The command transport of the harness against input the page would never send: nesting far
// beyond any command's arguments, a command name that is no string, text that is not UTF-8.
// Each gets an error line, with the call's id where it can be read, and the process goes on
// answering.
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
  // Spoilt text: a byte that is not UTF-8 (in a value, in a key), an escaped surrogate without
  // its other half. A whole pair is a character like any other.
  harness.send_raw("{\"id\":904,\"cmd\":\"provider_info\",\"args\":{\"email\":\"a\xff@example.se\"}}");
  harness.send_raw(R"({"id":905,"cmd":"provider_info","args":{"email":"\ud800@example.se"}})");
  harness.send_raw(R"({"cmd":"provider_info","args":{"email":"\udc00x\ud83d"},"id":906})");
  harness.send_raw("{\"\xc3\x28\":1,\"id\":907,\"cmd\":\"get_accounts\"}");
  harness.send_raw(R"({"id":908,"cmd":"provider_info","args":{"email":"\ud83d\ude00@example.se"}})");
  harness.send_raw("\xff\xfe not even JSON");

  EXPECT_TRUE(harness.wait_answer(901).ok);
  auto numeric = harness.wait_answer(902);
  ASSERT_TRUE(numeric.err);
  EXPECT_EQ(*numeric.err, "the command name must be a string");
  EXPECT_TRUE(harness.wait_answer(903).err);
  for (int id : {904, 905, 906, 907}) {
    auto spoilt = harness.wait_answer(id);
    ASSERT_TRUE(spoilt.err) << id;
    EXPECT_EQ(*spoilt.err, "the call must be UTF-8 text without lone surrogates") << id;
  }
  EXPECT_NE(harness.wait_answer(908).err, Json("the call must be UTF-8 text without lone surrogates"));
  auto accounts = harness.call("get_accounts");
  ASSERT_TRUE(accounts.ok);

  bool refused_deep = false;
  bool refused_garbage = false;
  for (const Json& line : harness.answers()) {
    if (line.value("error", "") == "input nested too deep") refused_deep = true;
    if (line.value("error", "") == "not a JSON object") refused_garbage = true;
  }
  EXPECT_TRUE(refused_deep);
  EXPECT_TRUE(refused_garbage);
  EXPECT_EQ(harness.finish(), 0);
}

}  // namespace
}  // namespace ormel
