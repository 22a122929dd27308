/*
 * Tests the SMTP text helpers: building command lines, checking envelope addresses, reading server
 * replies, reading the EHLO reply, dot-stuffing a message body and base64 encoding. The reply
 * reader is fed one line at a time. Each feed reports NeedMore, Done or Malformed. Its reply is
 * read only when the reader has not reported Malformed.
 */
#include "smtp/smtp_text.h"

#include <gtest/gtest.h>

namespace ormel {
namespace {

using namespace std::string_literals;

// A command line comes back with CRLF appended, or nullopt when the verb or the argument holds a
// CR, an LF or a NUL. The first bad case shows why: an embedded CRLF would let an address start a
// second command.
TEST(SmtpCommandLine, RefusesEveryLineBreakAndNul) {
  EXPECT_EQ(smtp_command_line("NOOP"), "NOOP\r\n");
  EXPECT_EQ(smtp_command_line("MAIL", "FROM:<a@b.se>"), "MAIL FROM:<a@b.se>\r\n");
  // The "s" literals build std::string so the embedded NUL in "x\0y" is kept; a plain char pointer
  // would end the string at it.
  for (const std::string& bad : {"a@b.se>\r\nRCPT TO:<x@y.se>"s, "x\ny"s, "x\ry"s, "x\0y"s}) {
    EXPECT_EQ(smtp_command_line("RCPT", bad), std::nullopt);
    EXPECT_EQ(smtp_command_line(bad), std::nullopt);
  }
}

TEST(SmtpAddress, AcceptsEnvelopeAddressesAndRefusesInjection) {
  const std::vector<std::string> good = {
      "anna@example.se",
      "first.last+tag@sub.example.co.uk",
      "o'brien@example.ie",
      "\"john doe\"@example.com",
      "\"a\\\"b\"@example.com",
      "user@[192.0.2.1]",
      "user@[IPv6:2001:db8::1]",
      "\xC3\xA5sa@\xC3\xA5\xC3\xA4\xC3\xB6.se",
      "x@localhost",
  };
  // An accepted address is returned exactly as given, with no change of case or form.
  for (const auto& a : good) EXPECT_EQ(parse_smtp_address(a), a) << a;

  // Refused forms include angle brackets, any whitespace or control byte, misplaced dots, hyphens
  // at a label's edge, underscores in a domain, bad address literals, broken quoting and bytes
  // that are not valid UTF-8.
  const std::vector<std::string> bad = {
      "",
      "anna",
      "@example.se",
      "anna@",
      "anna@example.se\r\nRCPT TO:<evil@example.com>",
      "anna@example.se\n",
      "anna@exa\rmple.se",
      "anna\0@example.se"s,
      "anna@example.se\0"s,
      "anna@example.se> SIZE=1",
      "<anna@example.se>",
      "an na@example.se",
      "anna@exa mple.se",
      "anna@example.se\t",
      ".anna@example.se",
      "anna.@example.se",
      "an..na@example.se",
      "anna@-example.se",
      "anna@example-.se",
      "anna@example..se",
      "anna@.example.se",
      "anna@example.se.",
      "anna@exa_mple.se",
      "anna@[300.1.1.1]",
      "anna@[IPv6:zz::1]",
      "\"unterminated@example.se",
      "\"a\rb\"@example.se",
      "\"a\\\"@example.se",
      "anna@\xC3.se",         // cut UTF-8
      "anna@\xED\xA0\x80.se",  // surrogate
      "a\x7F@example.se",
  };
  for (const auto& a : bad) EXPECT_EQ(parse_smtp_address(a), std::nullopt) << a;
}

TEST(SmtpReplyReader, SingleAndMultiLineRepliesAndMalformedOnes) {
  // The lines of a case are fed in order. last is the step after the final feed, and code and text
  // are checked only when that step is not Malformed.
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    SmtpReplyReader::Step last;
    int code;
    std::string text;
  };
  using S = SmtpReplyReader::Step;
  // The cases show that a trailing CR is optional, that a code alone gives empty text, that
  // continuation lines must repeat the same code, and that a code whose first digit is 6 is
  // refused. The texts of a multi-line reply are joined with single spaces.
  const std::vector<Case> cases = {
      {"single", {"250 OK\r"}, S::Done, 250, "OK"},
      {"code only", {"354"}, S::Done, 354, ""},
      {"bare LF ending", {"220 ready"}, S::Done, 220, "ready"},
      {"multi-line", {"550-5.1.1 No such\r", "550-5.1.1 user here\r", "550 5.1.1 sorry\r"}, S::Done, 550,
       "5.1.1 No such 5.1.1 user here 5.1.1 sorry"},
      {"continuation pending", {"250-first"}, S::NeedMore, 250, "first"},
      {"code changes midway", {"250-a", "251 b"}, S::Malformed, 0, ""},
      {"not digits", {"2x0 OK"}, S::Malformed, 0, ""},
      {"first digit out of range", {"650 OK"}, S::Malformed, 0, ""},
      {"too short", {"25"}, S::Malformed, 0, ""},
      {"wrong separator", {"250_OK"}, S::Malformed, 0, ""},
      {"empty line", {""}, S::Malformed, 0, ""},
  };
  for (const auto& c : cases) {
    SmtpReplyReader reader;
    S step = S::NeedMore;
    for (const auto& l : c.lines) {
      step = reader.feed(l);
      // Feeding stops at the first Malformed, as a caller would; the reply is not read after that.
      if (step == S::Malformed) break;
    }
    EXPECT_EQ(step, c.last) << c.what;
    if (step != S::Malformed) {
      EXPECT_EQ(reader.reply().code, c.code) << c.what;
      EXPECT_EQ(reader.reply().text(), c.text) << c.what;
    }
  }
  SmtpReplyReader endless;
  // MAX_LINES continuation lines are accepted and the next one is Malformed, so a reply that never
  // ends cannot grow without bound.
  for (std::size_t i = 0; i < SmtpReplyReader::MAX_LINES; ++i) ASSERT_EQ(endless.feed("250-x"), S::NeedMore);
  EXPECT_EQ(endless.feed("250-x"), S::Malformed);
}

TEST(SmtpReplyReader, Classes) {
  const std::vector<std::tuple<int, bool, bool, bool>> cases = {
      {250, true, false, false}, {354, true, false, false}, {421, false, true, false},
      {451, false, true, false}, {535, false, false, true}, {550, false, false, true},
  };
  // The cases split replies by their first digit: 2xx and 3xx are positive, 4xx transient and 5xx
  // permanent.
  for (const auto& [code, positive, transient, permanent] : cases) {
    SmtpReply r{code, {}};
    EXPECT_EQ(r.positive(), positive) << code;
    EXPECT_EQ(r.transient(), transient) << code;
    EXPECT_EQ(r.permanent(), permanent) << code;
  }
}

TEST(ParseEhlo, KeywordsAndAuthMechanisms) {
  // The first line is the greeting and is skipped. Keywords are upper-cased, so "size 10240000" is
  // offered as SIZE. AUTH mechanisms come from both the spaced form and the "AUTH=" form,
  // upper-cased and merged into one set.
  const SmtpReply reply{250, {"mail.example.se Hello", "PIPELINING", "size 10240000", "auth login Plain",
                              "AUTH=XOAUTH2", "STARTTLS", "8BITMIME"}};
  const EhloInfo info = parse_ehlo(reply);
  for (const char* k : {"PIPELINING", "SIZE", "AUTH", "STARTTLS", "8BITMIME"}) EXPECT_TRUE(info.offers(k)) << k;
  EXPECT_FALSE(info.offers("MAIL.EXAMPLE.SE"));  // the greeting line is no extension
  EXPECT_EQ(info.auth_mechanisms, (std::set<std::string>{"LOGIN", "PLAIN", "XOAUTH2"}));
  // A reply holding only the greeting offers no extension.
  EXPECT_FALSE(parse_ehlo(SmtpReply{250, {"only.greeting"}}).offers("STARTTLS"));
}

TEST(DotStuff, NormalisesLineBreaksAndEscapesLeadingDots) {
  // Every CR, LF or CRLF becomes CRLF, so "a\r\r\nb" gives two line breaks. A last line without a
  // break gets one, and a line starting with a dot gets a second dot. The ".\r\n" terminator is
  // then appended, so empty input gives only the terminator.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ".\r\n"},
      {"a\r\nb\r\n", "a\r\nb\r\n.\r\n"},
      {"a\nb", "a\r\nb\r\n.\r\n"},
      {"a\rb\r", "a\r\nb\r\n.\r\n"},
      {"a\r\r\nb", "a\r\n\r\nb\r\n.\r\n"},
      {".\r\n", "..\r\n.\r\n"},
      {"x\r\n.\r\n.hidden\n..two\r\nmid.dot\r\n", "x\r\n..\r\n..hidden\r\n...two\r\nmid.dot\r\n.\r\n"},
      {"line\r\n.", "line\r\n..\r\n.\r\n"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(dot_stuff(in), out) << in;
}

TEST(Base64, Rfc4648Vectors) {
  // Each group of three bytes gives four characters, and a short last group is padded with "=":
  // one byte "f" gives "Zg==".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
      {"\0u\0p"s, "AHUAcA=="}, {"\xFF\xFE", "//4="},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base64_encode(in), out) << in;
}

}  // namespace
}  // namespace ormel
