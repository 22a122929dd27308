// What a message's header section becomes in its message-list row: a table of small
// messages through the real MIME parser.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "sync/headers.h"
#include "imap/imap_response.h"
#include "mime/headers.h"

namespace ormel {
namespace {

// The fetch time passed to header_row. It becomes the row's date only when neither INTERNALDATE
// nor a Date header can be read.
constexpr int64_t NOW = 1'700'000'000;
// Every readable date case below resolves to this instant: 11:00 +0100, 05:00 -0500 and 12:00
// +0200 all mean 10:00 UTC.
constexpr int64_t JAN1_10UTC = 1704103200;  // 2024-01-01 10:00:00 UTC

// Builds a FetchItem with uid 7, the given flags and INTERNALDATE, and RFC822.SIZE defaulting to
// 1234. The header goes in as a "HEADER" section only when one is given. std::nullopt therefore
// models a reply without the section, which is not the same as an empty section.
FetchItem fetched(const std::optional<std::string>& header,
                  std::optional<std::string> internal_date = std::nullopt,
                  std::vector<std::string> flags = {}, std::optional<uint64_t> size = 1234) {
  FetchItem item;
  item.uid = 7;
  item.flags = std::move(flags);
  item.internal_date = std::move(internal_date);
  item.rfc822_size = size;
  if (header) item.sections.push_back({"HEADER", *header});
  return item;
}

// One message-list row to expect. The identifiers and the attachment flag default to empty and
// false, so most cases leave them out.
struct RowCase {
  const char* name;
  std::string header;
  // Expected columns; from is "name|addr".
  std::string from;
  std::string to_json;
  std::string cc_json;
  std::string subject;
  std::string message_id = "";
  std::string in_reply_to = "";
  bool has_att = false;
};

// Trims the subject at both ends and joins adjacent encoded words without the space between them.
// A comma inside an encoded or quoted display name never splits the address. Header names match in
// any case, so "from:" overrides an earlier "From:".
TEST(HeaderRow, DecodesHeaderSections) {
  const std::vector<RowCase> cases = {
      {"plain", "From: Alice <alice@example.test>\r\nTo: Bob <bob@example.test>, carl@example.test\r\n"
                "Subject:   Hej där  \r\n\r\n",
       "Alice|alice@example.test", R"([["Bob","bob@example.test"],["","carl@example.test"]])", "[]",
       "Hej där"},
      {"encoded subject (B, UTF-8)", "Subject: =?UTF-8?B?w4VzYSDDpHIgaMOkcg==?=\r\n\r\n", "|", "[]", "[]",
       "Åsa är här"},
      {"encoded subject (Q, Latin-1) with adjacent words joined",
       "Subject: =?iso-8859-1?q?R=E4kning?= =?iso-8859-1?q?_f=F6r_maj?=\r\n\r\n", "|", "[]", "[]",
       "Räkning för maj"},
      {"folded subject trimmed at both ends", "Subject: \r\n  Lång\r\n rad  \r\n\r\n", "|", "[]", "[]",
       "Lång rad"},
      {"encoded display name holding a comma stays one address",
       "From: =?utf-8?q?Doe=2C_John?= <john@example.test>\r\n\r\n", "Doe, John|john@example.test", "[]",
       "[]", ""},
      {"quoted display name with a comma", "Cc: \"Berg, Åke\" <ake@example.test>\r\n\r\n", "|", "[]",
       R"([["Berg, Åke","ake@example.test"]])", ""},
      {"names and addresses trimmed", "From: \"  Anna  \"   <  anna@example.test >\r\n\r\n",
       "Anna|anna@example.test", "[]", "[]", ""},
      {"groups flattened in order, loose addresses kept",
       "To: Vänner: a@example.test, \"B\" <b@example.test>;, c@example.test\r\n\r\n", "|",
       R"([["","a@example.test"],["B","b@example.test"],["","c@example.test"]])", "[]", ""},
      {"empty group", "To: undisclosed-recipients:;\r\n\r\n", "|", "[]", "[]", ""},
      {"two From addresses: the first", "From: First <f@example.test>, Second <s@example.test>\r\n\r\n",
       "First|f@example.test", "[]", "[]", ""},
      {"empty From header", "From:\r\nSubject: x\r\n\r\n", "|", "[]", "[]", "x"},
      {"address without an address part left out", "To: Bara Namn\r\n\r\n", "|", "[]", "[]", ""},
      {"repeated headers: the last counts",
       "Subject: first\r\nFrom: a@example.test\r\nSubject: second\r\nfrom: b@example.test\r\n\r\n",
       "|b@example.test", "[]", "[]", "second"},
      {"identifiers without brackets, first In-Reply-To",
       "Message-ID: <m1@example.test>\r\nIn-Reply-To: <r1@example.test> <r2@example.test>\r\n\r\n", "|",
       "[]", "[]", "", "m1@example.test", "r1@example.test"},
      {"In-Reply-To with prose and a comment around the identifier",
       "In-Reply-To: Your message of Monday (old style) <r@example.test>\r\n\r\n", "|", "[]", "[]", "",
       "", "r@example.test"},
      {"In-Reply-To of angle brackets only", "In-Reply-To: <>\r\n\r\n", "|", "[]", "[]", "", "", ""},
      {"identifier inside doubled brackets", "Message-ID: <<odd@example.test>>\r\n\r\n", "|", "[]", "[]",
       "", "odd@example.test", ""},
      {"Multipart/MIXED has attachments", "Content-Type: Multipart/MIXED; boundary=\"b\"\r\n\r\n", "|",
       "[]", "[]", "", "", "", true},
      {"multipart/alternative has none", "Content-Type: multipart/alternative; boundary=b\r\n\r\n", "|",
       "[]", "[]", ""},
      {"multipart/related has none", "Content-Type: multipart/related; boundary=b\r\n\r\n", "|", "[]",
       "[]", ""},
      {"multipart without subtype has none", "Content-Type: multipart\r\n\r\n", "|", "[]", "[]", ""},
      {"the last Content-Type counts",
       "Content-Type: text/plain\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n", "|", "[]", "[]",
       "", "", "", true},
      {"raw UTF-8 in headers", "From: Åsa Öberg <asa@example.test>\r\nSubject: Smörgås\r\n\r\n",
       "Åsa Öberg|asa@example.test", "[]", "[]", "Smörgås"},
  };
  HeaderParser batch;  // one parser for the whole table, as a chunk of the header fetch uses it
  for (const RowCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Runs each case twice: once with a parser of its own and once with the shared batch parser.
    // Anything the batch parser kept from an earlier case would show up as a difference.
    for (bool shared : {false, true}) {
      SCOPED_TRACE(shared ? "parser of the batch" : "parser of its own");
      // The 7 passed here is the uid the row takes; fetched() also gives the item uid 7.
      HeaderRow row = shared ? header_row(7, fetched(c.header), NOW, batch)
                             : header_row(7, fetched(c.header), NOW);
      // From is checked as name|addr, so a message without a usable From header expects "|".
      EXPECT_EQ(row.from_name + "|" + row.from_addr, c.from);
      EXPECT_EQ(address_pairs_json(row.to), c.to_json);
      EXPECT_EQ(address_pairs_json(row.cc), c.cc_json);
      EXPECT_EQ(row.subject, c.subject);
      EXPECT_EQ(row.message_id, c.message_id);
      EXPECT_EQ(row.in_reply_to, c.in_reply_to);
      EXPECT_EQ(row.has_att, c.has_att);
    }
  }
}

// INTERNALDATE wins when readable: the first case's Date header says 2 January, yet the row gets 1
// January. The day may be two digits, space-padded or unpadded. An unreadable INTERNALDATE falls
// through to the Date header, with its offset applied. An unreadable Date header falls through to
// NOW.
TEST(HeaderRow, DateFromInternalDateElseDateHeaderElseNow) {
  struct Case {
    const char* name;
    std::optional<std::string> internal_date;
    std::string date_header;  // empty: none
    int64_t expected;
  };
  const std::vector<Case> cases = {
      {"two-digit day", "01-Jan-2024 11:00:00 +0100", "Tue, 2 Jan 2024 00:00:00 +0000", JAN1_10UTC},
      {"one-digit day padded with a space", " 1-Jan-2024 11:00:00 +0100", "", JAN1_10UTC},
      {"one-digit day without padding", "1-Jan-2024 05:00:00 -0500", "", JAN1_10UTC},
      {"unreadable INTERNALDATE falls back to the Date header with its offset", "yesterday",
       "Mon, 1 Jan 2024 12:00:00 +0200", JAN1_10UTC},
      {"no INTERNALDATE, Date header in GMT", std::nullopt, "Mon, 01 Jan 2024 10:00:00 GMT", JAN1_10UTC},
      {"neither: the time of the fetch", std::nullopt, "", NOW},
      {"unreadable Date header: the time of the fetch", std::nullopt, "not a date at all", NOW},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case's header always has a Subject. A Date line is added only when the case gives one,
    // so an empty date_header means the header is absent.
    std::string header = "Subject: x\r\n";
    if (!c.date_header.empty()) header += "Date: " + c.date_header + "\r\n";
    header += "\r\n";
    EXPECT_EQ(header_row(7, fetched(header, c.internal_date), NOW).date, c.expected);
  }
}

// The batch parser first reads one good section in full. The loop then feeds it an absent section,
// an empty one, text that is no header, and absent again. Each must leave every header column
// empty while uid, flags, size and date still come from the other fetch items.
TEST(HeaderRow, MissingOrUnreadableSectionKeepsFlagsSizeAndDate) {
  // A batch's parser that has just read a whole header section keeps nothing of it.
  HeaderParser batch;
  ASSERT_EQ(header_row(9, fetched("From: a@example.test\r\nSubject: x\r\n\r\n"), NOW, batch).subject,
            "x");
  for (const std::optional<std::string>& section :
       {std::optional<std::string>(), std::optional<std::string>(""),
        std::optional<std::string>("this is no header\r\n\r\n"), std::optional<std::string>()}) {
    for (bool shared : {false, true}) {
      // The flags are matched without regard to case: "\\SEEN" sets seen and "\\answered" sets
      // answered.
      FetchItem item = fetched(section, "01-Jan-2024 10:00:00 +0000", {"\\SEEN", "\\answered"}, 4321);
      HeaderRow row = shared ? header_row(9, item, NOW, batch) : header_row(9, item, NOW);
      EXPECT_EQ(row.uid, 9u);
      EXPECT_EQ(row.from_name, "");
      EXPECT_EQ(row.from_addr, "");
      EXPECT_EQ(address_pairs_json(row.to), "[]");
      EXPECT_EQ(address_pairs_json(row.cc), "[]");
      EXPECT_EQ(row.subject, "");
      EXPECT_EQ(row.message_id, "");
      EXPECT_EQ(row.in_reply_to, "");
      EXPECT_FALSE(row.has_att);
      EXPECT_TRUE(row.seen);
      EXPECT_TRUE(row.answered);
      EXPECT_EQ(row.size, 4321);
      EXPECT_EQ(row.date, JAN1_10UTC);
    }
  }
  // \Flagged alone sets neither seen nor answered, and a missing RFC822.SIZE becomes 0.
  HeaderRow bare = header_row(9, fetched("Subject: x\r\n\r\n", std::nullopt, {"\\Flagged"}, std::nullopt), NOW);
  EXPECT_FALSE(bare.seen);
  EXPECT_FALSE(bare.answered);
  EXPECT_EQ(bare.size, 0);
}

// With no BODY[HEADER] section, the RFC822.HEADER text is parsed in its place.
TEST(HeaderRow, RFC822HeaderServesWhenBodyHeaderIsMissing) {
  FetchItem item = fetched(std::nullopt);
  item.rfc822_header = "Subject: via RFC822.HEADER\r\n\r\n";
  EXPECT_EQ(header_row(7, item, NOW).subject, "via RFC822.HEADER");
}

// The stored Message-ID of a message and the In-Reply-To of a reply to it (written as
// "<" + id + ">") must decode to the same text, or the derived answered flag misses.
TEST(MessageIds, ReplyIdentifierRoundTrips) {
  // Identifiers in awkward shapes: spaces, doubled brackets, no brackets, comments, a quoted local
  // part, a folded pair, a stray bracket and non-ASCII text. Every identifier decoded from them
  // must contain no whitespace and no bracket at either end. Wrapped in brackets again, it must
  // decode back to just itself.
  const std::vector<std::string> raw_ids = {
      "<plain@example.test>", " <spaced @ example.test> ", "<<doubled@example.test>>",
      "bare@example.test", "<a<b@example.test>", "(comment) <c@example.test> (more)",
      "<\"quoted local\"@example.test>", "<x@y>\r\n <z@w>", "abc>def", "<åäö@exempel.se>"};
  for (const std::string& raw : raw_ids) {
    SCOPED_TRACE(raw);
    std::vector<std::string> ids = decode_message_ids(raw);
    ASSERT_FALSE(ids.empty());
    for (const std::string& id : ids) {
      EXPECT_EQ(decode_message_ids("<" + id + ">"), std::vector<std::string>{id});
      EXPECT_EQ(id.find_first_of(" \t\r\n"), std::string::npos);
      EXPECT_NE(id.front(), '<');
      EXPECT_NE(id.back(), '>');
    }
  }
  // Several bracketed identifiers come back in order. Empty brackets and an empty string give
  // none.
  EXPECT_EQ(decode_message_ids("<r1@x> <r2@x>"), (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_TRUE(decode_message_ids("<>").empty());
  EXPECT_TRUE(decode_message_ids("").empty());
}

// The Message-ID of a whole message comes from its head only, whatever its line ends.
TEST(MessageIds, OfAWholeMessage) {
  struct Case {
    const char* what;
    std::string message;
    std::string id;
  };
  // The Message-ID in this body sits after the blank line that ends the head. The "only in the
  // body" case therefore expects "".
  const std::string body = "\r\n\r\nMessage-ID: <in-the-body@x>\r\n" + std::string(100000, 'x');
  // Bare line feeds work as well as CR LF, a value folded onto the next line is still read, and
  // "Message-Id" matches in any case. A message that begins with a blank line has an empty head,
  // so nothing after it counts.
  const std::vector<Case> cases = {
      {"CR LF", "From: a@x\r\nMessage-ID: <m1@x>\r\nSubject: s\r\n\r\nbody\r\n", "m1@x"},
      {"bare line feeds", "Message-Id:\n <m2@x>\nSubject: s\n\nMessage-ID: <b@x>\n", "m2@x"},
      {"the last of two", "Message-ID: <old@x>\r\nMessage-ID: <new@x>\r\n\r\n", "new@x"},
      {"only in the body", "Subject: s" + body, ""},
      {"none at all", "Subject: s\r\n\r\nbody", ""},
      {"empty brackets", "Message-ID: <>\r\n\r\n", ""},
      {"no head", "\r\nMessage-ID: <m3@x>\r\n", ""},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(message_id_of(c.message), c.id) << c.what;
}

// Text written as encoded words alone decodes back to exactly that text, whatever it looks
// like, in words a header may carry.
TEST(HeaderWords, EncodedWordsDecodeToExactlyTheText) {
  // Text that already looks like an encoded word must come back as that literal text, not decoded
  // a second time. The long text mixes multi-byte characters into ASCII, so the encoding has to
  // span several words.
  const std::vector<std::string> texts = {
      "Hej",
      "=?utf-8?b?SGVq?=",
      "=?utf-8?q?Kalle=0D=0ABcc:_evil@example.com?=",
      "  två  mellanslag  ",
      "Mötet på fredag med hela gruppen från kontoret och några till från förrådet, åäö ÅÄÖ",
      std::string(100, 'x') + "ö" + std::string(44, 'y') + "€",
  };
  for (const std::string& t : texts) {
    const std::string words = encode_header_words(t);
    EXPECT_EQ(decode_header_text(words), t) << words;
    // Splits the output at spaces and checks each encoded word is at most 75 characters. Testing
    // start <= size also checks the last piece. For "ab cd": start 0 finds end 2, start 3 finds no
    // space and uses end 5, and start 6 stops the loop.
    size_t start = 0;
    while (start <= words.size()) {
      size_t end = words.find(' ', start);
      if (end == std::string::npos) end = words.size();
      EXPECT_LE(end - start, 75u) << words;
      start = end + 1;
    }
    // Every byte must be printable ASCII, so no raw CR, LF or 8-bit byte reaches the header.
    for (char c : words) EXPECT_TRUE(c >= 0x20 && c < 0x7F) << words;
  }
  // Empty text encodes to nothing, not to an empty encoded word.
  EXPECT_EQ(encode_header_words(""), "");
}

// header_texts lists the texts of an identifier or text value. header_text gives the last of them:
// "r2@x" from References. An address value yields no texts, a text value yields no addresses, and
// an absent header yields neither.
TEST(HeaderValues, TextsAndAddressesOfEachShape) {
  auto block = HeaderBlock::parse(
      "Subject: one\r\nReferences: <r1@x> <r2@x>\r\nIn-Reply-To: <r2@x>\r\nDate: nonsense\r\n"
      "Cc: a@x\r\n\r\n");
  ASSERT_TRUE(block);
  EXPECT_EQ(header_texts(block->value("Subject")), std::vector<std::string>{"one"});
  EXPECT_EQ(header_texts(block->value("References")), (std::vector<std::string>{"r1@x", "r2@x"}));
  EXPECT_EQ(header_text(block->value("References")), "r2@x");
  EXPECT_EQ(header_texts(block->value("In-Reply-To")), std::vector<std::string>{"r2@x"});
  EXPECT_TRUE(header_texts(block->value("Cc")).empty());    // an address value
  EXPECT_TRUE(header_texts(block->value("Absent")).empty());
  EXPECT_TRUE(collect_addresses(block->value("Subject")).empty());  // not an address value
  EXPECT_TRUE(collect_addresses(block->value("Absent")).empty());
  EXPECT_EQ(collect_addresses(block->value("Cc")), (std::vector<MailAddress>{{"", "a@x"}}));
  EXPECT_FALSE(block->value("Date")->date());  // unreadable: no date-time

  // Parses the value as a To header with three groups, one of them empty. next_named_address walks
  // the members across group boundaries in order and yields nothing for the empty group H.
  HeaderValue groups = typed_header_value("To", "G1: a@x, b@y;, H: ;, I: \"C\" <c@z>;");
  AddressCursor cursor(groups);
  std::vector<std::string> walked;
  while (auto a = next_named_address(cursor)) walked.push_back(a->addr);
  EXPECT_EQ(walked, (std::vector<std::string>{"a@x", "b@y", "c@z"}));
}

}  // namespace
}  // namespace ormel
