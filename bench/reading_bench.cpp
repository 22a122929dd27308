// Opening a stored message (no network): a typical message, a 200 KB HTML newsletter with
// inline images, a 5 MB message with ten attachments, and hostile or huge ones: 60 KB of
// unclosed <div>s, a 1.5 MB picture referenced 2,000 times, 60,000 small inline pictures, a
// 2 MB HTML newsletter. Time per
// open (mean of the runs after one warm-up) and the peak memory of a process that only opens
// that message.
//
//   build/bench/reading_bench [runs]
// Each message is opened in a child process of its own, so its peak memory is its own; the
// heavy ones are opened at most 5 times.
//
// Open to drawn in the real window: a newsletter of the usual kind, the large mails and the
// mails built to freeze a page, each stored in the inbox of a program of its own on an X server
// of the benchmark's own, opened by a click on its row in the page: the time until
// open_message is answered and the body is there, the first frame after it, the first screen of
// the mail (the frame after the first of its copy is in), the whole body in
// (its last words), the frame after that (drawn), the longest time the page did not answer,
// and, with the mail shown, the time from a click on a folder to the frame that shows the
// folder. A run not drawn within 60 s counts as such; a page that stops answering altogether is
// given 90 s.
//
//   build/bench/reading_bench window [runs] [program]
// ORMEL_BENCH_PAGE=DIR measures the page of DIR (its index.html, app.js and style.css, e.g. an
// older frontend/) instead of this checkout's; ORMEL_BENCH_ONLY=TEXT only the cases whose name
// holds TEXT; ORMEL_BENCH_SHOTS=DIR takes screenshots of each case's first opening there (the
// top of the mail, its middle, its end), to compare how two pages draw the same mails;
// ORMEL_BENCH_SLOWED=1 slows the window's web process as an old computer would run it
// (stopped for 30 ms of every 40) once its page is there, and waits five times as long.
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "measure.h"
#include "read/open_message.h"
#include "state/app_state.h"
#include "support/process.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_message.h"
#include "util/json.h"
#include "x11_screen.h"

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace ormel {
namespace {

const std::string ACCOUNT = "alice@example.test";

std::string base64_lines(size_t bytes, unsigned seed) {
  static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t chars = (bytes + 2) / 3 * 4;
  out.reserve(chars + chars / 76 * 2 + 2);
  unsigned x = seed;
  for (size_t i = 0; i < chars; ++i) {
    x = x * 1103515245u + 12345u;
    out += alphabet[(x >> 16) % 64];
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// A multipart/related message: the HTML, then the inline parts.
std::string related(const std::string& subject, const std::string& html, const std::string& parts) {
  test::TestMessage m;
  m.subject = subject;
  m.content_type = "multipart/related; boundary=\"r\"";
  m.body = "--r\nContent-Type: text/html; charset=utf-8\n\n" + html + "\n" + parts + "--r--\n";
  return m.text();
}

// An inline part for a related message.
std::string inline_part(const std::string& mime, const std::string& id, const std::string& body) {
  return "--r\nContent-Type: " + mime + "\nContent-ID: <" + id + ">\n" + body;
}

std::string inline_png(const std::string& id, size_t bytes, unsigned seed) {
  return inline_part("image/png", id, "Content-Transfer-Encoding: base64\n\n" + base64_lines(bytes, seed));
}

std::string typical() {
  test::TestMessage m;
  m.subject = "Fika på fredag?";
  m.content_type = "multipart/alternative; boundary=\"a\"";
  std::string text;
  for (int i = 0; i < 30; ++i) text += "Hej! Vi ses på fredag vid tre, ta gärna med något gott.\n";
  m.body = "--a\nContent-Type: text/plain; charset=utf-8\n\n" + text +
           "--a\nContent-Type: text/html; charset=utf-8\n\n<div><p>" + text + "</p></div>\n--a--\n";
  return m.text();
}

std::string newsletter() {
  std::string html = "<html><head><style>td{padding:4px}</style></head><body><table>";
  int i = 0;
  while (html.size() < 200 * 1024) {
    // Like a real newsletter: a dozen pictures near the top, text and links below.
    std::string picture =
        i < 12 ? "<img src=\"cid:bild" + std::to_string(i % 8) + "@nyhet\">" : std::string("&nbsp;");
    html += "<tr><td>" + picture + "</td><td><h2>Rubrik " +
            std::to_string(i) + "</h2><p>Lite text om erbjudandet, med <a href=\"https://example.se/" +
            std::to_string(i) + "\">en länk</a> &amp; mer.</p></td></tr>\n";
    ++i;
  }
  html += "</table></body></html>";
  std::string parts;
  for (int k = 0; k < 8; ++k) parts += inline_png("bild" + std::to_string(k) + "@nyhet", 6000, k);
  return related("Veckans nyheter", html, parts);
}

std::string big_with_attachments() {
  test::TestMessage m;
  m.subject = "Bilder och dokument";
  m.content_type = "multipart/mixed; boundary=\"m\"";
  m.body = "--m\nContent-Type: text/plain; charset=utf-8\n\nHär kommer filerna.\n";
  for (int k = 0; k < 10; ++k) {
    bool image = k % 2 == 0;
    m.body += std::string("--m\nContent-Type: ") + (image ? "image/jpeg" : "application/pdf") +
              "\nContent-Disposition: attachment; filename=\"fil" + std::to_string(k) +
              (image ? ".jpg" : ".pdf") + "\"\nContent-Transfer-Encoding: base64\n\n" +
              base64_lines(370 * 1024, 100 + k);
  }
  m.body += "--m--\n";
  return m.text();
}

std::string html_message(const std::string& subject, const std::string& html) {
  test::TestMessage m;
  m.subject = subject;
  m.content_type = "text/html; charset=utf-8";
  m.body = html + "\n";
  return m.text();
}

// Nesting that a mail may carry by mistake or on purpose: each element left open.
std::string nested() {
  std::string html;
  while (html.size() < 60 * 1024) html += "<div>";
  return html_message("Djupt", html + "Hej");
}

// One inline picture of 1.5 MB that the HTML shows 2,000 times.
std::string many_references() {
  std::string html = "<p>";
  for (int i = 0; i < 2000; ++i) html += "<img src=\"cid:bild@nyhet\">";
  return related("Samma bild", html + "</p>", inline_png("bild@nyhet", 1536 * 1024, 7));
}

// 60,000 small inline pictures, each shown once.
std::string many_parts() {
  std::string html = "<p>";
  std::string parts;
  for (int i = 0; i < 60000; ++i) {
    std::string id = "b" + std::to_string(i) + "@nyhet";
    html += "<img src=\"cid:" + id + "\">";
    parts += inline_part("image/gif", id, "\nGIF89a\n");
  }
  return related("Många bilder", html + "</p>", parts);
}

// A large newsletter: 2 MB of tables, text and links, eight pictures.
std::string big_newsletter() {
  std::string html = "<html><head><style>td{padding:4px}</style></head><body><table>";
  int i = 0;
  while (html.size() < 2 * 1024 * 1024) {
    html += "<tr><td><a href=\"https://example.se/" + std::to_string(i) +
            "\"><img src=\"https://example.se/b" + std::to_string(i % 8) +
            ".png\" alt=\"Bild\"></a></td><td><h2>Rubrik " + std::to_string(i) +
            "</h2><p>Lite text om erbjudandet, med <a href=\"https://example.se/" +
            std::to_string(i) + "\">en länk</a> &amp; <b>mer</b>.</p></td></tr>\n";
    ++i;
  }
  return html_message("Stora nyhetsbrevet", html + "</table></body></html>");
}

// Formatting elements that the HTML parser opens again and again, left open around unknown
// ones: a mail that made the text side of an HTML-only mail slow and large.
std::string reopened_formatting() {
  std::string html;
  while (html.size() < 4 * 1024 * 1024) html += "<b><b></b><bb>";
  return html_message("Omöppnat", html + "Hej");
}

// The end of every mail the window part opens: the page waits for these words.
const std::string LAST = "Slutet av brevet.";

std::string text_message(const std::string& subject, const std::string& text) {
  test::TestMessage m;
  m.subject = subject;
  m.body = text + "\n";
  return m.text();
}

std::string repeated(size_t n, const std::function<std::string(size_t)>& piece) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += piece(i);
  return out;
}

// The large mails, each ending in LAST.
std::string drawn_newsletter() {
  std::string raw = big_newsletter();
  return raw.insert(raw.rfind("</table>"), "<tr><td><p>" + LAST + "</p></td></tr>");
}

std::string plain_with_links() {
  std::string text;
  for (size_t i = 0; text.size() < 2 * 1024 * 1024; ++i)
    text += "Rad " + std::to_string(i) + ": läs mer på https://www.tradgard.example/artikel/" +
            std::to_string(i) + ". Vi ses i paviljongen på lördag klockan tio.\n";
  return text_message("Lång text", text + LAST);
}

std::string small_elements() {
  return html_message("Många små delar", repeated(100000, [](size_t i) {
                        return "<span>ord " + std::to_string(i) + "</span> ";
                      }) + "<p>" + LAST + "</p>");
}

std::string many_links() {
  return html_message("Många länkar", repeated(50000, [](size_t i) {
                        return "<a href=\"https://www.example.se/" + std::to_string(i) +
                               "\">länk " + std::to_string(i) + "</a> ";
                      }) + "<p><a href=\"https://www.example.se/slut\">" + LAST + "</a></p>");
}

// The mails built to freeze a page, each ending in LAST.
std::string one_word_of_elements() {
  return html_message("Ett ord av delar", repeated(100000, [](size_t i) {
                        return "<span>o" + std::to_string(i) + "</span>";
                      }) + "<p>" + LAST + "</p>");
}

// About 2 KB: eight levels of ten uses of the level below, 10^8 squares.
std::string use_tree() {
  std::string svg = "<svg width=\"20\" height=\"20\"><defs><g id=\"u0\"><rect width=\"1\" "
                    "height=\"1\" fill=\"#9bc\"/></g>";
  for (int level = 1; level <= 8; ++level) {
    svg += "<g id=\"u" + std::to_string(level) + "\">";
    for (int k = 0; k < 10; ++k) svg += "<use href=\"#u" + std::to_string(level - 1) + "\"/>";
    svg += "</g>";
  }
  return html_message("Användningsträd", svg + "</defs><use href=\"#u8\"/></svg><p>" + LAST + "</p>");
}

std::string combining_marks(bool html) {
  std::string marks = "a";
  for (int i = 0; i < 1000000; ++i) marks += "\xCC\x81";  // U+0301
  return html ? html_message("Accenter", "<p>" + marks + "</p><p>" + LAST + "</p>")
              : text_message("Accenter i text", marks + "\n" + LAST);
}

std::string huge_spans() {
  return html_message("Stora spann", "<table>" + repeated(50, [](size_t) {
                        return std::string("<tr><td colspan=\"1000\" rowspan=\"65534\">x</td></tr>");
                      }) + "</table><p>" + LAST + "</p>");
}

std::string paint_heavy() {
  std::string shadows;
  for (int i = 0; i < 60; ++i)
    shadows += std::string(i ? "," : "") + std::to_string(i * 7) + "px " + std::to_string(i * 5) +
               "px 600px 300px rgba(" + std::to_string(i * 5 % 255) + ",0,0,0.4)";
  return html_message(
      "Tung målning",
      "<div style=\"filter: blur(120px) drop-shadow(0 0 300px red)\">" +
          repeated(30, [&](size_t) {
            return "<div style=\"width:1100px;height:900px;background:#c33;"
                   "mix-blend-mode:difference;box-shadow:" + shadows + "\">x</div>";
          }) + "</div><p>" + LAST + "</p>");
}

// A picture of w × h pixels, sky above and grass below, as a PNG in a base64 inline part.
std::string inline_picture(const std::string& id, int w, int h, unsigned tint) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h);
  guchar* px = gdk_pixbuf_get_pixels(pb);
  const int stride = gdk_pixbuf_get_rowstride(pb);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      guchar* p = px + y * stride + x * 3;
      const bool sky = y < h * 3 / 5;
      p[0] = static_cast<guchar>(sky ? 150 + 80 * y / h : 60 + tint % 60);
      p[1] = static_cast<guchar>(sky ? 190 : 130 + 40 * x / w);
      p[2] = static_cast<guchar>(sky ? 230 : 80 + tint % 40);
    }
  gchar* buf = nullptr;
  gsize size = 0;
  gdk_pixbuf_save_to_buffer(pb, &buf, &size, "png", nullptr, nullptr);
  g_object_unref(pb);
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(buf), size);
  std::string lines;
  for (const char* c = b64; *c; ++c) {
    lines += *c;
    if ((c - b64) % 76 == 75) lines += "\r\n";
  }
  g_free(b64);
  g_free(buf);
  return inline_part("image/png", id, "Content-Transfer-Encoding: base64\n\n" + lines + "\r\n");
}

// A newsletter of the usual kind, as the common templates write it: a head style with resets,
// client fixes, hover and print rules and media queries; a hidden preheader; a centred 600 px
// column of tables with background colours and a background picture, headings, a list, a
// bulletproof button, two fluid columns of cards with rounded corners and a soft shadow, a
// table of dates, a quote, legacy <font> and <center>, and a footer; its pictures inline.
std::string usual_newsletter() {
  // One of the two fluid columns of cards.
  auto column = [](const std::string& picture, const std::string& alt, const std::string& title,
                   const std::string& text, const std::string& href, const std::string& link) {
    return R"(    <div style="display: inline-block; margin: 0 -1px; max-width: 288px; min-width: 200px; vertical-align: top; width: 100%;" class="stack-column">
      <table role="presentation" cellspacing="0" cellpadding="0" border="0" width="100%"><tr><td style="padding: 8px;">
        <table role="presentation" cellspacing="0" cellpadding="0" border="0" width="100%" class="card"><tr><td>
          <img src="cid:)" + picture + R"(" width="270" height="150" alt=")" + alt + R"(" border="0" class="fluid" style="width: 100%; max-width: 270px; height: auto; display: block;">
        </td></tr><tr><td style="font-family: Arial, sans-serif; font-size: 14px; line-height: 20px; color: #555555; padding: 12px 14px 16px; text-align: left;" class="stack-column-center">
          <h2>)" + title + R"(</h2>
          <p style="margin: 0 0 10px 0;">)" + text + R"(</p>
          <p style="margin: 0;"><a href=")" + href + R"(" style="color: #2f6f5e; font-weight: bold; text-decoration: underline;">)" + link + R"(</a></p>
        </td></tr></table>
      </td></tr></table>
    </div>
)";
  };
  const std::string html = R"HTML(<!DOCTYPE html PUBLIC "-//W3C//DTD XHTML 1.0 Transitional//EN" "http://www.w3.org/TR/xhtml1/DTD/xhtml1-transitional.dtd">
<html xmlns="http://www.w3.org/1999/xhtml" xmlns:v="urn:schemas-microsoft-com:vml" xmlns:o="urn:schemas-microsoft-com:office:office">
<head>
<meta http-equiv="Content-Type" content="text/html; charset=UTF-8">
<meta name="viewport" content="width=device-width, initial-scale=1.0">
<title>Trädgårdsföreningen – juni</title>
<!--[if mso]><style>table {border-collapse:collapse;border-spacing:0;margin:0;} div, td {padding:0;}</style><![endif]-->
<style type="text/css">
  @import url("https://fonts.example/css?family=Open+Sans:400,700");
  body, table, td, a { -webkit-text-size-adjust: 100%; -ms-text-size-adjust: 100%; }
  table, td { mso-table-lspace: 0pt; mso-table-rspace: 0pt; }
  img { -ms-interpolation-mode: bicubic; border: 0; height: auto; line-height: 100%; outline: none; text-decoration: none; }
  table { border-collapse: collapse !important; }
  body { height: 100% !important; margin: 0 !important; padding: 0 !important; width: 100% !important; }
  a[x-apple-data-detectors] { color: inherit !important; text-decoration: none !important; font-size: inherit !important; font-family: inherit !important; font-weight: inherit !important; line-height: inherit !important; }
  u + #body a { color: inherit; text-decoration: none; }
  #MessageViewBody a { color: inherit; text-decoration: none; }
  div[style*="margin: 16px 0;"] { margin: 0 !important; }
  .button-td, .button-a { transition: all 100ms ease-in; }
  .button-td-primary:hover, .button-a-primary:hover { background: #24594b !important; border-color: #24594b !important; }
  h1 { margin: 0 0 12px 0; font-family: Georgia, 'Times New Roman', serif; font-size: 30px; line-height: 36px; color: #2f5d4e; font-weight: normal; letter-spacing: -0.5px; }
  h2 { margin: 0 0 10px 0; font-family: 'Open Sans', Arial, Helvetica, sans-serif; font-size: 19px; line-height: 25px; color: #333333; font-weight: bold; }
  p { margin: 0 0 14px 0; }
  .card { background-color: #ffffff; border: 1px solid #e0d6c8; border-radius: 10px; box-shadow: 0 2px 6px rgba(0, 0, 0, 0.08); overflow: hidden; }
  .tag { display: inline-block; padding: 3px 10px; border-radius: 12px; background-color: #e8f0ec; color: #2f5d4e; font-size: 11px; text-transform: uppercase; letter-spacing: 1px; font-weight: bold; }
  .events td { padding: 10px 8px; border-bottom: 1px solid #eee6da; font-family: Arial, sans-serif; font-size: 14px; line-height: 20px; color: #444444; vertical-align: top; }
  .events tr:last-child td { border-bottom: 0; }
  .events th { padding: 8px; text-align: left; font-family: Arial, sans-serif; font-size: 12px; text-transform: uppercase; letter-spacing: 0.5px; color: #8a7f72; border-bottom: 2px solid #2f6f5e; }
  .clearfix:after { content: ""; display: table; clear: both; }
  .muted { color: rgba(68, 68, 68, 0.75); }
  @media screen and (max-width: 600px) {
    .email-container { width: 100% !important; margin: auto !important; }
    .stack-column, .stack-column-center { display: block !important; width: 100% !important; max-width: 100% !important; direction: ltr !important; }
    .stack-column-center { text-align: center !important; }
    .center-on-narrow { text-align: center !important; display: block !important; margin-left: auto !important; margin-right: auto !important; float: none !important; }
  }
  @media (prefers-color-scheme: dark) { .dark-text { color: #f0ebe3 !important; } }
  @media print { .no-print { display: none !important; } }
</style>
</head>
<body id="body" width="100%" style="margin: 0; padding: 0 !important; mso-line-height-rule: exactly; background-color: #f1ede6;">
<center role="article" aria-roledescription="email" lang="sv" style="width: 100%; background-color: #f1ede6;">
<div style="max-height:0; overflow:hidden; mso-hide:all;" aria-hidden="true">Växtbytardag, nya kurser och sommarens resor&zwnj;&nbsp;&zwnj;&nbsp;&zwnj;&nbsp;</div>
<div style="display: none; font-size: 1px; line-height: 1px; max-height: 0px; max-width: 0px; opacity: 0; overflow: hidden; mso-hide: all; font-family: sans-serif;">Läs om växtbytardagen på lördag.</div>
<div style="max-width: 600px; margin: 0 auto;" class="email-container">
<!--[if mso]><table align="center" role="presentation" cellspacing="0" cellpadding="0" border="0" width="600"><tr><td><![endif]-->
<table align="center" role="presentation" cellspacing="0" cellpadding="0" border="0" width="100%" style="margin: auto;">
  <tr><td style="padding: 20px 0; text-align: center">
    <img src="cid:logo@brev" width="200" height="50" alt="Trädgårdsföreningen" border="0" style="height: auto; background: #dddddd; font-family: sans-serif; font-size: 15px; line-height: 15px; color: #555555;">
  </td></tr>
  <tr><td background="cid:hero@brev" bgcolor="#2f5d4e" valign="middle" style="background-image: url(cid:hero@brev); background-position: center center !important; background-size: cover !important; background-repeat: no-repeat; text-align: center; height: 240px;">
    <div>
    <table role="presentation" border="0" cellpadding="0" cellspacing="0" width="100%"><tr>
      <td valign="middle" style="text-align: center; padding: 40px; font-family: Georgia, serif; font-size: 34px; line-height: 42px; color: #ffffff; text-shadow: 0 1px 3px rgba(0, 0, 0, 0.45);">Sommaren är här</td>
    </tr></table>
    </div>
  </td></tr>
  <tr><td style="background-color: #ffffff; padding: 30px 40px 10px; font-family: Arial, Helvetica, sans-serif; font-size: 15px; line-height: 22px; color: #555555; border-top: 4px solid #2f6f5e;">
    <span class="tag">Juni</span>
    <h1 style="margin-top: 10px;">Trädgårdsföreningen – juni</h1>
    <p>Hej!<br>Äntligen är sommaren här. I det här brevet kan du läsa om <strong>växtbytardagen</strong>, <em>höstens kurser</em> och resan till Gotland.</p>
    <ul style="padding: 0; margin: 0 0 14px 22px; list-style-type: disc;">
      <li style="margin: 0 0 6px 0;">Växtbytardag lördag 14 juni, klockan 10–14</li>
      <li style="margin: 0 0 6px 0;">Kurs: odla i pallkrage, fyra kvällar i augusti</li>
      <li style="margin: 0;">Resa till Gotlands rosenträdgårdar i juli</li>
    </ul>
  </td></tr>
  <tr><td style="padding: 0 40px 32px; background-color: #ffffff;">
    <table align="center" role="presentation" cellspacing="0" cellpadding="0" border="0" style="margin: auto;"><tr>
      <td class="button-td button-td-primary" style="border-radius: 6px; background: #2f6f5e;">
        <a class="button-a button-a-primary" href="https://www.tradgard.example/vaxtbyte" style="background: #2f6f5e; border: 15px solid #2f6f5e; font-family: sans-serif; font-size: 15px; line-height: 15px; text-decoration: none; padding: 0 10px; color: #ffffff; display: block; border-radius: 6px; font-weight: bold;">Anmäl dig till växtbytet</a>
      </td>
    </tr></table>
  </td></tr>
  <tr><td align="center" valign="top" style="font-size: 0; padding: 16px 12px; background-color: #f7f3ed;">
    <!--[if mso]><table role="presentation" border="0" cellspacing="0" cellpadding="0" width="576"><tr><td valign="top" width="288"><![endif]-->
)HTML" + column("kurs@brev", "Pallkrage med sallad", "Odla i pallkrage",
                             "Fyra kvällar i augusti. Anmälan senast den 30 juni.",
                             "https://www.tradgard.example/kurser", "www.tradgard.example/kurser") +
                      R"HTML(    <!--[if mso]></td><td valign="top" width="288"><![endif]-->
)HTML" + column("resa@brev", "Rosor på Gotland", "Resa till Gotland",
                             "Tre dagar bland rosor och ruiner, 8–10 juli. <span class=\"muted\">Några platser kvar.</span>",
                             "https://www.tradgard.example/resor", "Läs mer om resan") +
                      R"HTML(    <!--[if mso]></td></tr></table><![endif]-->
  </td></tr>
  <tr><td style="background-color: #ffffff; padding: 24px 40px;">
    <h2 style="margin: 0 0 12px 0;">På gång i sommar</h2>
    <table role="presentation" cellspacing="0" cellpadding="0" border="0" width="100%" class="events">
      <tr><th width="90">Datum</th><th>Vad</th><th width="140">Var</th></tr>
      <tr><td style="white-space: nowrap; font-weight: bold; color: #2f6f5e;">14 juni</td><td>Växtbytardag med kaffe och kanelbullar</td><td>Paviljongen</td></tr>
      <tr><td style="white-space: nowrap; font-weight: bold; color: #2f6f5e;">22 juni</td><td>Midsommarfirande i parken</td><td>Stora gräsmattan</td></tr>
      <tr><td style="white-space: nowrap; font-weight: bold; color: #2f6f5e;">8 juli</td><td>Resa till Gotland (<s>sista dag för anmälan 20 juni</s> förlängd till 25 juni)</td><td>Nynäshamn</td></tr>
    </table>
  </td></tr>
  <tr><td style="background-color: #ffffff; padding: 0 40px 30px;">
    <blockquote style="margin: 0; padding: 14px 18px; border-left: 4px solid #2f6f5e; background-color: #f7f3ed; font-family: Georgia, serif; font-style: italic; font-size: 16px; line-height: 24px; color: #555555;">”Den som planterar en trädgård planterar lycka.”<br><span style="font-style: normal; font-size: 13px; color: #8a7f72;">– Kinesiskt ordspråk</span></blockquote>
    <hr style="border: 0; border-top: 1px dashed #d8cdbd; margin: 24px 0 0 0; height: 0;">
  </td></tr>
  <tr><td style="padding: 24px 20px; font-family: sans-serif; font-size: 12px; line-height: 18px; text-align: center; color: #888888;" class="no-print">
    <font face="Arial, sans-serif" color="#8a7f72" size="2"><b>Trädgårdsföreningen</b></font><br>
    <span class="unstyle-auto-detected-links">Parkvägen 4, 123 45 Småstad<br>070-123 45 67</span><br><br>
    Du får det här brevet eftersom du är medlem.
    <a href="mailto:info@tradgard.example?subject=Avregistrera" style="color: #888888; text-decoration: underline;">Avregistrera dig</a>
    <p style="margin: 12px 0 0 0;">Slutet av brevet.</p>
  </td></tr>
</table>
<!--[if mso]></td></tr></table><![endif]-->
</div>
</center>
</body>
</html>)HTML";
  return related("Nyhetsbrev juni", html,
                 inline_picture("logo@brev", 200, 50, 11) + inline_picture("hero@brev", 600, 240, 23) +
                     inline_picture("kurs@brev", 270, 150, 37) + inline_picture("resa@brev", 270, 150, 51));
}

// The mails built in the fourth round to freeze a page, each ending in LAST: a paragraph of
// 100,000 elements joined by no-break spaces; a staircase of 6,000 rowspans (each row's cell
// pushed right of all the cells above); 120,000 custom properties given to 2,000 paragraphs;
// 9,000 uses of one text of 20,000 characters; 22 reflections nested.
std::string joined_by_no_break_spaces() {
  return html_message("Hårda mellanslag", "<p>" + repeated(100000, [](size_t i) {
                        return "<span>o" + std::to_string(i) + "</span>&nbsp;";
                      }) + "</p><p>" + LAST + "</p>");
}

std::string rowspan_staircase() {
  return html_message("Trappa", "<table>" + repeated(6000, [](size_t) {
                        return std::string("<tr><td rowspan=\"6000\">x</td></tr>");
                      }) + "</table><p>" + LAST + "</p>");
}

std::string custom_properties() {
  return html_message("Egna egenskaper", "<style>p { " + repeated(120000, [](size_t i) {
                        return "--e" + std::to_string(i) + ": " + std::to_string(i) + "px; ";
                      }) + "}</style>" + repeated(2000, [](size_t i) {
                        return "<p>Stycke " + std::to_string(i) + "</p>";
                      }) + "<p>" + LAST + "</p>");
}

std::string uses_of_long_text() {
  return html_message("Lång text i SVG", "<svg width=\"200\" height=\"40\"><defs><text id=\"t\" y=\"20\">" +
                                             repeated(2000, [](size_t) { return std::string("Lorem ipsu"); }) +
                                             "</text></defs>" + repeated(9000, [](size_t) {
                                               return std::string("<use href=\"#t\"/>");
                                             }) + "</svg><p>" + LAST + "</p>");
}

std::string nested_reflections() {
  return html_message("Speglingar", repeated(22, [](size_t) {
                        return std::string("<div style=\"-webkit-box-reflect: below 2px\">");
                      }) + "<p>Spegel</p>" + repeated(22, [](size_t) { return std::string("</div>"); }) +
                                          "<p>" + LAST + "</p>");
}

// Mails of the fifth round, each ending in LAST: 8,000 boxes each with four shadows of 40 px,
// and 5,000 letters that each carry 82 grapheme extenders (a mark and a zero-width non-joiner
// in turn), in one word.
std::string shadowed_boxes() {
  return html_message("Skuggor", "<style>.s { display: inline-block; width: 20px; height: 20px; box-shadow: 16px 16px 40px 40px #c33, "
                                 "-16px 0 40px 40px #3c3, 0 16px 40px 40px #33c, 0 0 40px 40px #999 }</style>" +
                                     repeated(8000, [](size_t) { return std::string("<span class=\"s\"></span>"); }) +
                                     "<p>" + LAST + "</p>");
}

std::string grapheme_extenders() {
  std::string letter = "a";
  for (int i = 0; i < 41; ++i) letter += "\xCC\x81\xE2\x80\x8C";  // U+0301, U+200C
  return html_message("Tillägg", "<p>" + repeated(5000, [&](size_t) { return letter; }) + "</p><p>" + LAST + "</p>");
}

struct Drawn {
  double rendered = -1, first = -1, screen = -1, done = -1, drawn = -1, stall = -1, folder = -1;
  bool answered = false;  // the page reported the run at all
};

// The page of the window part: this checkout's (or ORMEL_BENCH_PAGE's) page, the hostile-mail
// helpers of the browser tests, and a script that opens `subject` `runs` times, another mail
// between the runs, and reports each run.
std::filesystem::path write_page(const std::filesystem::path& dir, const std::string& subject,
                                 int runs) {
  const std::filesystem::path src = ORMEL_SOURCE_DIR;
  const char* other = std::getenv("ORMEL_BENCH_PAGE");
  const std::filesystem::path page =
      other ? std::filesystem::path(other) : std::filesystem::path(ORMEL_BINARY_DIR) / "page";
  std::filesystem::create_directories(dir);
  test::write_file(dir / "index.html", test::read_file(page / "index.html"));
  test::write_file(dir / "style.css", test::read_file(page / "style.css"));
  test::write_file(dir / "app.js", test::read_file(page / "app.js") +
                                       "\n{\nconst module = { exports: null };\n" +
                                       test::read_file(src / "tests/browser/hostile-mail/cases.js") +
                                       "\nconst HOSTILE = module.exports;\nconst SUBJECT = " +
                                       dump_compact(Json(subject)) + ";\nconst RUNS = " +
                                       std::to_string(runs) + ";\nconst SHOTS = " +
                                       (std::getenv("ORMEL_BENCH_SHOTS") ? "true" : "false") + ";\n" + R"JS(
const report = (key, value) => console.log('PROBE ' + key + ' ' + JSON.stringify(value));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const frame = () => new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
const row = (subject) => Array.from(document.querySelectorAll('#list .msg-row')).find((r) => r.querySelector('.subject') &&
  r.querySelector('.subject').textContent === subject);
// The benchmark answers a shot by making the window a pixel taller.
const shot = async (name) => {
  const height = innerHeight;
  report('shot', name);
  while (innerHeight === height) await pause(50);
  await frame();
};
// A click on a folder with the mail shown: the time until the frame that shows the folder;
// then back to the inbox.
const folderClick = async () => {
  const start = performance.now();
  document.querySelector('[data-key="folder:sent"]').click();
  while (!(S.folder === 'sent' && !document.querySelector('.mail-body'))) await pause(1);
  await frame();
  const ms = performance.now() - start;
  document.querySelector('[data-key="folder:inbox"]').click();
  while (!row(SUBJECT) || !row('Kort')) await pause(20);
  return Math.round(ms);
};
(async () => {
  while (!document.querySelector('#app.started') || !row(SUBJECT) || !row('Kort')) await pause(50);
  for (let i = 0; i < RUNS; i++) {
    // Another mail first, so each run opens the case afresh: shown once its text is there.
    row('Kort').click();
    const body = () => document.querySelector('.mail-body') && document.querySelector('.mail-body').shadowRoot;
    while (!(S.mode === 'read' && S.view && S.view.subject === 'Kort' && body() && body().textContent.includes('Hej!'))) await pause(20);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
    const run = await HOSTILE.measure([SUBJECT, 'Slutet av brevet.', 'row']);
    if (i === 0 && SHOTS) {
      await shot('top');
      const pane = document.querySelector('#main-pane');
      pane.scrollTop = Math.round((pane.scrollHeight - pane.clientHeight) / 2);
      await shot('middle');
      const mail = body().querySelector('.wrap').shadowRoot || body().querySelector('.wrap');
      const w = document.createTreeWalker(mail, NodeFilter.SHOW_TEXT);
      let last = null;
      while (w.nextNode()) if (w.currentNode.data.includes('Slutet av brevet.')) last = w.currentNode;
      if (last) last.parentElement.scrollIntoView({ block: 'end' });
      await shot('end');
    }
    run.folder = await folderClick();
    report('run', run);
  }
})().catch((e) => report('failed', String(e && e.stack || e)));
}
)JS");
  return dir;
}

// Opens `raw` in the window `runs` times, each from its row; one line of figures.
void run_drawn(test::Xvfb& x, const std::string& program, const char* what,
               const std::string& subject, const std::string& raw, int runs, const char* shot_name) {
  test::TempDir home;
  const auto data_dir = home.path() / "data" / APP_IDENTIFIER;
  std::filesystem::create_directories(data_dir);
  std::filesystem::permissions(data_dir, std::filesystem::perms::owner_all);
  // An account whose server is not there: the page lists the stored mail.
  if (!save_accounts(data_dir, {test::imap_account(ACCOUNT, "127.0.0.1", 9, "alice")}).ok()) std::abort();
  {
    Database db = test::open_prepared_database(data_dir / "ormel.db");
    test::MessageRow row;
    row.account = ACCOUNT;
    row.seen = 1;
    row.uid = 1;
    row.subject = "Kort";
    row.date = 1'700'000'000;
    row.raw = text_message("Kort", "Hej!");
    test::insert_message(db, row);
    row.uid = 2;
    row.subject = subject;
    row.date = 1'700'000'060;
    row.raw = raw;
    test::insert_message(db, row);
  }
  const auto page = write_page(home.path() / "page", subject, runs);
  test::ChildProcess p;
  p.start({"env", "DISPLAY=" + x.display_name(), "HOME=" + home.path().string(),
           "XDG_DATA_HOME=" + (home.path() / "data").string(),
           "XDG_CONFIG_HOME=" + (home.path() / "config").string(),
           "XDG_CACHE_HOME=" + (home.path() / "cache").string(), "GDK_BACKEND=x11",
           "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "GTK_USE_PORTAL=0",
           "ORMEL_FRONTEND_DIR=" + page.string(), "sh", "-c", "exec \"$0\" \"$@\" 2>&1", program},
          {.capture_stdout = true});
  // Slowed as an old computer would run it, once its page is there.
  const bool slowed = std::getenv("ORMEL_BENCH_SLOWED") != nullptr;
  std::optional<test::SlowedProcess> slow;
  const int pace = slowed ? 5 : 1;
  std::vector<Drawn> got;
  const std::string tag = "PROBE run ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120 * pace);
  while (static_cast<int>(got.size()) < runs && std::chrono::steady_clock::now() < deadline) {
    if (slowed && !slow) {
      if (const pid_t web = test::web_process_of(p.pid()); web > 0) slow.emplace(web);
    }
    std::string line;
    if (!p.read_line(line, 200)) continue;
    if (line.find("PROBE failed") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    if (auto shot = line.find("PROBE shot \""); shot != std::string::npos) {
      // The window as it settles, then a pixel taller: the page goes on.
      const std::string which = line.substr(shot + 12, line.find('"', shot + 12) - shot - 12);
      auto w = x.wait_for_window_where([](const std::string& name) { return name.rfind("Ormel", 0) == 0; });
      if (!w) continue;
      std::vector<uint32_t> before = x.pixels(*w);
      for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        auto now = x.pixels(*w);
        if (now == before) break;
        before = std::move(now);
      }
      x.screenshot(std::filesystem::path(std::getenv("ORMEL_BENCH_SHOTS")) / (std::string(shot_name) + "-" + which + ".png"));
      auto g = x.geometry(*w);
      x.resize(*w, g.width, g.height + 1);
      continue;
    }
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    Json j = Json::parse(line.substr(at + tag.size()), nullptr, false);
    if (j.is_discarded()) continue;
    Drawn d;
    d.answered = true;
    d.rendered = j.value("rendered", -1.0);
    d.first = j.value("first", -1.0);
    d.screen = j.value("screen", -1.0);
    d.done = j.value("done", -1.0);
    d.drawn = j.value("drawn", -1.0);
    d.stall = j.value("stall", -1.0);
    d.folder = j.value("folder", -1.0);
    got.push_back(d);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90 * pace);
  }
  slow.reset();
  p.stop(SIGKILL, 0);
  std::string line = std::string(what) + ":";
  if (got.empty()) {
    line += " not drawn within " + std::to_string(120 * pace) + " s (no run reported)";
  } else {
    auto median = [&](double Drawn::*f) {
      std::vector<double> v;
      for (const Drawn& d : got) v.push_back(d.*f);
      std::sort(v.begin(), v.end());
      return v[v.size() / 2];
    };
    char buf[400];
    const bool whole = median(&Drawn::done) < 60000;
    std::snprintf(buf, sizeof buf,
                  " open %6.0f ms, first frame %6.0f ms, first screen %6.0f ms, whole body %s, drawn %s, longest "
                  "unanswered %6.0f ms, folder click %6.0f ms (median of %zu)",
                  median(&Drawn::rendered), median(&Drawn::first), median(&Drawn::screen),
                  whole ? (std::to_string(static_cast<long>(median(&Drawn::done))) + " ms").c_str() : "not in 60 s",
                  whole ? (std::to_string(static_cast<long>(median(&Drawn::drawn))) + " ms").c_str() : "-",
                  median(&Drawn::stall), median(&Drawn::folder), got.size());
    line += buf;
    if (static_cast<int>(got.size()) < runs)
      line += "; the other runs not reported within " + std::to_string(90 * pace) + " s";
  }
  std::printf("%s\n", line.c_str());
  std::fflush(stdout);
}

void run(const char* what, const std::string& raw, int runs) {
  test::AppStateFixture f;
  test::MessageRow row;
  row.account = ACCOUNT;
  row.uid = 1;
  row.seen = 1;
  row.raw = raw;
  {
    std::lock_guard lock(f.state->db_mutex);
    test::insert_message(f.state->db, row);
  }
  auto open = [&] {
    auto view = open_message(f.state, ACCOUNT, "inbox", 1);
    if (!view) std::abort();
    std::string json = dump_compact(message_view_json(*view));
    if (json.empty()) std::abort();
  };
  open();  // warm-up
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < runs; ++i) open();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                  .count() / runs;
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  std::printf("%-34s %9zu bytes %9.2f ms/open %9ld KiB peak\n", what, raw.size(), ms, u.ru_maxrss);
  std::fflush(stdout);
}

}  // namespace
}  // namespace ormel

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "window") == 0) {
    const int runs = argc > 2 ? std::atoi(argv[2]) : 3;
    const std::string program = argc > 3 ? argv[3] : ORMEL_BINARY_DIR "/ormel";
    struct Case {
      const char* what;
      const char* subject;  // the one its message has
      std::function<std::string()> make;
      const char* shot;  // the name of its screenshots
    };
    const Case cases[] = {
        {"newsletter of the usual kind", "Nyhetsbrev juni", ormel::usual_newsletter, "usual-newsletter"},
        {"2 MB HTML newsletter", "Stora nyhetsbrevet", ormel::drawn_newsletter, "large-newsletter"},
        {"2 MB plain text, a link a line", "Lång text", ormel::plain_with_links, "plain-text"},
        {"100,000 small elements", "Många små delar", ormel::small_elements, "small-elements"},
        {"50,000 links", "Många länkar", ormel::many_links, "links"},
        {"bomb: 100,000 elements in one word", "Ett ord av delar", ormel::one_word_of_elements, "one-word"},
        {"bomb: 100,000 joined by no-break spaces", "Hårda mellanslag", ormel::joined_by_no_break_spaces,
         "no-break-spaces"},
        {"bomb: SVG use tree, 10^8 squares", "Användningsträd", ormel::use_tree, "use-tree"},
        {"bomb: 9,000 uses of a 20,000-char text", "Lång text i SVG", ormel::uses_of_long_text, "use-text"},
        {"bomb: 10^6 combining marks, HTML", "Accenter", [] { return ormel::combining_marks(true); }, "marks"},
        {"bomb: 10^6 combining marks, text", "Accenter i text",
         [] { return ormel::combining_marks(false); }, "marks-text"},
        {"bomb: table of huge col/rowspans", "Stora spann", ormel::huge_spans, "spans"},
        {"bomb: staircase of 6,000 rowspans", "Trappa", ormel::rowspan_staircase, "staircase"},
        {"bomb: 120,000 custom properties", "Egna egenskaper", ormel::custom_properties, "custom-properties"},
        {"bomb: 22 nested reflections", "Speglingar", ormel::nested_reflections, "reflections"},
        {"bomb: blur, blend modes, shadows", "Tung målning", ormel::paint_heavy, "paint"},
        {"bomb: 8,000 boxes of four 40 px shadows", "Skuggor", ormel::shadowed_boxes, "shadows"},
        {"bomb: 82 grapheme extenders a letter", "Tillägg", ormel::grapheme_extenders, "extenders"},
    };
    ormel::test::Xvfb x;
    const char* only = std::getenv("ORMEL_BENCH_ONLY");
    for (const Case& c : cases)
      if (!only || std::strstr(c.what, only)) ormel::run_drawn(x, program, c.what, c.subject, c.make(), runs, c.shot);
    return 0;
  }
  int runs = argc > 1 ? std::atoi(argv[1]) : 20;
  struct Case {
    const char* what;
    std::function<std::string()> make;
    bool heavy;
  };
  const Case cases[] = {
      {"typical message (text + HTML)", ormel::typical, false},
      {"200 KB HTML newsletter, 8 images", ormel::newsletter, false},
      {"5 MB, ten attachments", ormel::big_with_attachments, false},
      {"60 KB of unclosed <div>s", ormel::nested, true},
      {"1.5 MB picture referenced 2,000 times", ormel::many_references, true},
      {"60,000 small inline pictures", ormel::many_parts, true},
      {"2 MB HTML newsletter", ormel::big_newsletter, true},
      {"4 MB of <b><b></b><bb>", ormel::reopened_formatting, true},
  };
  for (const Case& c : cases) {
    ormel::bench::in_child(c.what, [&] {
      ormel::run(c.what, c.make(), c.heavy ? std::min(runs, 5) : runs);
      return 0;
    });
  }
  return 0;
}
