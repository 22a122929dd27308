// Messages as the reading view shows them: a table of small real-world messages, each with the
// whole MessageView JSON it must give, byte for byte.
#include <gtest/gtest.h>

#include <fstream>
#include <random>
#include <sstream>
#include <string>

#include <glib.h>

#include "mime/display.h"
#include "read/open_message.h"

namespace ormel {
namespace {

// Reads a fixture from the source tree in binary mode, so CRLF line ends and 8-bit bytes reach the
// parser unchanged. A missing file gives an empty string, which the parser refuses, so that case
// fails on an "error: " value.
std::string message_file(const std::string& name) {
  std::ifstream in(std::string(ORMEL_SOURCE_DIR) + "/tests/read/messages/" + name,
                   std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Builds the view the way the reading view does, with a fixed account, folder and uid 7. There is
// no stored date (nullopt) and answered is false, so the JSON's date comes from the Date header. A
// parse failure is returned as text rather than asserted, so a broken fixture shows its own
// message in the mismatch.
std::string view_json(const std::string& raw) {
  auto parsed = parse_message_for_display(raw);
  if (!parsed) return "error: " + parsed.error().message;
  return dump_compact(
      message_view_json(make_message_view("anna@example.se", "inbox", 7, std::move(*parsed),
                                          std::nullopt, false)));
}

// One fixture file name paired with the exact compact JSON its view must dump.
struct Case {
  const char* file;
  const char* json;
};

// The expected strings pin several behaviours. A text-only mail gives "html": null. HTML is passed
// on as received, script and style included, while its text form collapses whitespace and resolves
// entities. "cid:" references are replaced by data URIs, except "cid:img1x", which is left as
// written. Unnamed parts are called "bilaga-N" with N = index + 1, so in related.eml the listed
// parts keep indexes 2 and 3 of the full part list. "bild.png.exe" is marked dangerous although it
// is declared image/png.
const Case CASES[] = {
    {"plain.eml",
     R"json({"account":"anna@example.se","folder":"inbox","uid":7,"subject":"Hej på dig","from_name":"Anna Svensson","from_addr":"anna@example.se","reply_to":[],"to":[{"name":"Bo","addr":"bo@example.se"},{"name":"","addr":"cecilia@example.se"}],"cc":[],"date":1704099600,"html":null,"text":"Hej!\nVi ses på fredag.\n","attachments":[],"answered":false})json"},
    {"html_only.eml",
     R"json({"account":"anna@example.se","folder":"inbox","uid":7,"subject":"Veckans erbjudanden","from_name":"Nyhetsbrev","from_addr":"info@butik.example","reply_to":[],"to":[{"name":"","addr":"anna@example.se"}],"cc":[],"date":1704184200,"html":"<html><head><title>Erbjudanden</title><style>p { color: red; }</style></head>\n<body><script>alert(1)</script><h1>Räksmörg&aring;s</h1>\n<p>Pris:   49&nbsp;kr<br>Fri frakt</p><div>Hej  då!</div></body></html>\n","text":"Räksmörgås\nPris: 49 kr\nFri frakt\nHej då!","attachments":[],"answered":false})json"},
    {"alternative.eml",
     R"json({"account":"anna@example.se","folder":"inbox","uid":7,"subject":"Middag","from_name":"Bo","from_addr":"bo@example.se","reply_to":[{"name":"","addr":"svar@example.se"}],"to":[{"name":"Anna","addr":"anna@example.se"}],"cc":[{"name":"Svensson, Anna","addr":"anna.s@example.se"}],"date":1704301200,"html":"<p>Kommer <b>du</b>?</p>","text":"Kommer du?","attachments":[],"answered":false})json"},
    {"related.eml",
     R"json({"account":"anna@example.se","folder":"inbox","uid":7,"subject":"Bilder","from_name":"Cecilia","from_addr":"cecilia@example.se","reply_to":[],"to":[{"name":"","addr":"anna@example.se"}],"cc":[],"date":1704369600,"html":"<p><img src=\"data:image/png;base64,iVBORw0KGgpmYWtlLXBuZy0x\"> <img src='data:image/gif;base64,R0lGODlhLWZha2UtMTA='> <img src=data:image/png;base64,iVBORw0KGgpmYWtlLXBuZy0x>\n<a href=\"data:image/gif;base64,R0lGODlhLWZha2UtMTA=\">x</a> cid:img1x</p>","text":"x cid:img1x","attachments":[{"index":2,"name":"semester.png","mime":"image/png","size":18,"image":"data:image/png;base64,iVBORw0KGgpmYWtlLXBuZy0y","dangerous":false},{"index":3,"name":"bilaga-4.pdf","mime":"application/pdf","size":13,"image":null,"dangerous":false}],"answered":false})json"},
    {"names.eml",
     R"json({"account":"anna@example.se","folder":"inbox","uid":7,"subject":"Filer","from_name":"Bo","from_addr":"bo@example.se","reply_to":[],"to":[{"name":"","addr":"anna@example.se"}],"cc":[],"date":1704448800,"html":null,"text":"Här är filerna.","attachments":[{"index":0,"name":"räkning.pdf","mime":"application/pdf","size":5,"image":null,"dangerous":false},{"index":1,"name":"möte.txt","mime":"text/plain","size":13,"image":null,"dangerous":false},{"index":2,"name":"årsrapport.csv","mime":"text/csv","size":3,"image":null,"dangerous":false},{"index":3,"name":"läs.doc","mime":"application/msword","size":4,"image":null,"dangerous":false},{"index":4,"name":"bilaga-5.bin","mime":"application/octet-stream","size":9,"image":null,"dangerous":false},{"index":5,"name":"bifogat-mejl-6.eml","mime":"message/rfc822","size":160,"image":null,"dangerous":false},{"index":6,"name":"bild.png.exe","mime":"image/png","size":4,"image":null,"dangerous":true}],"answered":false})json"},
};

TEST(MessageView, RealWorldMessagesGiveTheirViewByteForByte) {
  for (const Case& c : CASES) {
    // The file name is streamed into the failure so a mismatch names its case.
    EXPECT_EQ(view_json(message_file(c.file)), c.json) << c.file;
  }
}

// The fixed seed 12 makes the random bytes the same on every run.
TEST(MessageView, WhatIsNotAMessageCannotBeRead) {
  std::string random(4096, '\0');
  std::mt19937 gen(12);
  for (char& ch : random) ch = static_cast<char>(gen());
  random[0] = '\x9f';  // no header can start here
  const std::string cases[] = {
      "",
      random,
      // Cut off inside its header section.
      "From: Anna <anna@example.se>\r\nSubject: Hej\r\nContent-Ty",
  };
  // Both entry points must refuse all three inputs with the same message. So a mail that cannot be
  // shown also cannot hand out attachment 0.
  for (const std::string& raw : cases) {
    auto parsed = parse_message_for_display(raw);
    ASSERT_FALSE(parsed.ok());
    EXPECT_EQ(parsed.error(), CommandError::other("Mejlet kunde inte läsas."));
    auto attachment = get_attachment(raw, 0);
    ASSERT_FALSE(attachment.ok());
    EXPECT_EQ(attachment.error(), CommandError::other("Mejlet kunde inte läsas."));
  }
}

// plain.eml's header date is 1704099600, per the table. The stored date 5 and answered true passed
// in here must replace it and the header-derived answered state.
TEST(MessageView, StoredDateAndAnsweredWinOverTheHeaders) {
  auto parsed = parse_message_for_display(message_file("plain.eml"));
  ASSERT_TRUE(parsed.ok());
  MessageView v = make_message_view("a", "inbox", 1, std::move(*parsed), 5, true);
  EXPECT_EQ(v.date, 5);
  EXPECT_TRUE(v.answered);
  // Without a Date header and without a row, the date is 0.
  auto dateless = parse_message_for_display(std::string("Subject: x\r\n\r\nbody\r\n"));
  ASSERT_TRUE(dateless.ok());
  EXPECT_FALSE(dateless->date.has_value());
  // With neither a header date nor a stored date, the view falls back to 0 instead of failing.
  EXPECT_EQ(make_message_view("a", "inbox", 1, std::move(*dateless), std::nullopt, false).date, 0);
}

// The Message-ID comes back without angle brackets. References is one space-separated string whose
// last entry is the message's own id. A mail with neither header gives empty strings, not an
// error.
TEST(MessageView, ThreadingValuesForAReply) {
  auto m = parse_message_for_display(message_file("alternative.eml"));
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(m->message_id, "m3@example.se");
  EXPECT_EQ(m->references, "<r1@example.se> <r2@example.se> <m3@example.se>");
  auto none = parse_message_for_display(std::string("Subject: x\r\n\r\nbody\r\n"));
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->message_id, "");
  EXPECT_EQ(none->references, "");
}

// A message nested deeper than the walk goes never opens as an empty mail: the text found down
// there, as text, or the word that it cannot be read.
TEST(MessageView, DeepStructureShowsItsTextOrSaysItCannotBeRead) {
  // For depth 2 the builder emits the top Content-Type with boundary n0, then "--n0", then a part
  // whose header is a multipart with boundary n1, then "--n1", then the leaf. So every level after
  // the first is the first part of the level above it.
  auto nested = [](int depth, const std::string& leaf) {
    std::string raw = "From: a@example.se\r\nSubject: Djup\r\n";
    for (int i = 0; i < depth; ++i) {
      raw += "Content-Type: multipart/mixed; boundary=\"n" + std::to_string(i) + "\"\r\n\r\n--n" +
             std::to_string(i) + "\r\n";
    }
    raw += leaf + "\r\n";
    // Counts i from depth-1 down to 0, closing the innermost boundary first, as MIME nesting
    // requires.
    for (int i = depth; i-- > 0;) raw += "--n" + std::to_string(i) + "--\r\n";
    return raw;
  };
  const std::string plain = "Content-Type: text/plain\r\n\r\nDjupt ner.";
  const std::string html = "Content-Type: text/html\r\n\r\n<p>Djupt <b>ner</b>.</p>";
  const std::string image = "Content-Type: image/gif\r\n\r\nGIF89a";
  // leaf is a reference to the three strings above, which outlive the array.
  struct {
    int depth;
    const std::string& leaf;
    bool html;
    const char* text;
    size_t attachments;
  } cases[] = {
      {60, plain, false, "Djupt ner.", 0},
      {60, html, true, "Djupt ner.", 0},
      {60, image, false, "", 1},
      {200, plain, false, "Djupt ner.", 0},
      {200, html, false, "Djupt ner.", 0},
      {200, image, false, "Mejlet kunde inte läsas.", 0},
  };
  // At 60 levels everything is kept: the HTML body, or the image as an attachment. At 200 the HTML
  // survives only as text, and the image yields the unreadable-message text with no attachment. In
  // every case the subject is still read and the parse still succeeds.
  for (const auto& c : cases) {
    auto m = parse_message_for_display(nested(c.depth, c.leaf));
    ASSERT_TRUE(m.ok()) << c.depth;
    EXPECT_EQ(m->subject, "Djup");
    EXPECT_EQ(m->html.has_value(), c.html) << c.depth << c.leaf;
    EXPECT_EQ(m->text, c.text) << c.depth << c.leaf;
    EXPECT_EQ(m->attachments.size(), c.attachments) << c.depth << c.leaf;
  }
}

// In names.eml the view lists indexes 0 to 6. The text part keeps its sender's bytes, and the
// message/rfc822 part is handed out as its complete raw message.
TEST(Attachments, AFileKeepsItsBytesWhateverItsCharset) {
  const std::string raw = message_file("names.eml");
  // A Latin-1 text file is saved as the sender's file, not converted to UTF-8.
  auto text = get_attachment(raw, 1);
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->name, "möte.txt");
  EXPECT_EQ(text->mime, "text/plain");
  EXPECT_EQ(text->data, "R\xe4ksm\xf6rg\xe5s;12");
  // An attached message is its own raw message.
  auto inner = get_attachment(raw, 5);
  ASSERT_TRUE(inner.ok());
  EXPECT_EQ(inner->name, "bifogat-mejl-6.eml");
  EXPECT_EQ(inner->data,
            "From: Dora <dora@example.se>\r\nTo: Bo <bo@example.se>\r\nSubject: Det bifogade\r\n"
            "Date: Fri, 05 Jan 2024 09:00:00 +0000\r\nMessage-ID: <inner@example.se>\r\n\r\n"
            "Inre text.");
  // Index 7 is the first past the list. Its error ("Bilagan hittades inte.") differs from the one
  // for an unreadable message.
  auto past_end = get_attachment(raw, 7);
  ASSERT_FALSE(past_end.ok());
  EXPECT_EQ(past_end.error(), CommandError::other("Bilagan hittades inte."));
}

// Index 0 is an inline image that the view does not list, yet get_attachment still serves it. Its
// generated name uses index + 1.
TEST(Attachments, InlineImagesKeepTheirNumbers) {
  const std::string raw = message_file("related.eml");
  auto first = get_attachment(raw, 0);
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(first->mime, "image/png");
  EXPECT_EQ(first->name, "bilaga-1.png");
  EXPECT_EQ(first->data, "\x89PNG\r\n\x1a\nfake-png-1");

  auto message = MimeMessage::parse(raw);
  ASSERT_TRUE(message.has_value());
  // attachment_from_part walks every part, inline ones included. That is why the view's indexes 2
  // and 3 for related.eml point at the same parts as positions 2 and 3 here.
  std::vector<AttachmentContent> all = attachment_from_part(*message);
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[1].name, "bilaga-2.gif");
  EXPECT_EQ(all[2].name, "semester.png");
  EXPECT_EQ(all[3].name, "bilaga-4.pdf");
  EXPECT_EQ(all[3].data, "%PDF-1.4 fake");
}

// A known id is replaced only when it is followed by a quote, '>', ')', whitespace or the end of
// the text. "cid:a1" followed by '.', '@' or a letter stays. In "cid:b2cid:a1 cid:b2" the first b2
// runs into "cid", so only the a1 inside it and the final b2 change: count 2. A bare "cid:" is
// never touched.
TEST(Attachments, ACidReferenceIsReplacedOnlyWhereItEnds) {
  struct {
    const char* html;
    const char* want;
    size_t count;
  } cases[] = {
      {R"(<img src="cid:a1"><img src="cid:a10">)", R"(<img src="X"><img src="cid:a10">)", 1},
      {"<img src='cid:a1'>", "<img src='X'>", 1},
      {"<img src=cid:a1>", "<img src=X>", 1},
      {"url(cid:a1) cid:a1\tcid:a1", "url(X) X\tX", 3},
      {"cid:a1", "X", 1},
      {"cid:a1.png cid:a1@x cid:a1x", "cid:a1.png cid:a1@x cid:a1x", 0},
      {"cid:cid:a1 cid: cid:", "cid:X cid: cid:", 1},
      {"cid:b2cid:a1 cid:b2", "cid:b2X Y", 2},
  };
  for (const auto& c : cases) {
    // The parts are fresh in each case so "used" reflects only that case. The check below requires
    // "used" to be set exactly when X was written.
    InlinePart a1{"X"}, b2{"Y"};
    auto part_of = [&](std::string_view id) { return id == "a1" ? &a1 : id == "b2" ? &b2 : nullptr; };
    std::string html = c.html;
    EXPECT_EQ(replace_cid_references(html, part_of), c.count) << c.html;
    EXPECT_EQ(html, c.want);
    EXPECT_EQ(a1.used, std::string(c.want).find('X') != std::string::npos) << c.html;
  }
}

// One picture referenced over and over: its data URI is written until the inline data reaches
// its limit; the references past it stay as they were. A picture none of whose references fit
// is listed, so it can still be opened.
TEST(Attachments, InlineDataStopsAtItsLimit) {
  // With a limit of 13 and a 4-byte value, three writes use 12 bytes. A fourth would reach 16,
  // over the limit, so the last two references stay "cid:x".
  InlinePart x{"XXXX"};
  std::string html;
  for (int i = 0; i < 5; ++i) html += "<img src=\"cid:x\">";
  EXPECT_EQ(replace_cid_references(html, [&](std::string_view) { return &x; }, 13), 3u);
  EXPECT_EQ(html, R"(<img src="XXXX"><img src="XXXX"><img src="XXXX"><img src="cid:x"><img src="cid:x">)");

  // The helper builds one multipart/related part carrying base64 data and a Content-ID. The glib
  // buffer is freed after it has been copied into the string.
  auto picture = [](const std::string& id, const std::string& bytes) {
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    std::string part = "--b\r\nContent-Type: image/png\r\nContent-ID: <" + id +
                       ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" + b64 + "\r\n";
    g_free(b64);
    return part;
  };
  // Forty references to one 1 MiB picture fill the inline budget. Then come one reference to a
  // second picture of the same size and one to a small picture.
  const std::string big(1024 * 1024, 'b');
  std::string refs;
  for (int i = 0; i < 40; ++i) refs += "<img src=\"cid:stor\">";
  refs += "<img src=\"cid:stor2\"><img src=\"cid:liten\">";
  std::string raw =
      "From: a@example.se\r\nContent-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
      "Content-Type: text/html\r\n\r\n" + refs + "\r\n" + picture("stor", big) +
      picture("stor2", std::string(big.size(), 'c')) + picture("liten", "GIF89a") + "--b--\r\n";
  auto m = parse_message_for_display(raw);
  ASSERT_TRUE(m.ok());
  ASSERT_TRUE(m->html);
  const std::string uri = data_uri("image/png", big);
  size_t written = 0;
  for (size_t at = m->html->find(uri); at != std::string::npos; at = m->html->find(uri, at + 1)) ++written;
  // Integer division: the test expects exactly as many whole copies of the first picture's URI as
  // fit in INLINE_DATA_LIMIT.
  EXPECT_EQ(written, INLINE_DATA_LIMIT / uri.size());
  EXPECT_LE(m->html->size(), refs.size() + INLINE_DATA_LIMIT);
  // The second big picture no longer fits and is listed; the small one after it still fits.
  EXPECT_NE(m->html->find("<img src=\"cid:stor2\"><img src=\"data:image/png;base64,R0lGODlh\">"),
            std::string::npos);
  // Only the second big picture is listed, at index 1. Its index counts only the image parts, with
  // the first big picture at 0 and the small one at 2. The first big picture is not listed even
  // though some of its references stayed "cid:stor", because at least one of them fit.
  ASSERT_EQ(m->attachments.size(), 1u);
  EXPECT_EQ(m->attachments[0].index, 1u);
  EXPECT_EQ(m->attachments[0].size, big.size());
}

TEST(Attachments, PreviewsStopBelowFifteenMillionBytes) {
  // Tests both sides of the limit. The attachment is listed at its decoded size either way, but
  // gets an image preview only when that size is below 15,000,000 bytes.
  for (size_t size : {size_t{14'999'999}, size_t{15'000'000}}) {
    std::string png(size, 'p');
    gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(png.data()), png.size());
    std::string raw =
        "From: a@example.se\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
        "Content-Type: text/plain\r\n\r\nx\r\n--b\r\nContent-Type: image/png\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        std::string(b64) + "\r\n--b--\r\n";
    g_free(b64);
    auto m = parse_message_for_display(raw);
    ASSERT_TRUE(m.ok());
    ASSERT_EQ(m->attachments.size(), 1u);
    EXPECT_EQ(m->attachments[0].size, size);
    EXPECT_EQ(m->attachments[0].image.has_value(), size < 15'000'000) << size;
  }
}

// The expected strings show the rules. An empty list gives "", an empty name gives the bare
// address, and entries are joined by ", ". Names containing a comma or semicolon are quoted, with
// inner quotes and backslashes escaped, while non-ASCII names are written as they are.
TEST(Addresses, FormattedSoTheyReadBackAsTheSameMailboxes) {
  struct {
    std::vector<MailAddress> list;
    const char* want;
  } cases[] = {
      {{}, ""},
      {{{"Anna Svensson", "anna@example.se"}, {"", "bo@example.se"}},
       "Anna Svensson <anna@example.se>, bo@example.se"},
      {{{"Svensson, Anna", "anna@example.se"}}, R"("Svensson, Anna" <anna@example.se>)"},
      {{{"Team; Sälj", "salj@example.se"}}, R"("Team; Sälj" <salj@example.se>)"},
      {{{R"(Anna "A" \ B)", "a@example.se"}}, R"("Anna \"A\" \\ B" <a@example.se>)"},
      {{{"Åsa Öberg", "asa@example.se"}}, "Åsa Öberg <asa@example.se>"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_address_list(c.list), c.want);
}

}  // namespace
}  // namespace ormel
