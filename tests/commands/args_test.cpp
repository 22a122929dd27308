/*
 * Checks read_args, which reads a call's JSON argument object against a CommandSpec's list of keys
 * and types into ArgValues and returns a rejection text only when it refuses. The parameterised
 * table pins the exact text for each kind of bad value at a single key. The other tests cover
 * which key is named when several fail, reading values back through the typed getters, and the
 * JSON form of a CommandError. Every rejection text has the form "invalid args `key` for command
 * `name`: " followed by the cause.
 */
#include <gtest/gtest.h>

#include "commands/command_table.h"

namespace ormel {
namespace {

// One table row. The name becomes the test's name through the lambda given to
// INSTANTIATE_TEST_SUITE_P, the type is the declared type of the one key "id", and an empty
// expected text means the call must be read.
struct RejectCase {
  const char* name;
  ArgType type;
  const char* args;  // JSON object
  const char* expected;  // rejection text, or "" when the call reads
};

class ArgRejections : public ::testing::TestWithParam<RejectCase> {};

TEST_P(ArgRejections, PlainTextNamesKeyCommandAndCause) {
  const auto& c = GetParam();
  // One key "id" of the row's type; the name undo_op appears in every expected text, so renaming
  // it here changes all rows.
  CommandSpec spec{"undo_op", Route::Inline, true, {{"id", c.type}}, nullptr};
  ArgValues out;
  // An empty optional means the arguments were read into out; a value is the rejection text.
  auto r = read_args(spec, Json::parse(c.args), out);
  if (std::string(c.expected).empty()) {
    // The streamed *r is evaluated only when the expectation fails, that is when r holds a text,
    // and shows the unexpected rejection.
    EXPECT_FALSE(r.has_value()) << *r;
  } else {
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, c.expected);
  }
}

// Bounds are checked from both sides: 4294967295 reads as u32 and 4294967296 is refused,
// -9223372036854775808 reads as i64 and 9223372036854775808 is refused. Optional types take both
// an absent key and null. A Servers record refuses a missing field or a port above 65535 but
// ignores an unknown extra key.
INSTANTIATE_TEST_SUITE_P(
    Table, ArgRejections,
    ::testing::Values(
        RejectCase{"Missing", ArgType::I64, R"({})",
                   "invalid args `id` for command `undo_op`: command undo_op missing required key id"},
        RejectCase{"Null", ArgType::Text, R"({"id":null})",
                   "invalid args `id` for command `undo_op`: invalid type: null, expected a string"},
        RejectCase{"WrongKind", ArgType::Text, R"({"id":5})",
                   "invalid args `id` for command `undo_op`: invalid type: integer `5`, expected a string"},
        RejectCase{"StringForNumber", ArgType::U32, R"({"id":"5"})",
                   "invalid args `id` for command `undo_op`: invalid type: string \"5\", expected u32"},
        RejectCase{"Fraction", ArgType::U32, R"({"id":1.5})",
                   "invalid args `id` for command `undo_op`: invalid type: floating point `1.5`, expected u32"},
        RejectCase{"NegativeUnsigned", ArgType::U32, R"({"id":-1})",
                   "invalid args `id` for command `undo_op`: invalid value: integer `-1`, expected u32"},
        RejectCase{"AboveU32", ArgType::U32, R"({"id":4294967296})",
                   "invalid args `id` for command `undo_op`: invalid value: integer `4294967296`, expected u32"},
        RejectCase{"AboveI64", ArgType::I64, R"({"id":9223372036854775808})",
                   "invalid args `id` for command `undo_op`: invalid value: integer `9223372036854775808`, expected i64"},
        RejectCase{"BoolForFlag", ArgType::Bool, R"({"id":"true"})",
                   "invalid args `id` for command `undo_op`: invalid type: string \"true\", expected a boolean"},
        RejectCase{"ByteOutOfRange", ArgType::OptBytes, R"({"id":[1,256]})",
                   "invalid args `id` for command `undo_op`: invalid value: integer `256`, expected u8"},
        RejectCase{"MaxU32Reads", ArgType::U32, R"({"id":4294967295})", ""},
        RejectCase{"MinI64Reads", ArgType::I64, R"({"id":-9223372036854775808})", ""},
        RejectCase{"OptionalAbsentReads", ArgType::OptText, R"({})", ""},
        RejectCase{"OptionalNullReads", ArgType::OptServers, R"({"id":null})", ""},
        RejectCase{"ServersWithoutSmtpPort", ArgType::Servers,
                   R"({"id":{"imap_host":"i","imap_port":993,"smtp_host":"s"}})",
                   "invalid args `id` for command `undo_op`: missing field `smtp_port`"},
        RejectCase{"ServersPortAbove65535", ArgType::OptServers,
                   R"({"id":{"imap_host":"i","imap_port":70000,"smtp_host":"s","smtp_port":465}})",
                   "invalid args `id` for command `undo_op`: invalid value: integer `70000`, expected u16"},
        RejectCase{"ServersNotObject", ArgType::Servers, R"({"id":"x"})",
                   "invalid args `id` for command `undo_op`: invalid type: string \"x\", expected struct Servers"},
        RejectCase{"ServersWithoutUsernameReads", ArgType::Servers,
                   R"({"id":{"imap_host":"i","imap_port":993,"smtp_host":"s","smtp_port":465,"extra":1}})",
                   ""}),
    [](const auto& info) { return std::string(info.param.name); });

// Both name and email are missing, yet only name is reported, because keys are checked in the
// order the spec lists them.
TEST(ArgReading, FirstFailingKeyInTableOrderIsNamed) {
  CommandSpec spec{"add_account", Route::Async, true,
                   {{"name", ArgType::Text}, {"email", ArgType::Text}, {"password", ArgType::Text}},
                   nullptr};
  ArgValues out;
  auto r = read_args(spec, Json::parse(R"({"password":"x"})"), out);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r,
            "invalid args `name` for command `add_account`: command add_account missing required key name");
}

// One key of each plain type, read back through the matching getter; o is absent, so opt_text
// gives an empty optional instead of a rejection.
TEST(ArgReading, ValuesReadBack) {
  CommandSpec spec{"x", Route::Sync, false,
                   {{"a", ArgType::Text}, {"u", ArgType::U32}, {"i", ArgType::I64},
                    {"o", ArgType::OptText}, {"b", ArgType::OptBytes}, {"l", ArgType::TextList}},
                   nullptr};
  ArgValues v;
  ASSERT_FALSE(read_args(spec,
                         Json::parse(R"({"a":"å","u":4294967295,"i":-5,"b":[0,255],"l":["p","q"]})"),
                         v)
                   .has_value());
  EXPECT_EQ(v.text("a"), "å");
  EXPECT_EQ(v.u32("u"), 4294967295u);
  EXPECT_EQ(v.i64("i"), -5);
  EXPECT_FALSE(v.opt_text("o").has_value());
  EXPECT_EQ(v.opt_bytes("b"), (std::vector<uint8_t>{0, 255}));
  EXPECT_EQ(v.text_list("l"), (std::vector<std::string>{"p", "q"}));
}

// Exactly two members, kind before message, with the message's quote, backslash and newline
// escaped in the compact dump.
TEST(CommandErrorJson, KindThenMessageOnly) {
  CommandError e = CommandError::other("Säg \"hej\"\\\nnu.");
  EXPECT_EQ(dump_compact(serialize_command_error(e)),
            R"({"kind":"other","message":"Säg \"hej\"\\\nnu."})");
}

}  // namespace
}  // namespace ormel
