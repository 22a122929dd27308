// The Compose record's JSON text form and its two strict readers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compose/compose.h"

namespace ormel {
namespace {

// Eleven keys in a fixed order, with no white space: empty strings and arrays for the plain
// fields, null for the three optionals.
const std::string DEFAULT_TEXT =
    R"({"account":"","to":"","cc":"","subject":"","body":"","body_html":null,"attachments":[],)"
    R"("reply_to":null,"forward_of":null,"forward_attachments":[],"draft_uid":null})";

// Every field is set. The subject holds a quote, a backslash, the control bytes 0x01, 0x1f and
// 0x7f, and non-ASCII letters. The ids reach the u32 and u64 maxima.
Compose full_compose() {
  Compose c;
  c.account = "anna@example.se";
  c.to = "\"Svensson, Anna\" <anna@example.se>;\nbo@example.se";
  c.cc = "Åsa Öberg <asa@example.se>";
  c.subject = "Hej \"du\" \\ \x01\x1f\x7f – ÅÄÖ 😀";
  c.body = "Rad 1\r\nRad 2\tslut\b\f";
  c.body_html = "<p>Hej</p>";
  c.attachments = {"/tmp/a b.pdf", "/tmp/å.txt"};
  c.reply_to = MsgRef{"inbox", 42};
  c.forward_of = MsgRef{"u:Arkiv/2024", 4294967295u};
  c.forward_attachments = {0, 3, 18446744073709551615ull};
  c.draft_uid = 7;
  return c;
}

TEST(ComposeJson, DefaultWritesElevenKeysInOrder) {
  EXPECT_EQ(serialize_compose(Compose{}), DEFAULT_TEXT);
  // Key matching is case-sensitive, so "Account" is an unknown key, and unknown keys are skipped
  // along with any nested value.
  for (const char* text : {"{}", " {\n} ", R"({"Account":"x","extra":{"a":[1,{"b":null}]}})"}) {
    auto c = deserialize_compose_json(text);
    ASSERT_TRUE(c) << text << ": " << c.error();
    EXPECT_EQ(*c, Compose{}) << text;
    EXPECT_EQ(serialize_compose(*c), DEFAULT_TEXT);
    // The value reader takes already parsed Json and must agree with the text reader.
    auto v = deserialize_compose(Json::parse(text));
    ASSERT_TRUE(v);
    EXPECT_EQ(*v, Compose{});
  }
}

TEST(ComposeJson, ByteExactWritingAndRoundTrip) {
  const Compose c = full_compose();
  const std::string text = serialize_compose(c);
  EXPECT_EQ(text,
            "{\"account\":\"anna@example.se\","
            "\"to\":\"\\\"Svensson, Anna\\\" <anna@example.se>;\\nbo@example.se\","
            "\"cc\":\"Åsa Öberg <asa@example.se>\","
            "\"subject\":\"Hej \\\"du\\\" \\\\ \\u0001\\u001f\x7f – ÅÄÖ 😀\","
            "\"body\":\"Rad 1\\r\\nRad 2\\tslut\\b\\f\","
            "\"body_html\":\"<p>Hej</p>\","
            "\"attachments\":[\"/tmp/a b.pdf\",\"/tmp/å.txt\"],"
            "\"reply_to\":{\"folder\":\"inbox\",\"uid\":42},"
            "\"forward_of\":{\"folder\":\"u:Arkiv/2024\",\"uid\":4294967295},"
            "\"forward_attachments\":[0,3,18446744073709551615],"
            "\"draft_uid\":7}");
  auto back = deserialize_compose_json(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, c);
  auto from_value = deserialize_compose(Json::parse(text));
  ASSERT_TRUE(from_value) << from_value.error();
  EXPECT_EQ(*from_value, c);

  // An empty HTML body is present and written back as "", not null.
  Compose empty_html;
  empty_html.body_html = "";
  auto e = deserialize_compose_json(serialize_compose(empty_html));
  ASSERT_TRUE(e);
  ASSERT_TRUE(e->body_html.has_value());
  EXPECT_EQ(*e->body_html, "");
}

TEST(ComposeJson, NullForOptionalsAndKeysInAnyOrder) {
  // A MsgRef also skips unknown keys. 4294967295 is the largest u32 and is accepted.
  auto c = deserialize_compose_json(
      R"({"draft_uid":4294967295,"body_html":null,"reply_to":null,"forward_of":)"
      R"({"x":[1],"uid":5,"folder":"sent"},"to":"a@b.se"})");
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->draft_uid, 4294967295u);
  EXPECT_FALSE(c->body_html);
  EXPECT_FALSE(c->reply_to);
  EXPECT_EQ(c->forward_of, (MsgRef{"sent", 5}));
  EXPECT_EQ(c->to, "a@b.se");
}

struct Refusal {
  std::string text;
  std::string description;
  bool text_only = false;  // a fault only JSON text can have
};

TEST(ComposeJson, RefusalsOfBothReaders) {
  // Integer values out of range are "invalid value", as with -1 or 4294967296 (2^32, one past
  // u32). A float is "invalid type", even 2.0.
  const std::vector<Refusal> cases = {
      {"[]", "invalid type: sequence, expected struct Compose"},
      {"\"x\"", "invalid type: string \"x\", expected struct Compose"},
      {"null", "invalid type: null, expected struct Compose"},
      {R"({"to":null})", "invalid type: null, expected a string"},
      {R"({"subject":5})", "invalid type: integer `5`, expected a string"},
      {R"({"body_html":false})", "invalid type: boolean `false`, expected a string"},
      {R"({"attachments":null})", "invalid type: null, expected a sequence"},
      {R"({"attachments":["a",1]})", "invalid type: integer `1`, expected a string"},
      {R"({"reply_to":"inbox"})", "invalid type: string \"inbox\", expected struct MsgRef"},
      {R"({"reply_to":{"folder":"inbox"}})", "missing field `uid`"},
      {R"({"reply_to":{"uid":1}})", "missing field `folder`"},
      {R"({"forward_of":{}})", "missing field `folder`"},
      {R"({"forward_of":{"folder":"inbox","uid":-1}})", "invalid value: integer `-1`, expected u32"},
      {R"({"forward_of":{"folder":"inbox","uid":1.5}})",
       "invalid type: floating point `1.5`, expected u32"},
      {R"({"reply_to":{"folder":null,"uid":1}})", "invalid type: null, expected a string"},
      {R"({"draft_uid":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"draft_uid":-1})", "invalid value: integer `-1`, expected u32"},
      {R"({"draft_uid":2.0})", "invalid type: floating point `2.0`, expected u32"},
      {R"({"draft_uid":"7"})", "invalid type: string \"7\", expected u32"},
      {R"({"forward_attachments":[1,-2]})", "invalid value: integer `-2`, expected u64"},
      {R"({"forward_attachments":{}})", "invalid type: map, expected a sequence"},
      {R"({"subject":"a","subject":"b"})", "duplicate field `subject`", true},
      {R"({"reply_to":{"folder":"a","folder":"b","uid":1}})", "duplicate field `folder`", true},
      // The first fault in the text wins.
      {R"({"to":null,"to":"x"})", "invalid type: null, expected a string", true},
  };
  for (const auto& r : cases) {
    auto t = deserialize_compose_json(r.text);
    ASSERT_FALSE(t) << r.text;
    EXPECT_EQ(t.error(), r.description) << r.text;
    // These cases are skipped for the value reader, since only the text reader sees the fault.
    if (r.text_only) continue;
    auto v = deserialize_compose(Json::parse(r.text));
    ASSERT_FALSE(v) << r.text;
    EXPECT_EQ(v.error(), r.description) << r.text;
  }
}

TEST(ComposeJson, TextReaderRefusesWhatIsNotOneObject) {
  // The inputs are empty text, trailing text, two objects, a byte-order mark, an unclosed object,
  // and an invalid UTF-8 byte. Only a non-empty message is required.
  for (const char* text : {"", "{} x", "{}{}", "\xEF\xBB\xBF{}", "{\"to\":\"a\"", "{\"to\":\"\xff\"}"}) {
    auto c = deserialize_compose_json(text);
    EXPECT_FALSE(c) << text;
    if (!c) {
      EXPECT_FALSE(c.error().empty());
    }
  }
  // Keys outside the record may repeat: they are skipped with their values.
  EXPECT_TRUE(deserialize_compose_json(R"({"x":1,"x":{"a":1,"a":2}})"));
}

TEST(ComposeJson, MsgRefReaders) {
  auto r = deserialize_msg_ref_json(R"({"uid":3,"folder":"drafts","z":null})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(*r, (MsgRef{"drafts", 3}));
  // A JSON null reads as a present result holding no MsgRef.
  auto n = deserialize_msg_ref(Json(nullptr));
  ASSERT_TRUE(n);
  EXPECT_FALSE(n->has_value());
  EXPECT_EQ(deserialize_msg_ref_json(R"({"uid":3,"uid":4,"folder":"a"})").error(),
            "duplicate field `uid`");
  EXPECT_EQ(deserialize_msg_ref(Json::parse("[\"a\",1]")).error(),
            "invalid type: sequence, expected struct MsgRef");
}

TEST(ComposeJson, FieldIndexIsExact) {
  const std::vector<std::string> keys = {"account", "to", "cc", "subject", "body", "body_html",
                                         "attachments", "reply_to", "forward_of",
                                         "forward_attachments", "draft_uid"};
  // The index is the key's position in the written order. Only an exact match counts: case, spaces
  // and other spellings are all refused.
  for (size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(compose_field_index(keys[i]), int(i));
  for (const char* k : {"Account", " to", "to ", "", "draftUid", "body-html"})
    EXPECT_EQ(compose_field_index(k), std::nullopt) << k;
}

}  // namespace
}  // namespace ormel
