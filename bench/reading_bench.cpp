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
// Open to drawn in the real window: the large mails and the mails built to freeze a page, each
// stored in the inbox of a program of its own on an X server of the benchmark's own, opened by
// a click on its row in the page: the time until open_message is answered and the body is
// there, the first frame after it, the whole body in (its last words), the frame after that
// (drawn), and the longest time the page did not answer. A run not drawn within 60 s counts as
// such; a page that stops answering altogether is given 90 s.
//
//   build/bench/reading_bench window [runs] [program]
// ORMEL_BENCH_PAGE=DIR measures the page of DIR (its index.html, app.js and style.css, e.g. an
// older frontend/) instead of this checkout's; ORMEL_BENCH_ONLY=TEXT only the cases whose name
// holds TEXT.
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
#include <string>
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

struct Drawn {
  double rendered = -1, first = -1, done = -1, drawn = -1, stall = -1;
  bool answered = false;  // the page reported the run at all
};

// The page of the window part: this checkout's (or ORMEL_BENCH_PAGE's) page, the hostile-mail
// helpers of the browser tests, and a script that opens `subject` `runs` times, another mail
// between the runs, and reports each run.
std::filesystem::path write_page(const std::filesystem::path& dir, const std::string& subject,
                                 int runs) {
  const std::filesystem::path src = ORMEL_SOURCE_DIR;
  const char* other = std::getenv("ORMEL_BENCH_PAGE");
  const std::filesystem::path page = other ? std::filesystem::path(other) : src / "frontend";
  std::filesystem::create_directories(dir);
  test::write_file(dir / "index.html", test::read_file(page / "index.html"));
  test::write_file(dir / "style.css", test::read_file(page / "style.css"));
  test::write_file(dir / "app.js", test::read_file(page / "app.js") +
                                       "\n{\nconst module = { exports: null };\n" +
                                       test::read_file(src / "tests/browser/hostile-mail/cases.js") +
                                       "\nconst HOSTILE = module.exports;\nconst SUBJECT = " +
                                       dump_compact(Json(subject)) + ";\nconst RUNS = " +
                                       std::to_string(runs) + ";\n" + R"JS(
const report = (key, value) => console.log('PROBE ' + key + ' ' + JSON.stringify(value));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const row = (subject) => Array.from(document.querySelectorAll('#list .msg-row')).find((r) => r.querySelector('.subject') &&
  r.querySelector('.subject').textContent === subject);
(async () => {
  while (!document.querySelector('#app.started') || !row(SUBJECT) || !row('Kort')) await pause(50);
  for (let i = 0; i < RUNS; i++) {
    // Another mail first, so each run opens the case afresh: shown once its text is there.
    row('Kort').click();
    const body = () => document.querySelector('.mail-body') && document.querySelector('.mail-body').shadowRoot;
    while (!(S.mode === 'read' && S.view && S.view.subject === 'Kort' && body() && body().textContent.includes('Hej!'))) await pause(20);
    await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 50)));
    report('run', await HOSTILE.measure([SUBJECT, 'Slutet av brevet.', 'row']));
  }
})().catch((e) => report('failed', String(e && e.stack || e)));
}
)JS");
  return dir;
}

// Opens `raw` in the window `runs` times, each from its row; one line of figures.
void run_drawn(test::Xvfb& x, const std::string& program, const char* what,
               const std::string& subject, const std::string& raw, int runs) {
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
  std::vector<Drawn> got;
  const std::string tag = "PROBE run ";
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (static_cast<int>(got.size()) < runs && std::chrono::steady_clock::now() < deadline) {
    std::string line;
    if (!p.read_line(line, 200)) continue;
    if (line.find("PROBE failed") != std::string::npos) std::fprintf(stderr, "%s\n", line.c_str());
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    Json j = Json::parse(line.substr(at + tag.size()), nullptr, false);
    if (j.is_discarded()) continue;
    Drawn d;
    d.answered = true;
    d.rendered = j.value("rendered", -1.0);
    d.first = j.value("first", -1.0);
    d.done = j.value("done", -1.0);
    d.drawn = j.value("drawn", -1.0);
    d.stall = j.value("stall", -1.0);
    got.push_back(d);
    deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
  }
  p.stop(SIGKILL, 0);
  std::string line = std::string(what) + ":";
  if (got.empty()) {
    line += " not drawn within 120 s (no run reported)";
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
                  " open %6.0f ms, first frame %6.0f ms, whole body %s, drawn %s, longest "
                  "unanswered %6.0f ms (median of %zu)",
                  median(&Drawn::rendered), median(&Drawn::first),
                  whole ? (std::to_string(static_cast<long>(median(&Drawn::done))) + " ms").c_str() : "not in 60 s",
                  whole ? (std::to_string(static_cast<long>(median(&Drawn::drawn))) + " ms").c_str() : "-",
                  median(&Drawn::stall), got.size());
    line += buf;
    if (static_cast<int>(got.size()) < runs) line += "; the other runs not reported within 90 s";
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
    };
    const Case cases[] = {
        {"2 MB HTML newsletter", "Stora nyhetsbrevet", ormel::drawn_newsletter},
        {"2 MB plain text, a link a line", "Lång text", ormel::plain_with_links},
        {"100,000 small elements", "Många små delar", ormel::small_elements},
        {"50,000 links", "Många länkar", ormel::many_links},
        {"bomb: 100,000 elements in one word", "Ett ord av delar", ormel::one_word_of_elements},
        {"bomb: SVG use tree, 10^8 squares", "Användningsträd", ormel::use_tree},
        {"bomb: 10^6 combining marks, HTML", "Accenter", [] { return ormel::combining_marks(true); }},
        {"bomb: 10^6 combining marks, text", "Accenter i text",
         [] { return ormel::combining_marks(false); }},
        {"bomb: table of huge col/rowspans", "Stora spann", ormel::huge_spans},
        {"bomb: blur, blend modes, shadows", "Tung målning", ormel::paint_heavy},
    };
    ormel::test::Xvfb x;
    const char* only = std::getenv("ORMEL_BENCH_ONLY");
    for (const Case& c : cases)
      if (!only || std::strstr(c.what, only)) ormel::run_drawn(x, program, c.what, c.subject, c.make(), runs);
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
