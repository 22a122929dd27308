// Built messages read back by two independent readers (Python's email package and GMime):
// structure, headers and their order, encoded names and subjects, attachment bytes.
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>
#include <vector>

#include "compose/outgoing.h"
#include "message_readers.h"
#include "support/temp_dir.h"

namespace ormel {
namespace {

using test::gmime_read;
using test::python_data;
using test::python_read;

// Every build takes its sender from this account, with the same address used for id and email. The
// default name has non-ASCII letters, so the From header must be encoded. Tests also pass a name
// with a line break, one of only spaces, and one of 400 letters.
Account account(std::string name = "Åsa Öberg") {
  Account a;
  a.id = a.email = "asa@example.se";
  a.name = std::move(name);
  return a;
}

// The headers of the top level, in order, as [name, decoded value].
std::vector<std::pair<std::string, std::string>> headers(const Json& msg) {
  // Each entry of the reader's "headers" array is a two-element array. Duplicates and their order
  // are kept, so the order checks see exactly what the message carries.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& h : msg.at("headers")) out.emplace_back(h[0].get<std::string>(), h[1].get<std::string>());
  return out;
}

// Returns the first header with that name. "<absent>" is a marker that no header value in these
// tests equals, so one comparison can assert that a header is missing.
std::string header(const Json& msg, const std::string& name) {
  for (const auto& [n, v] : headers(msg))
    if (n == name) return v;
  return "<absent>";
}

// Our own header names in the order they stand, builder-made MIME headers left out.
std::vector<std::string> our_header_names(const Json& msg) {
  std::vector<std::string> out;
  for (const auto& [n, v] : headers(msg))
    if (n != "MIME-Version" && n.rfind("Content-", 0) != 0) out.push_back(n);
  return out;
}

void expect_clean_lines(const Json& msg) {
  // 998 is the RFC 5322 limit on a line's length, not counting CRLF. A longer header or body line
  // fails here even if both readers still parse it.
  EXPECT_LE(msg.at("max_line").get<int>(), 998);
  EXPECT_EQ(msg.at("bare_line_ends").get<int>(), 0);
  EXPECT_FALSE(msg.at("eight_bit").get<bool>());
  EXPECT_TRUE(msg.at("defects").empty()) << msg.at("defects").dump();
}

// A CR is dropped only when an LF follows it, so "a\r\nb\rc" becomes "a\nb\rc". Parts read back
// with CRLF line ends can then be compared with the LF text that went in.
std::string lf(std::string s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) out += s[i];
  return out;
}

// The three attachments test different things. One has a non-ASCII file name and an upper-case
// extension. One is empty. The last is raw bytes with high bytes, a lone LF, a CRLF and no final
// line end, and it must come back byte for byte.
struct Fixture {
  test::TempDir dir;
  std::string pdf, empty, latin1;
  const std::string latin1_bytes = "r\xE4ksm\xF6rg\xE5s\nrad tv\xE5\r\nsista rad utan radslut";
  Fixture() {
    pdf = (dir / "rapport å.PDF").string();
    empty = (dir / "tom.txt").string();
    latin1 = (dir / "latin1.txt").string();
    test::write_file(pdf, "%");
    test::write_file(empty, "");
    test::write_file(latin1, latin1_bytes);
  }
};

TEST(BuildMessage, BodyStructuresReadBackByBothReaders) {
  Fixture fx;
  const std::string text = "Hej på dig!\nRad två – med tankstreck.\n";
  const std::string html = "<p>Hej <b>på</b> dig</p>";
  struct Row {
    bool with_html;
    bool with_files;
    std::string shape;
  };
  // Each row pairs the two options with the shape GMime must report. Attachments follow the body
  // part in the order given, so the two trailing text/plain leaves are tom.txt and latin1.txt.
  const std::vector<Row> rows = {
      {false, false, "text/plain"},
      {true, false, "multipart/alternative[text/plain,text/html]"},
      {false, true, "multipart/mixed[text/plain,application/pdf,text/plain,text/plain]"},
      {true, true,
       "multipart/mixed[multipart/alternative[text/plain,text/html],application/pdf,text/plain,"
       "text/plain]"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shape);
    Compose c;
    c.account = "asa@example.se";
    // The first display name is quoted and holds a comma, so splitting on every comma would give
    // three recipients; exactly two are expected.
    c.to = "\"Svensson, Anna\" <anna@example.se>, Bo Ek <bo@example.se>";
    c.cc = "Ärla <arla@example.se>";
    // The spaces at both ends are trimmed, as the check on Subject shows. The en dash and the
    // emoji outside the BMP force encoded words.
    c.subject = "  Hälsningar från Åsa – 😀  ";
    c.body = text;
    // The padded HTML is compared with wrap_html_body of the unpadded html, so the builder trims
    // the white space before it wraps.
    if (row.with_html) c.body_html = "\n " + html + " \n";
    if (row.with_files) c.attachments = {fx.pdf, fx.empty, fx.latin1};

    auto built = build_mime_message(account(), c, {}, std::nullopt, false);
    ASSERT_TRUE(built) << built.error().message;
    // The envelope holds bare addresses with no display names: To entries first, then Cc, each in
    // the order typed.
    EXPECT_EQ(built->env_from, "asa@example.se");
    EXPECT_EQ(built->env_to, (std::vector<std::string>{"anna@example.se", "bo@example.se",
                                                       "arla@example.se"}));

    // read_all is called again for GMime, so the built message can be read more than once.
    const Json msg = python_read(built->raw.read_all());
    expect_clean_lines(msg);
    EXPECT_EQ(our_header_names(msg),
              (std::vector<std::string>{"From", "Subject", "Date", "Message-ID", "User-Agent",
                                        "To", "Cc"}));
    EXPECT_EQ(header(msg, "Subject"), "Hälsningar från Åsa – 😀");
    EXPECT_EQ(header(msg, "User-Agent"), "Ormel");
    EXPECT_EQ(header(msg, "MIME-Version"), "1.0");
    // A Message-ID is 36 letters or digits, an @, and then letters, digits, underscores or
    // hyphens, all inside angle brackets.
    EXPECT_TRUE(std::regex_match(header(msg, "Message-ID"),
                                 std::regex("<[A-Za-z0-9]{36}@[A-Za-z0-9_-]+>")))
        << header(msg, "Message-ID");
    const Json& a = msg.at("addresses");
    EXPECT_EQ(a.at("From"), Json::parse(R"([["Åsa Öberg","asa@example.se"]])"));
    EXPECT_EQ(a.at("To"),
              Json::parse(R"([["Svensson, Anna","anna@example.se"],["Bo Ek","bo@example.se"]])"));
    EXPECT_EQ(a.at("Cc"), Json::parse(R"([["Ärla","arla@example.se"]])"));

    // The leaves in document order, as Python sees them.
    std::vector<const Json*> leaves;
    // A depth-first walk that visits parts in order keeps document order, and only nodes without
    // "parts" are collected. std::function is needed because the lambda calls itself.
    std::function<void(const Json&)> collect = [&](const Json& p) {
      if (p.contains("parts")) {
        for (const auto& s : p.at("parts")) collect(s);
      } else {
        leaves.push_back(&p);
      }
    };
    collect(msg);
    // i walks the leaves in their expected order. The final check that i equals the leaf count
    // catches any extra part.
    size_t i = 0;
    EXPECT_EQ(leaves.at(i)->at("type"), "text/plain");
    EXPECT_EQ(leaves.at(i)->at("charset"), "utf-8");
    EXPECT_EQ(lf(leaves.at(i)->at("text").get<std::string>()), text);
    ++i;
    if (row.with_html) {
      EXPECT_EQ(leaves.at(i)->at("type"), "text/html");
      EXPECT_EQ(leaves.at(i)->at("charset"), "utf-8");
      EXPECT_EQ(lf(leaves.at(i)->at("text").get<std::string>()), wrap_html_body(html));
      ++i;
    }
    if (row.with_files) {
      // The types come from the extensions: ".PDF" still gives application/pdf. The empty file
      // must still be its own part, with empty data.
      const std::vector<std::tuple<std::string, std::string, std::string>> files = {
          {"rapport å.PDF", "application/pdf", "%"},
          {"tom.txt", "text/plain", ""},
          {"latin1.txt", "text/plain", fx.latin1_bytes}};
      for (const auto& [name, type, bytes] : files) {
        const Json& leaf = *leaves.at(i++);
        EXPECT_EQ(leaf.at("filename"), name);
        EXPECT_EQ(leaf.at("type"), type);
        EXPECT_EQ(leaf.at("disposition"), "attachment");
        EXPECT_EQ(python_data(leaf), bytes) << name;
      }
    }
    EXPECT_EQ(i, leaves.size());

    // GMime agrees on the shape, the names and the bytes.
    const auto tree = gmime_read(built->raw.read_all());
    EXPECT_EQ(tree.shape, row.shape);
    if (row.with_files) {
      const auto& l = tree.leaves;
      // The files are the last three leaves in both layouts, so counting from the end works
      // whether or not an HTML part comes first. The ASSERT_GE keeps the subtractions from
      // wrapping.
      ASSERT_GE(l.size(), 3u);
      EXPECT_EQ(l[l.size() - 3].file_name, "rapport å.PDF");
      EXPECT_EQ(l[l.size() - 3].data, "%");
      EXPECT_EQ(l[l.size() - 2].data, "");
      EXPECT_EQ(l[l.size() - 1].data, fx.latin1_bytes);
    }
  }
}

TEST(BuildMessage, HeaderInjectionIsImpossible) {
  Compose c;
  c.account = "asa@example.se";
  c.subject = "Hej\r\nBcc: x@example.se";
  c.to = "a@example.se";
  c.cc = "\"Eva\r\nBcc: x@example.se\" <eva@example.se>";
  // The same input is built as a draft and then for sending. The two paths treat a line break in a
  // Cc display name differently.
  for (bool draft : {true, false}) {
    auto built = build_mime_message(account("Åsa\r\nBcc: x@example.se"), c, {}, std::nullopt, draft);
    if (!draft) {
      // Sending refuses the Cc entry that holds a line break.
      ASSERT_FALSE(built);
      EXPECT_EQ(built.error().kind, ErrorKind::Input);
      continue;
    }
    ASSERT_TRUE(built) << built.error().message;
    // No line of the raw message may start with Bcc, whatever a reader makes of it.
    EXPECT_EQ(built->raw.read_all().find("\nBcc"), std::string::npos);
    const Json msg = python_read(built->raw.read_all());
    expect_clean_lines(msg);
    EXPECT_EQ(header(msg, "Bcc"), "<absent>");
    EXPECT_TRUE(msg.at("addresses").at("Bcc").empty());
    EXPECT_EQ(msg.at("addresses").at("To"), Json::parse(R"([["","a@example.se"]])"));
    // A draft drops the Cc entry that holds a line break instead of refusing it.
    EXPECT_TRUE(msg.at("addresses").at("Cc").empty());
    // CR and LF each become one space, so "Hej\r\nBcc" reads back as "Hej  Bcc", with two spaces.
    EXPECT_EQ(header(msg, "Subject"), "Hej  Bcc: x@example.se");
    // The account name with a line break never adds a second From address.
    EXPECT_EQ(msg.at("addresses").at("From").size(), 1u);
    EXPECT_EQ(msg.at("addresses").at("From")[0][1], "asa@example.se");
  }
}

TEST(BuildMessage, RecipientsSubjectAndSenderRules) {
  Compose c;
  c.account = "asa@example.se";
  c.cc = "bo@example.se";
  c.subject = "   ";
  // A name of only spaces and a subject of only spaces are both allowed, and Cc alone is enough to
  // send.
  auto cc_only = build_mime_message(account("   "), c, {}, std::nullopt, false);
  ASSERT_TRUE(cc_only) << cc_only.error().message;
  EXPECT_EQ(cc_only->env_to, std::vector<std::string>{"bo@example.se"});
  Json msg = python_read(cc_only->raw.read_all());
  EXPECT_EQ(our_header_names(msg),
            (std::vector<std::string>{"From", "Subject", "Date", "Message-ID", "User-Agent", "Cc"}));
  EXPECT_EQ(header(msg, "Subject"), "");
  // A blank account name gives an empty display name, not quotes around spaces.
  EXPECT_EQ(msg.at("addresses").at("From"), Json::parse(R"([["","asa@example.se"]])"));

  // A draft: no recipients needed, a malformed one dropped; sending names it.
  Compose d;
  d.account = "asa@example.se";
  d.body_html = " \n\t";  // only white space: a plain message
  // A draft needs no recipient, so the envelope list may be empty.
  auto empty_draft = build_mime_message(account(), d, {}, std::nullopt, true);
  ASSERT_TRUE(empty_draft) << empty_draft.error().message;
  EXPECT_TRUE(empty_draft->env_to.empty());
  msg = python_read(empty_draft->raw.read_all());
  EXPECT_EQ(msg.at("type"), "text/plain");
  EXPECT_EQ(header(msg, "To"), "<absent>");
  EXPECT_EQ(header(msg, "Cc"), "<absent>");

  d.to = "a@example.se, inte en adress";
  // The draft keeps the valid address and silently drops the malformed one. Sending refuses with
  // an Input error that quotes the text as typed.
  auto draft = build_mime_message(account(), d, {}, std::nullopt, true);
  ASSERT_TRUE(draft);
  EXPECT_EQ(draft->env_to, std::vector<std::string>{"a@example.se"});
  auto send = build_mime_message(account(), d, {}, std::nullopt, false);
  ASSERT_FALSE(send);
  EXPECT_EQ(send.error(), CommandError::input("Adressen \"inte en adress\" ser inte ut som en riktig "
                                              "e-postadress. Kontrollera stavningen."));

  Account bad = account();
  bad.email = "inte-en-adress";
  auto b = build_mime_message(bad, d, {}, std::nullopt, false);
  ASSERT_FALSE(b);
  // A bad account address is reported as the "other" kind, not Input, since the person composing
  // did not type it.
  EXPECT_EQ(b.error(), CommandError::other("Kontots e-postadress är ogiltig."));
}

TEST(BuildMessage, ThreadingHeaders) {
  Compose c;
  c.account = "asa@example.se";
  c.to = "a@example.se";
  auto with = build_mime_message(account(), c, {},
                                 ReplyIdentifiers{"m1@example.se", "<r1@x.se> <r2@x.se> <m1@example.se>"},
                                 false);
  ASSERT_TRUE(with);
  Json msg = python_read(with->raw.read_all());
  EXPECT_EQ(our_header_names(msg),
            (std::vector<std::string>{"From", "Subject", "Date", "Message-ID", "User-Agent", "To",
                                      "In-Reply-To", "References"}));
  EXPECT_EQ(header(msg, "In-Reply-To"), "<m1@example.se>");
  EXPECT_EQ(header(msg, "References"), "<r1@x.se> <r2@x.se> <m1@example.se>");

  // With an empty parent id, neither threading header is written, even though references are
  // given.
  auto without = build_mime_message(account(), c, {}, ReplyIdentifiers{"", "<r1@x.se>"}, false);
  ASSERT_TRUE(without);
  msg = python_read(without->raw.read_all());
  EXPECT_EQ(header(msg, "In-Reply-To"), "<absent>");
  EXPECT_EQ(header(msg, "References"), "<absent>");
}

TEST(BuildMessage, LongLinesAreFoldedOrEncoded) {
  Compose c;
  c.account = "asa@example.se";
  c.to = "a@example.se";
  // 1500 letters, a space, then 300 non-ASCII letters: the header must be folded and encoded and
  // still decode to exactly this text, single space included. The 400-letter name does the same
  // for From.
  c.subject = std::string(1500, 'x') + " ";
  for (int i = 0; i < 300; ++i) c.subject += "å";
  c.body = std::string(3000, 'y') + "\n";
  auto built = build_mime_message(account(std::string(400, 'N')), c, {}, std::nullopt, false);
  ASSERT_TRUE(built);
  const Json msg = python_read(built->raw.read_all());
  expect_clean_lines(msg);
  EXPECT_EQ(header(msg, "Subject"), c.subject);
  // The 3000-letter body line comes back whole while no line exceeds 998. It therefore travels in
  // a transfer encoding that the reader undoes.
  EXPECT_EQ(lf(msg.at("text").get<std::string>()), c.body);
}

TEST(BuildMessage, MessageIdsDiffer) {
  std::set<std::string> ids;
  // 50 ids must all differ and each must match the same form as in the built messages.
  for (int i = 0; i < 50; ++i) ids.insert(make_message_id());
  EXPECT_EQ(ids.size(), 50u);
  for (const auto& id : ids) EXPECT_TRUE(std::regex_match(id, std::regex("<[A-Za-z0-9]{36}@[A-Za-z0-9_-]+>")));
}

TEST(BuildMessage, ContentTypesByExtension) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"bild.JPG", "image/jpeg"}, {"a.jpeg", "image/jpeg"}, {"a.png", "image/png"},
      {"a.gif", "image/gif"}, {"a.bmp", "image/bmp"}, {"a.webp", "image/webp"},
      {"a.heic", "image/heic"}, {"rapport.PDF", "application/pdf"}, {"pdf", "application/pdf"},
      {"a.txt", "text/plain"}, {"a.doc", "application/msword"},
      {"a.docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"a.xls", "application/vnd.ms-excel"},
      {"a.xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"a.ppt", "application/vnd.ms-powerpoint"},
      {"a.pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
      {"a.mp4", "video/mp4"}, {"a.mov", "video/quicktime"}, {"a.mp3", "audio/mpeg"},
      {"a.zip", "application/zip"}, {"a.tar.gz", "application/octet-stream"},
      {"a.", "application/octet-stream"}, {"", "application/octet-stream"},
      {"a.pdf.", "application/octet-stream"}, {"ÅÄÖ.PNG", "image/png"}};
  // The match on the extension ignores case and looks only at the last extension, so "a.tar.gz"
  // falls back to octet-stream. A bare "pdf" counts as its own extension, while a trailing dot
  // gives no type.
  for (const auto& [name, type] : cases) EXPECT_EQ(attachment_content_type(name), type) << name;

  EXPECT_EQ(path_file_name("/home/a/b.pdf"), "b.pdf");
  // A trailing slash is ignored and "." resolves to the directory's name. "/" and ".." have no
  // name. An invalid UTF-8 byte becomes U+FFFD, which is encoded as EF BF BD.
  EXPECT_EQ(path_file_name("/home/a/dir/"), "dir");
  EXPECT_EQ(path_file_name("/home/a/."), "a");
  EXPECT_EQ(path_file_name("/"), std::nullopt);
  EXPECT_EQ(path_file_name("a/.."), std::nullopt);
  EXPECT_EQ(path_file_name("/tmp/x\xFFy"), "x\xEF\xBF\xBDy");
}

TEST(BuildMessage, HtmlWrapper) {
  // The body HTML is inserted unchanged inside a fixed wrapper; the test is byte-exact, so any
  // change to the style string breaks it.
  EXPECT_EQ(wrap_html_body("<p>x</p>"),
            "<!doctype html><html><head><meta charset=\"utf-8\"></head><body><div "
            "class=\"ormel-body\" style=\"font-family:'Segoe UI',-apple-system,Helvetica,Arial,"
            "sans-serif;font-size:16px;line-height:1.5;color:#222222\"><p>x</p></div></body></html>");
}

}  // namespace
}  // namespace ormel
