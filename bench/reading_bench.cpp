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
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>

#include "measure.h"
#include "read/open_message.h"
#include "state/app_state.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/test_message.h"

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
