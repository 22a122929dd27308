// The "compose" argument of the sending commands: refused before the body runs, with the
// shell's plain-text rejection naming the key, the command and the reader's description.
#include <gtest/gtest.h>

#include "compose/compose_commands.h"

namespace ormel {
namespace {

TEST(ComposeArgument, RejectionsAndReading) {
  // The spec holds only the compose argument, so each rejection comes from it. Every rejection
  // adds the key and the command before the reader's own description.
  const CommandSpec spec{"send_email", Route::Async, true, {compose_argument()}, nullptr};
  struct Case {
    std::string args;
    std::string rejection;  // empty: read
  };
  // Nested faults are reported as well: a MsgRef missing a field, and a negative draft_uid against
  // u32. The last case has an unknown key, which is accepted.
  const std::vector<Case> cases = {
      {R"({})", "invalid args `compose` for command `send_email`: command send_email missing "
                "required key compose"},
      {R"({"compose":null})",
       "invalid args `compose` for command `send_email`: invalid type: null, expected struct Compose"},
      {R"({"compose":[]})",
       "invalid args `compose` for command `send_email`: invalid type: sequence, expected struct "
       "Compose"},
      {R"({"compose":{"to":null}})",
       "invalid args `compose` for command `send_email`: invalid type: null, expected a string"},
      {R"({"compose":{"reply_to":{"uid":3}}})",
       "invalid args `compose` for command `send_email`: missing field `folder`"},
      {R"({"compose":{"forward_of":{"folder":"inbox"}}})",
       "invalid args `compose` for command `send_email`: missing field `uid`"},
      {R"({"compose":{"draft_uid":-4}})",
       "invalid args `compose` for command `send_email`: invalid value: integer `-4`, expected u32"},
      {R"({"compose":{"subject":"Hej","extra":1}})", ""},
  };
  for (const auto& c : cases) {
    ArgValues values;
    auto rejection = read_args(spec, Json::parse(c.args), values);
    if (c.rejection.empty()) {
      EXPECT_FALSE(rejection) << c.args << ": " << *rejection;
      // The call carries only the read values, with no state, and compose_argument_value takes the
      // parsed Compose back out of them.
      CommandCall call{"send_email", nullptr, nullptr, values};
      EXPECT_EQ(compose_argument_value(call).subject, "Hej");
    } else {
      ASSERT_TRUE(rejection) << c.args;
      EXPECT_EQ(*rejection, c.rejection);
    }
  }
}

}  // namespace
}  // namespace ormel
