// The parser's contract on inputs a fuzzer or a hostile server produced: a response ends
// exactly where the client's framing ends it (a literal announced at the end of a line belongs
// to the response, inside a response code or its text too), and "]" may stand in a mailbox
// name sent as an atom.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imap_parser.h"

namespace ormel {
namespace {

TEST(ImapParserContract, ResponsesEndWhereTheirFramingEnds) {
  struct Case {
    const char* what;
    std::string input;  // one whole response
  };
  const std::vector<Case> cases = {
      {"literal at the end of the text", "* OK [ALERT] see {3}\r\nabc\r\n"},
      {"literal inside an unreadable code", "* OK [X (a {3}\r\nab)] text\r\n"},
      {"literal after a code without its ]", "* NO [ALERT {2}\r\nhi\r\n"},
      {"bare LF after a literal in the text", "A1 OK done {2}\nxy\n"},
      {"literal in a continuation", "+ {4}\r\nwhat\r\n"},
      {"a tagged completion's text", "A7 NO [UNAVAILABLE] try later {1}\r\nx more\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = parse_response(c.input);
    ASSERT_TRUE(r.ok()) << r.error().describe();
    EXPECT_EQ(r->consumed, c.input.size());
    for (size_t cut = 1; cut < c.input.size(); ++cut) {
      auto part = parse_response(c.input.substr(0, cut));
      ASSERT_FALSE(part.ok()) << "cut at " << cut;
      EXPECT_EQ(part.error().cause, ParseError::Cause::NeedMore) << "cut at " << cut;
    }
  }
}

TEST(ImapParserContract, BracketsInMailboxNames) {
  struct Case {
    std::string line;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"* LIST (\\HasNoChildren) \".\" Foo]Bar\r\n", "Foo]Bar"},
      {"* LIST () \"/\" [Gmail]/Sent\r\n", "[Gmail]/Sent"},
      {"* LIST () \"/\" ]\r\n", "]"},
      {"* LSUB () \".\" a]b]c\r\n", "a]b]c"},
  };
  for (const Case& c : cases) {
    auto r = parse_response(c.line);
    ASSERT_TRUE(r.ok()) << c.line << r.error().describe();
    auto* e = std::get_if<MailboxListEntry>(&r->response.data);
    ASSERT_NE(e, nullptr) << c.line;
    EXPECT_EQ(e->name, c.name);
  }
}

}  // namespace
}  // namespace ormel
