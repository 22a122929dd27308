// Recipient texts as people type and paste them, in both modes.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "compose/recipients.h"

namespace ormel {
namespace {

Mailbox mb(std::string address, std::optional<std::string> name = std::nullopt) {
  return Mailbox{std::move(name), std::move(address)};
}

std::string refusal(const std::string& piece) {
  return "Adressen \"" + piece + "\" ser inte ut som en riktig e-postadress. Kontrollera stavningen.";
}

struct Case {
  std::string text;
  std::vector<Mailbox> lenient;            // the result of lenient mode
  std::optional<std::string> strict_error;  // the piece strict mode names; none: as lenient
};

TEST(Recipients, BothModes) {
  const std::vector<Case> cases = {
      {"", {}},
      {" ,; \n\r\n ,", {}},
      {"a@example.se, b@example.se", {mb("a@example.se"), mb("b@example.se")}},
      {"a@example.se;b@example.se", {mb("a@example.se"), mb("b@example.se")}},
      {"a@example.se\nb@example.se", {mb("a@example.se"), mb("b@example.se")}},
      {"a@example.se\r\nb@example.se\r\n", {mb("a@example.se"), mb("b@example.se")}},
      {"a@example.se,,;b@example.se,", {mb("a@example.se"), mb("b@example.se")}},
      {"\"Svensson, Anna\" <anna@example.se>", {mb("anna@example.se", "Svensson, Anna")}},
      {"Anna Svensson <anna@example.se>", {mb("anna@example.se", "Anna Svensson")}},
      {"Åsa   Öberg <asa@exempel.se>", {mb("asa@exempel.se", "Åsa Öberg")}},
      {"J. R. Eriksson <j@example.se>", {mb("j@example.se", "J. R. Eriksson")}},
      {"\"Han sa \\\"hej\\\"\" <h@example.se>", {mb("h@example.se", "Han sa \"hej\"")}},
      {"<bare@example.se>", {mb("bare@example.se")}},
      {"a@example.se.", {mb("a@example.se")}},
      {"a@example.se...", {mb("a@example.se")}},
      {"Anna <a@example.se>.", {mb("a@example.se", "Anna")}},
      // Inside quotes a comma does not end the piece; stripped from its end it goes.
      {"\"x\" <a@example.se>\",", {}, "\"x\" <a@example.se>\","},
      {"a@example.se, a@example.se", {mb("a@example.se"), mb("a@example.se")}},
      {"anna", {}, "anna"},
      {"a@example.se, trasig, b@example.se", {mb("a@example.se"), mb("b@example.se")}, "trasig"},
      // An unclosed "<" swallows the later separators: one piece, refused whole.
      {"Anna <anna@example.se, bo@example.se", {}, "Anna <anna@example.se, bo@example.se"},
      // An odd quote makes the rest one piece.
      {"a@example.se, \"Anna <anna@example.se>, bo@example.se",
       {mb("a@example.se")},
       "\"Anna <anna@example.se>, bo@example.se"},
      {"Foo\rBcc: x@example.se", {}, "Foo\rBcc: x@example.se"},
      {"Bcc: x@example.se", {}, "Bcc: x@example.se"},
      {"a b@example.se", {}, "a b@example.se"},
      {"a@b@example.se", {}, "a@b@example.se"},
      {"Anna <>", {}, "Anna <>"},
  };
  for (const auto& c : cases) {
    auto lenient = parse_recipients(c.text, false);
    ASSERT_TRUE(lenient) << c.text;
    EXPECT_EQ(*lenient, c.lenient) << c.text;
    auto strict = parse_recipients(c.text, true);
    if (c.strict_error) {
      ASSERT_FALSE(strict) << c.text;
      EXPECT_EQ(strict.error(), CommandError::input(refusal(*c.strict_error))) << c.text;
    } else {
      ASSERT_TRUE(strict) << c.text << ": " << strict.error().message;
      EXPECT_EQ(*strict, c.lenient) << c.text;
    }
  }
}

TEST(Recipients, StrictNamesOnlyTheFirstBadPiece) {
  auto r = parse_recipients("ett, a@example.se, två", true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, refusal("ett"));
}

TEST(Recipients, EnvelopeTextsAreBareAddressesInOrder) {
  auto r = parse_recipients("Anna <anna@example.se>; bo@example.se, Anna <anna@example.se>", true);
  ASSERT_TRUE(r);
  EXPECT_EQ(envelope_addresses_to_strings(*r),
            (std::vector<std::string>{"anna@example.se", "bo@example.se", "anna@example.se"}));
}

}  // namespace
}  // namespace ormel
