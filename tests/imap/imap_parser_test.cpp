/*
 * Exercises parse_response on single IMAP server responses: numbers, LIST entries, FETCH items,
 * status responses and codes, other untagged data, typed errors, and the form with literals passed
 * apart. Most tests are tables of inputs and expected fields. parse_ok checks that one whole
 * response was consumed, and data_of picks the expected alternative out of the response's data
 * variant. Both record a failure but still return a value, so a table loop goes on to its next
 * row.
 */
#include "imap/imap_parser.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "imap/imap_number.h"

namespace ormel {
namespace {

using Cause = ParseError::Cause;

// Records a failure and returns a default ParsedResponse when parsing fails, so table loops keep
// going; on success it also requires consumed to equal the whole input, so leftover bytes show up
// as a failure.
ParsedResponse parse_ok(const std::string& input) {
  auto r = parse_response(input);
  EXPECT_TRUE(r.ok()) << input << " -> " << (r.ok() ? "" : r.error().describe());
  if (!r.ok()) return {};
  EXPECT_EQ(r->consumed, input.size()) << input;
  return std::move(r).value();
}

template <class T>
const T& data_of(const ParsedResponse& p) {
  // Returned when the variant holds another alternative, so callers still get a reference to read
  // from while the EXPECT_NE below records the mismatch.
  static const T empty{};
  const T* d = std::get_if<T>(&p.response.data);
  EXPECT_NE(d, nullptr);
  return d ? *d : empty;
}

TEST(ImapNumber, DigitsOnlyAndOverflowChecked) {
  struct Case {
    const char* text;
    std::optional<uint32_t> number;
    std::optional<uint32_t> nz;
    std::optional<uint64_t> number64;
  };
  // number is 32-bit, nz also refuses 0, and number64 stops at 9223372036854775807, so "...808"
  // fails even though it would fit unsigned; leading zeros are accepted, while signs, spaces,
  // letters and the empty string are not.
  const std::vector<Case> cases = {
      {"0", 0u, std::nullopt, 0u},
      {"7", 7u, 7u, 7u},
      {"0042", 42u, 42u, 42u},
      {"4294967295", 4294967295u, 4294967295u, 4294967295u},
      {"4294967296", std::nullopt, std::nullopt, 4294967296u},
      {"99999999999", std::nullopt, std::nullopt, 99999999999u},
      {"9223372036854775807", std::nullopt, std::nullopt, 9223372036854775807u},
      {"9223372036854775808", std::nullopt, std::nullopt, std::nullopt},
      {"184467440737095516160", std::nullopt, std::nullopt, std::nullopt},
      {"", std::nullopt, std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt, std::nullopt},
      {"+1", std::nullopt, std::nullopt, std::nullopt},
      {"1 ", std::nullopt, std::nullopt, std::nullopt},
      {"12a", std::nullopt, std::nullopt, std::nullopt},
  };
  // Each text goes through all three parsers, so one row shows where each parser's range ends.
  for (const Case& c : cases) {
    EXPECT_EQ(parse_imap_number(c.text), c.number) << c.text;
    EXPECT_EQ(parse_imap_nz_number(c.text), c.nz) << c.text;
    EXPECT_EQ(parse_imap_number64(c.text), c.number64) << c.text;
  }
}

TEST(ImapParser, ListNamesAsAtomQuotedOrLiteralAndDelimiterOrNil) {
  struct Case {
    std::string input;
    std::vector<std::string> attributes;
    std::optional<std::string> delimiter;
    std::string name;
  };
  // Names may be atoms, even with "[" and "/", quoted strings with backslash escapes, or literals,
  // including the empty {0}; a NIL delimiter is matched in any case and yields nullopt, and
  // extended data after the name is ignored.
  const std::vector<Case> cases = {
      {"* LIST (\\HasNoChildren) \"/\" INBOX\r\n", {"\\HasNoChildren"}, "/", "INBOX"},
      {"* LIST () \".\" \"Sent Items\"\r\n", {}, ".", "Sent Items"},
      {"* LIST (\\Noselect \\HasChildren) \"/\" \"[Gmail]\"\r\n",
       {"\\Noselect", "\\HasChildren"}, "/", "[Gmail]"},
      {"* LIST (\\Sent) \"/\" [Gmail]/Sent\r\n", {"\\Sent"}, "/", "[Gmail]/Sent"},
      {"* LIST (\\Junk) \"/\" {9}\r\nSkr&AOQ-p\r\n", {"\\Junk"}, "/", "Skr&AOQ-p"},
      {"* LIST () NIL Arkiv\r\n", {}, std::nullopt, "Arkiv"},
      {"* LIST () nil \"a b\"\r\n", {}, std::nullopt, "a b"},
      {"* LIST () \"\\\\\" \"Work\\\\Old \\\"x\\\"\"\r\n", {}, "\\", "Work\\Old \"x\""},
      {"* LIST (\\NoSelect) \"/\" {0}\r\n\r\n", {"\\NoSelect"}, "/", ""},
      {"* LIST (\\HasNoChildren) \"/\" Foo (\"CHILDINFO\" (\"SUBSCRIBED\"))\r\n",
       {"\\HasNoChildren"}, "/", "Foo"},
      {"* LIST () \"/\" INBOX\n", {}, "/", "INBOX"},  // bare LF
      {"* LSUB () \"/\" Drafts\r\n", {}, "/", "Drafts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = parse_ok(c.input);
    const auto& e = data_of<MailboxListEntry>(p);
    EXPECT_EQ(e.attributes, c.attributes);
    EXPECT_EQ(e.delimiter, c.delimiter);
    EXPECT_EQ(e.name, c.name);
  }
}

TEST(ImapParser, FetchItemsAndBodySections) {
  // The {15} literal holds "Subject: hi" (eleven characters) plus two CRLF pairs; RFC822.SIZE
  // 5000000000 exceeds 32 bits, so that field is read as a 64-bit number.
  auto p = parse_ok(
      "* 12 FETCH (UID 4001 FLAGS (\\Seen \\Answered $Forwarded) "
      "INTERNALDATE \" 7-Mar-2024 09:05:01 +0100\" RFC822.SIZE 5000000000 "
      "BODY[HEADER] {15}\r\nSubject: hi\r\n\r\n"
      " BODY[HEADER.FIELDS (FROM TO)]<0> \"From: a\" BODY[1.MIME] NIL "
      "MODSEQ (12345) X-GM-LABELS (\"\\\\Important\" Work))\r\n");
  const FetchItem& f = data_of<FetchData>(p).item;
  EXPECT_EQ(f.seq, 12u);
  EXPECT_EQ(f.uid, 4001u);
  ASSERT_TRUE(f.flags);
  EXPECT_EQ(*f.flags, (std::vector<std::string>{"\\Seen", "\\Answered", "$Forwarded"}));
  // Flag matching ignores case, and so does the section lookup below.
  EXPECT_TRUE(f.has_flag("\\SEEN"));
  EXPECT_FALSE(f.has_flag("\\Deleted"));
  // The +0100 offset is subtracted, so 09:05:01 local time becomes 08:05:01 UTC on 7 March 2024.
  EXPECT_EQ(f.internal_date_seconds(), 1709798701);
  EXPECT_EQ(f.rfc822_size, 5000000000u);
  ASSERT_NE(f.header(), nullptr);
  EXPECT_EQ(*f.header(), "Subject: hi\r\n\r\n");
  ASSERT_NE(f.section("HEADER.FIELDS (FROM TO)"), nullptr);
  EXPECT_EQ(*f.section("header.fields (from to)"), "From: a");
  // A section sent as NIL reads back as nullptr, the same as a section never sent.
  EXPECT_EQ(f.section("1.MIME"), nullptr);  // NIL
  EXPECT_EQ(f.full_message(), nullptr);
}

TEST(ImapParser, WholeMessageFromBodyOrRfc822) {
  struct Case {
    std::string input;
    std::optional<std::string> body;
  };
  // In the second case the {7} literal is "ab)\r\n)c", so the parentheses and CRLF inside it are
  // not framing; ~{2}, {2+}, a <0> origin and lowercase item names still yield the whole message.
  const std::vector<Case> cases = {
      {"* 1 FETCH (UID 5 BODY[] {5}\r\nhello)\r\n", "hello"},
      {"* 1 FETCH (BODY[] {7}\r\nab)\r\n)c UID 5)\r\n", "ab)\r\n)c"},
      {"* 1 FETCH (UID 5 RFC822 \"x\\\"y\")\r\n", "x\"y"},
      {"* 1 FETCH (UID 5 BODY[] NIL)\r\n", std::nullopt},
      {"* 1 FETCH (UID 5 BODY[]<0> {3}\r\nabc)\r\n", "abc"},
      {"* 1 FETCH (UID 5 BODY[] {0}\r\n)\r\n", ""},
      {"* 1 FETCH (UID 5 BODY[] ~{2}\r\nab)\r\n", "ab"},
      {"* 1 FETCH (uid 5 body[] {2+}\r\nab)\r\n", "ab"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = parse_ok(c.input);
    const FetchItem& f = data_of<FetchData>(p).item;
    EXPECT_EQ(f.uid, 5u);
    const std::string* body = f.full_message();
    EXPECT_EQ(body ? std::optional<std::string>(*body) : std::nullopt, c.body);
  }
}

TEST(ImapParser, StatusResponsesAndCodes) {
  struct Case {
    std::string input;
    Response::Type type;
    StatusKind kind;
    std::string code;           // empty: none
    std::string first_code_arg; // text of the first argument, if any
    std::string text;
  };
  // Code names come back uppercased ("uidnext" gives "UIDNEXT") while the text keeps its case; a
  // "[" with no "]" after it leaves no code and stays in the text, and a second bracketed group
  // after a code belongs to the text.
  const std::vector<Case> cases = {
      {"A1 OK LOGIN completed\r\n", Response::Type::Tagged, StatusKind::Ok, "", "", "LOGIN completed"},
      {"A2 NO [ALREADYEXISTS] Mailbox already exists\r\n", Response::Type::Tagged, StatusKind::No,
       "ALREADYEXISTS", "", "Mailbox already exists"},
      {"A3 no [TRYCREATE] Mailbox doesn't exist: Foo\r\n", Response::Type::Tagged, StatusKind::No,
       "TRYCREATE", "", "Mailbox doesn't exist: Foo"},
      {"A4 BAD Error in IMAP command\r\n", Response::Type::Tagged, StatusKind::Bad, "", "",
       "Error in IMAP command"},
      {"A5 OK\r\n", Response::Type::Tagged, StatusKind::Ok, "", "", ""},
      {"A6 OK [READ-WRITE]\r\n", Response::Type::Tagged, StatusKind::Ok, "READ-WRITE", "", ""},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n", Response::Type::Untagged, StatusKind::Ok,
       "UIDVALIDITY", "3857529045", "UIDs valid"},
      {"* OK [uidnext 4392] Predicted next UID\r\n", Response::Type::Untagged, StatusKind::Ok,
       "UIDNEXT", "4392", "Predicted next UID"},
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ SASL-IR] Dovecot ready.\r\n", Response::Type::Untagged,
       StatusKind::Ok, "CAPABILITY", "IMAP4rev1", "Dovecot ready."},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n", Response::Type::Untagged,
       StatusKind::Ok, "PERMANENTFLAGS", "", "Limited"},
      {"* OK [ALERT] [sic] Your mailbox is full\r\n", Response::Type::Untagged, StatusKind::Ok,
       "ALERT", "", "[sic] Your mailbox is full"},
      {"* OK [Gmail is ready\r\n", Response::Type::Untagged, StatusKind::Ok, "", "",
       "[Gmail is ready"},
      {"* OK [X-ODD \"unclosed] text\r\n", Response::Type::Untagged, StatusKind::Ok, "X-ODD",
       "\"unclosed", "text"},
      {"* BYE Autologout; idle for too long\r\n", Response::Type::Untagged, StatusKind::Bye, "", "",
       "Autologout; idle for too long"},
      {"* PREAUTH IMAP4rev1 server logged in as Smith\r\n", Response::Type::Untagged,
       StatusKind::Preauth, "", "", "IMAP4rev1 server logged in as Smith"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    auto p = parse_ok(c.input);
    ASSERT_EQ(p.response.type, c.type);
    // A tagged completion's status lives in response.status, while an untagged status is one
    // alternative of the data variant.
    const StatusResponse& s = c.type == Response::Type::Tagged
                                  ? p.response.status
                                  : data_of<StatusResponse>(p);
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.code ? s.code->name : "", c.code);
    if (!c.first_code_arg.empty()) {
      ASSERT_TRUE(s.code && !s.code->args.empty());
      EXPECT_EQ(s.code->args[0].text, c.first_code_arg);
    }
    EXPECT_EQ(s.text, c.text);
  }
  // PERMANENTFLAGS carries one list argument whose items keep their backslash, including the "\\*"
  // item.
  auto p = parse_ok("* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n");
  const auto& code = *data_of<StatusResponse>(p).code;
  ASSERT_EQ(code.args.size(), 1u);
  ASSERT_EQ(code.args[0].type, ImapArg::Type::List);
  ASSERT_EQ(code.args[0].items.size(), 3u);
  EXPECT_EQ(code.args[0].items[2].text, "\\*");
  EXPECT_EQ(parse_ok("A1 OK done\r\n").response.tag, "A1");
}

TEST(ImapParser, OtherUntaggedData) {
  {
    auto p = parse_ok("* CAPABILITY IMAP4rev1 STARTTLS move UIDPLUS\r\n");
    // Capability names keep the server's case, as "move" shows.
    EXPECT_EQ(data_of<CapabilityData>(p).capabilities,
              (std::vector<std::string>{"IMAP4rev1", "STARTTLS", "move", "UIDPLUS"}));
  }
  {
    auto p = parse_ok("* FLAGS (\\Answered \\Flagged \\Deleted \\Seen \\Draft)\r\n");
    EXPECT_EQ(data_of<FlagsData>(p).flags.size(), 5u);
  }
  struct Count {
    std::string input;
    CountData::Kind kind;
    uint32_t number;
  };
  // 4294967295 is the largest 32-bit value and is still accepted as a count; 4294967296 appears as
  // Malformed in the error table.
  for (const Count& c : std::vector<Count>{{"* 172 EXISTS\r\n", CountData::Kind::Exists, 172},
                                           {"* 0 RECENT\r\n", CountData::Kind::Recent, 0},
                                           {"* 44 EXPUNGE\r\n", CountData::Kind::Expunge, 44},
                                           {"* 4294967295 EXISTS\r\n", CountData::Kind::Exists,
                                            4294967295u}}) {
    auto p = parse_ok(c.input);
    EXPECT_EQ(data_of<CountData>(p).kind, c.kind) << c.input;
    EXPECT_EQ(data_of<CountData>(p).number, c.number) << c.input;
  }
  struct Search {
    std::string input;
    std::vector<uint32_t> numbers;
  };
  // A trailing space after SEARCH gives no numbers, and a parenthesised MODSEQ group after the
  // numbers is not read as a number.
  for (const Search& s : std::vector<Search>{{"* SEARCH 2 84 882\r\n", {2, 84, 882}},
                                             {"* SEARCH\r\n", {}},
                                             {"* SEARCH \r\n", {}},
                                             {"* SEARCH 5 7 (MODSEQ 917162500)\r\n", {5, 7}}}) {
    auto p = parse_ok(s.input);
    EXPECT_EQ(data_of<SearchData>(p).numbers, s.numbers) << s.input;
  }
  {
    auto p = parse_ok("+ Ready for literal data\r\n");
    EXPECT_EQ(p.response.type, Response::Type::Continuation);
    EXPECT_EQ(p.response.continuation, "Ready for literal data");
    // A bare "+" with no text still parses as a continuation.
    EXPECT_EQ(parse_ok("+\r\n").response.type, Response::Type::Continuation);
  }
  // Responses the program does not use are skipped whole, literals and all.
  for (const std::string input :
       {"* STATUS {3}\r\nfoo (MESSAGES 231 UIDNEXT 44292)\r\n",
        "* NAMESPACE ((\"\" \"/\")) NIL NIL\r\n", "* ENABLED CONDSTORE\r\n",
        "* 3 XWEIRD {2}\r\n((\r\n", "* ID (\"name\" \"Dovecot\")\r\n"}) {
    // Each of these, literal or not, must be consumed to its end and come back as OtherUntagged.
    auto p = parse_ok(input);
    EXPECT_NE(std::get_if<OtherUntagged>(&p.response.data), nullptr) << input;
  }
}

TEST(ImapParser, ErrorsAreTypedByCause) {
  struct Case {
    std::string input;
    Cause cause;
  };
  // NeedMore means a prefix that more bytes could finish, so "A1 OK done\r" waits while "A1 OK
  // done\rX" is Malformed. Zero UIDs and sequence numbers are Malformed because they must be
  // non-zero. {999999999999} fits 64 bits but exceeds the literal limit. A hundred nested
  // parentheses are refused as too deep. BYE is Unexpected as a tagged status.
  const std::vector<Case> cases = {
      // Cut off: more bytes could complete these.
      {"", Cause::NeedMore},
      {"* 1 FETCH (UID 5", Cause::NeedMore},
      {"* 1 FETCH (UID 5 BODY[] {10}\r\nhello", Cause::NeedMore},
      {"* 1 FETCH (UID 5 BODY[] {10}", Cause::NeedMore},
      {"* LIST () \"/\" \"Sent", Cause::NeedMore},
      {"A1 OK done", Cause::NeedMore},
      {"A1 OK done\r", Cause::NeedMore},
      {"* 12", Cause::NeedMore},
      {"* STATUS {3}\r\nfo", Cause::NeedMore},
      // Broken lexical rules.
      {"* 4294967296 EXISTS\r\n", Cause::Malformed},
      {"* 1 FETCH (UID 4294967296)\r\n", Cause::Malformed},
      {"* 1 FETCH (UID 0)\r\n", Cause::Malformed},
      {"* 0 FETCH (UID 1)\r\n", Cause::Malformed},
      {"* 1 FETCH (RFC822.SIZE 9223372036854775808)\r\n", Cause::Malformed},
      {"* 1 FETCH (BODY[] {99999999999999999999}\r\nx)\r\n", Cause::Malformed},
      {"* 1 FETCH (BODY[] {999999999999}\r\nx)\r\n", Cause::Malformed},  // over the limit
      {"* SEARCH 1 99999999999\r\n", Cause::Malformed},
      {"* LIST () \"/\" \"a\rb\"\r\n", Cause::Malformed},
      {"A1 OK done\rX", Cause::Malformed},
      {"* 1 FETCH (BODY[HEADER {3}\r\nabc)\r\n", Cause::Malformed},
      {"* 1 FETCH (FLAGS " + std::string(100, '(') + std::string(100, ')') + ")\r\n",
       Cause::Malformed},
      // Well-formed tokens where they do not belong.
      {"A1 FOO bar\r\n", Cause::Unexpected},
      {"A1 BYE bar\r\n", Cause::Unexpected},
      {"* 1 FETCH UID 5\r\n", Cause::Unexpected},
      {"* 1 FETCH (UID abc)\r\n", Cause::Unexpected},
      {"* 1 FETCH (FLAGS \\Seen)\r\n", Cause::Unexpected},
      {"* LIST \\Noselect \"/\" foo\r\n", Cause::Unexpected},
      {"* LIST () / foo\r\n", Cause::Unexpected},
      {"* SEARCH 1 two\r\n", Cause::Unexpected},
      {"* 1 FETCH (UID 5) trailing\r\n", Cause::Unexpected},
  };
  for (const Case& c : cases) {
    auto r = parse_response(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    EXPECT_EQ(r.error().cause, c.cause) << c.input << " -> " << r.error().describe();
  }
}

TEST(ImapParser, ConsumesOneResponseAtATime) {
  // The 4-byte literal "A1 O" looks like the start of a tagged line but must be read as FETCH body
  // bytes, so three responses come out, not four.
  std::string input = "* 2 EXISTS\r\n* 1 FETCH (UID 9 BODY[] {4}\r\nA1 O)\r\nA1 OK done\r\n";
  std::vector<Response::Type> types;
  size_t at = 0;
  while (at < input.size()) {
    auto r = parse_response(std::string_view(input).substr(at));
    ASSERT_TRUE(r.ok()) << r.error().describe();
    types.push_back(r->response.type);
    // Each parse starts where the previous one's consumed count ended.
    at += r->consumed;
  }
  EXPECT_EQ(types, (std::vector<Response::Type>{Response::Type::Untagged, Response::Type::Untagged,
                                                Response::Type::Tagged}));
}

TEST(ImapParser, LiteralAnnouncementAtLineEnd) {
  // Non-digit or empty braces give nullopt without setting malformed; a count too large to hold
  // gives nullopt and sets it.
  bool malformed = false;
  EXPECT_EQ(literal_announcement("* 1 FETCH (BODY[] {42}", malformed), 42u);
  EXPECT_EQ(literal_announcement("A1 LOGIN {3+}", malformed), 3u);
  EXPECT_EQ(literal_announcement("* OK done", malformed), std::nullopt);
  EXPECT_EQ(literal_announcement("* OK {x}", malformed), std::nullopt);
  EXPECT_EQ(literal_announcement("* OK {}", malformed), std::nullopt);
  EXPECT_FALSE(malformed);
  EXPECT_EQ(literal_announcement("* X {99999999999999999999}", malformed), std::nullopt);
  EXPECT_TRUE(malformed);
}

}  // namespace
}  // namespace ormel

namespace ormel {
namespace {

// A response split as the client reads it off the wire: the text with each "{n}" but without
// its bytes, and the literals apart.
std::pair<std::string, std::vector<std::string>> split_literals(const std::string& inline_form) {
  std::string text;
  std::vector<std::string> literals;
  size_t pos = 0;
  while (pos < inline_form.size()) {
    // Each line of the inline form is taken to end in CRLF, with a literal's bytes following that
    // CRLF directly.
    size_t eol = inline_form.find("\r\n", pos);
    std::string line = inline_form.substr(pos, eol - pos);
    text += line + "\r\n";
    pos = eol + 2;
    bool malformed = false;
    // A line ending in an announcement is followed by exactly n literal bytes, which go to
    // literals and are left out of text; "* 1 FETCH (BODY[] {11}\r\nhello world)\r\n" gives text
    // "* 1 FETCH (BODY[] {11}\r\n)\r\n" and literals {"hello world"}.
    if (auto n = literal_announcement(line, malformed)) {
      literals.push_back(inline_form.substr(pos, static_cast<size_t>(*n)));
      pos += static_cast<size_t>(*n);
    }
  }
  return {text, literals};
}

TEST(ImapParserLiteralsApart, GivesWhatTheInlineFormGivesAndMovesTheBytes) {
  const std::vector<std::string> cases = {
      "* 3 FETCH (UID 7 BODY[] {5}\r\nhello FLAGS (\\Seen))\r\n",
      "* 4 FETCH (UID 8 BODY[HEADER] {0}\r\n BODY[1] ~{3}\r\nabc)\r\n",
      "* LIST () \"/\" {4}\r\nSkr\xc3\r\n",
      // A code that cannot be read around a literal: its text up to "]" is the code, the
      // literal belongs to the text.
      "* OK [WEIRD (a {3}\r\nxyz)] text {2}\r\nhi\r\n",
      "A1 NO [ALERT {1}\r\n!\r\n",
  };
  for (const std::string& input : cases) {
    SCOPED_TRACE(input);
    auto inline_parsed = parse_response(input);
    auto [text, literals] = split_literals(input);
    // With the literals passed apart, the parse must give the same type, codes and data as the
    // inline form and must consume all of text.
    auto apart = parse_response(text, literals);
    ASSERT_EQ(inline_parsed.ok(), apart.ok()) << (apart.ok() ? "" : apart.error().describe());
    // Both forms failing counts as agreement.
    if (!apart.ok()) continue;
    EXPECT_EQ(apart->consumed, text.size());
    const Response& a = inline_parsed->response;
    const Response& b = apart->response;
    ASSERT_EQ(a.type, b.type);
    // (A status text keeps no literal bytes when they come apart; it only names a failure.)
    EXPECT_EQ(a.status.code, b.status.code);
    // Equal index() values mean both parses chose the same variant alternative before any fields
    // are compared.
    ASSERT_EQ(a.data.index(), b.data.index());
    if (auto* f = std::get_if<FetchData>(&a.data)) {
      const FetchItem& g = std::get<FetchData>(b.data).item;
      EXPECT_EQ(f->item.uid, g.uid);
      EXPECT_EQ(f->item.sections, g.sections);
      EXPECT_EQ(f->item.flags, g.flags);
    } else if (auto* l = std::get_if<MailboxListEntry>(&a.data)) {
      EXPECT_EQ(*l, std::get<MailboxListEntry>(b.data));
    } else if (auto* s = std::get_if<StatusResponse>(&a.data)) {
      EXPECT_EQ(s->code, std::get<StatusResponse>(b.data).code);
    }
  }
  // The bytes are moved into the response, not copied.
  auto [text, literals] = split_literals("* 1 FETCH (BODY[] {11}\r\nhello world)\r\n");
  auto parsed = parse_response(text, literals);
  ASSERT_TRUE(parsed.ok());
  // After parsing, the caller's literal string is empty and the body holds its bytes, so the
  // literal was moved out of the vector.
  EXPECT_TRUE(literals[0].empty());
  EXPECT_EQ(*std::get<FetchData>(parsed->response.data).item.full_message(), "hello world");
  // A literal missing from the list, or of another length than announced, is malformed.
  std::vector<std::string> none;
  // Both the empty list and a 5-byte literal against the announced 11 must fail.
  EXPECT_FALSE(parse_response(text, none).ok());
  std::vector<std::string> shorter = {"hello"};
  EXPECT_FALSE(parse_response(text, shorter).ok());
}

}  // namespace
}  // namespace ormel
