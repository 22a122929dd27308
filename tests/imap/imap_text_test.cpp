// Quoting, sequence sets and dates: the small text routines of the IMAP client.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imap_date.h"
#include "imap/imap_quote.h"
#include "imap/imap_sequence_set.h"

namespace ormel {
namespace {

TEST(ImapQuote, EscapesBackslashAndQuoteAndRefusesLineBreaksAndNul) {
  struct Case {
    std::string text;
    std::optional<std::string> quoted;
  };
  // Text with an 8-bit byte becomes a literal whose count is in bytes, so "Skräp" is six because ä
  // takes two; CR, LF or NUL anywhere gives nullopt, while a tab may stay inside quotes.
  const std::vector<Case> cases = {
      {"INBOX", "\"INBOX\""},
      {"", "\"\""},
      {"Sent Items", "\"Sent Items\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\mail\\", "\"C:\\\\mail\\\\\""},
      {"Skräp", "{6}\r\nSkräp"},
      {"tab\there", "\"tab\there\""},
      {"pass\r\nA2 DELETE INBOX", std::nullopt},
      {"line\nbreak", std::nullopt},
      {"carriage\rreturn", std::nullopt},
      {std::string("nul\0byte", 8), std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(imap_quote(c.text), c.quoted) << c.text;
  // The second argument selects the LITERAL+ form {n+}; "Åsa" is four bytes.
  EXPECT_EQ(imap_quote("Åsa", true), "{4+}\r\nÅsa");
}

TEST(ImapQuote, AtomsAndCommandText) {
  // The second flag admits "*" and the third a leading backslash as in flags; CR and LF are
  // refused even with both flags set.
  EXPECT_TRUE(is_imap_atom("UID"));
  EXPECT_TRUE(is_imap_atom("1:99"));
  EXPECT_FALSE(is_imap_atom(""));
  EXPECT_FALSE(is_imap_atom("a b"));
  EXPECT_FALSE(is_imap_atom("(x"));
  EXPECT_FALSE(is_imap_atom("{5}"));
  EXPECT_FALSE(is_imap_atom("x\"y"));
  EXPECT_FALSE(is_imap_atom("*"));
  EXPECT_TRUE(is_imap_atom("*", true));
  EXPECT_FALSE(is_imap_atom("\\Seen"));
  EXPECT_TRUE(is_imap_atom("\\Seen", false, true));
  EXPECT_FALSE(is_imap_atom("a\r\n", true, true));
  // Command text may hold parentheses, backslashes and "+", but no CRLF that would start another
  // command line, and no NUL.
  EXPECT_TRUE(is_safe_command_text("+FLAGS (\\Deleted)"));
  EXPECT_FALSE(is_safe_command_text("(UID)\r\nA9 LOGOUT"));
  EXPECT_FALSE(is_safe_command_text(std::string("a\0b", 3)));
}

TEST(SequenceSet, TextAndMembership) {
  // range is inclusive at both ends and writes "a:b" even when a equals b; of keeps the given
  // order and duplicates.
  auto range = SequenceSet::range(801, 1000);
  EXPECT_EQ(range.text(), "801:1000");
  EXPECT_TRUE(range.contains(801));
  EXPECT_TRUE(range.contains(1000));
  EXPECT_FALSE(range.contains(800));
  EXPECT_FALSE(range.contains(1001));
  EXPECT_EQ(SequenceSet::range(1, 1).text(), "1:1");
  auto listed = SequenceSet::of({12, 7, 12});
  EXPECT_EQ(listed.text(), "12,7,12");
  EXPECT_TRUE(listed.contains(7));
  EXPECT_FALSE(listed.contains(8));
  EXPECT_TRUE(SequenceSet::of({}).empty());
}

TEST(ImapDate, InternalDateForms) {
  struct Case {
    std::string text;
    std::optional<int64_t> seconds;
  };
  // Every accepted form is the same instant, 08:05:01 UTC: for -0430, adding 4h30 to 03:35:01
  // gives that time. Days may be one digit after a space and months may be in any case. 29 Feb
  // needs a leap year, and hour 24 or a zone without a sign is refused.
  const std::vector<Case> cases = {
      {"07-Mar-2024 09:05:01 +0100", 1709798701},
      {" 7-Mar-2024 09:05:01 +0100", 1709798701},
      {"7-mar-2024 09:05:01 +0100", 1709798701},
      {"07-MAR-2024 08:05:01 +0000", 1709798701},
      {"07-Mar-2024 03:35:01 -0430", 1709798701},
      {"01-Jan-2000 00:59:59 +0100", 946684799},
      {"29-Feb-2024 12:00:00 +0000", 1709208000},
      {"29-Feb-2023 12:00:00 +0000", std::nullopt},
      {"31-Apr-2024 12:00:00 +0000", std::nullopt},
      {"07-Mrz-2024 09:05:01 +0100", std::nullopt},
      {"07-Mar-2024 24:05:01 +0100", std::nullopt},
      {"07-Mar-2024 09:05:01 0100", std::nullopt},
      {"07-Mar-2024 09:05:01", std::nullopt},
      {"2024-03-07T09:05:01Z", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(parse_imap_date_time(c.text), c.seconds) << c.text;
}

}  // namespace
}  // namespace ormel
