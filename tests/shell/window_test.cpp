// The real program in its window, on an X server of the test's own: the window and its
// size, the start at login, the unread title and icon, printing, a second start, the page's
// channel to the back end (calls, answers, events), the content security policy, refused
// navigation, the file dialog, and the exit with its final flush against a real Dovecot, and
// the built-in page itself against the real back end.
//
// Screenshots land in build/tests/shell-shots/ (page-inbox.png and page-new-mail.png show the
// built-in page).
#include <arpa/inet.h>
#include <atspi/atspi.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <functional>
#include <iostream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "ormel_process.h"
#include "outbox/texts.h"
#include "platform/secret_store.h"
#include "shell/config.h"
#include "store/outbox.h"
#include "store/probe/probe.h"
#include "store/texts.h"
#include "support/dovecot.h"
#include "support/process.h"
#include "support/scripted_server.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "support/test_message.h"
#include "x11_screen.h"

namespace ormel::test {
namespace {

using namespace std::chrono_literals;
using XWindow = Window;  // the fixture below takes the name

const std::string TITLE = "Ormel";
const std::string DIALOG_TITLE = "Välj filer eller bilder att bifoga";

const std::string ALICE_ID = "alice@example.test";
const std::filesystem::path SHOTS = std::filesystem::path(ORMEL_BINARY_DIR) / "tests/shell-shots";

// An account on a server of the test, written where the program reads it.
void write_account(const std::filesystem::path& home, const std::string& host, uint16_t port) {
  auto dir = OrmelProcess::data_dir(home);
  std::filesystem::create_directories(dir);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all);
  ASSERT_TRUE(save_accounts(dir, {imap_account(ALICE_ID, host, port, "alice")}).ok());
}

// A page is painted when the window shows many colours and much off its background.
bool painted(const std::vector<uint32_t>& px) {
  if (px.empty()) return false;
  std::map<uint32_t, size_t> colours;
  for (uint32_t c : px) ++colours[c];
  size_t commonest = 0;
  for (const auto& [c, n] : colours) commonest = std::max(commonest, n);
  return colours.size() > 50 && px.size() - commonest > px.size() / 10;
}

// Waits until the window shows a painted page, other than `unlike`, that holds still for a
// second; its pixels, or nothing after the timeout.
std::vector<uint32_t> steady_page(Xvfb& x, XWindow w, std::chrono::milliseconds timeout,
                                  const std::vector<uint32_t>& unlike = {}) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::vector<uint32_t> before;
  while (std::chrono::steady_clock::now() < deadline) {
    auto now = x.pixels(w);
    if (painted(now) && now == before && now != unlike) return now;
    before = std::move(now);
    std::this_thread::sleep_for(1s);
  }
  return {};
}

TEST(WindowStart, WithoutADisplayItStopsWithCode101AndSaysWhy) {
  TempDir home;
  auto r = run_process({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path().string(),
                        "XDG_DATA_HOME=" + (home / "data").string(), ORMEL_BINARY_DIR "/ormel"});
  EXPECT_EQ(r.exit_code, 101);
  EXPECT_NE(r.errors.find("kunde inte starta programmet"), std::string::npos) << r.errors;
  EXPECT_FALSE(std::filesystem::exists(home / "data")) << "nothing is made before the window";
}

// What an update asks of a new program before it takes the old one's place: its version,
// named without a display and without touching anything.
TEST(WindowStart, NamesItsVersionWithoutADisplay) {
  TempDir home;
  auto r = run_process({"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY", "HOME=" + home.path().string(),
                        "XDG_DATA_HOME=" + (home / "data").string(), ORMEL_BINARY_DIR "/ormel",
                        "--version"});
  EXPECT_EQ(r.exit_code, 0) << r.errors;
  EXPECT_EQ(r.output, std::string("ormel ") + shell::APP_VERSION + "\n");
  EXPECT_FALSE(std::filesystem::exists(home / "data"));
}

class Window : public ::testing::Test {
 protected:
  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    x = std::make_unique<Xvfb>();
  }
  std::filesystem::path home() { return dir.path(); }

  TempDir dir;
  std::unique_ptr<Xvfb> x;
};

TEST_F(Window, OpensAtItsSizeWithItsPageAnsweredAndClosesWithCodeZero) {
  OrmelProcess p(*x, home());
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  auto g = x->geometry(*w);
  EXPECT_EQ(g.width, 1320);
  EXPECT_EQ(g.height, 860);
  EXPECT_EQ(x->min_size(*w), std::make_pair(1000, 620));
  EXPECT_NE(x->initial_state(*w), std::optional<int>(ICONIC_STATE));
  // The built-in page asks for the accounts as it starts, and gets them.
  EXPECT_TRUE(p.wait_line("answered get_accounts ok")) << p.output();
  EXPECT_FALSE(steady_page(*x, *w, 60s).empty()) << "no painted page";
  x->screenshot(SHOTS / "window.png");
  // Local storage and the page's other data stay in the data folder.
  EXPECT_TRUE(std::filesystem::is_directory(OrmelProcess::data_dir(home()) / "webbdata"));

  x->close(*w);
  EXPECT_TRUE(x->wait_window_gone(TITLE, 2000));
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
}

// The page's background colour (0xRRGGBB), as its style sheet gives it.
uint32_t page_background() {
  std::string css = read_file(ORMEL_SOURCE_DIR "/frontend/style.css");
  auto at = css.find("--bg: #");
  if (at == std::string::npos) return 0;
  return static_cast<uint32_t>(std::stoul(css.substr(at + 7, 6), nullptr, 16));
}

bool all_of_colour(const std::vector<uint32_t>& px, uint32_t colour) {
  return !px.empty() && std::all_of(px.begin(), px.end(), [&](uint32_t c) { return c == colour; });
}

// Every picture of the window from now until the page has reported `key`, and one more
// after the window has held still for a moment: each of them all in the page's background.
// The first is taken as soon as the window is there.
void expect_only_background_until(Xvfb& x, XWindow w, OrmelProcess& p, const std::string& key,
                                  const std::string& what) {
  const uint32_t bg = page_background();
  ASSERT_NE(bg, 0u);
  size_t seen = 0;
  std::vector<uint32_t> px = x.pixels(w);
  for (bool reported = false; !reported;) {
    reported = p.wait_line("PROBE " + key + " ", 20ms).has_value();
    if (reported) px = steady_picture(x, w);
    ++seen;
    ASSERT_TRUE(all_of_colour(px, bg))
        << what << ": picture " << seen << " is not the page's background" << std::hex << " ("
        << (px.empty() ? 0 : px.front()) << ")";
    if (!reported) px = x.pixels(w);
  }
}

// A calm start: from its first picture the window shows the page's background, both before
// the page has painted and where a page has no colour of its own, and the built-in page shows
// nothing of its layout until it has chosen the first view.
TEST_F(Window, StartsInThePageColourAndShowsOnlyTheChosenFirstView) {
  {
    std::filesystem::path bare = home() / "bare";
    std::filesystem::create_directories(bare);
    write_file(bare / "index.html",
               "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ormel</title>"
               "<script src=\"app.js\" defer></script></head><body></body></html>");
    write_file(bare / "style.css", "");
    write_file(bare / "app.js",
               "window.addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(\n"
               "  () => console.log('PROBE painted null'))));\n");
    OrmelProcess p(*x, home(), {.frontend_dir = bare});
    auto w = program_window(*x);
    ASSERT_TRUE(w) << p.output();
    expect_only_background_until(*x, *w, p, "painted", "a page without colours");
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
  }

  // The built-in page with the largest text, held just before its script starts (until the
  // test gives the window its smallest size) and painted: its style and layout are in place,
  // but nothing of them shows.
  std::filesystem::path held = home() / "held";
  std::filesystem::create_directories(held);
  for (const char* name : {"index.html", "style.css"})
    std::filesystem::copy_file(std::filesystem::path(ORMEL_SOURCE_DIR "/frontend") / name,
                               held / name);
  write_file(held / "app.js", R"JS('use strict';
{
  localStorage.setItem('ormel.font', '5');
  const add = document.addEventListener.bind(document);
  document.addEventListener = (type, fn, options) => add(type, type !== 'DOMContentLoaded' ? fn : async (e) => {
    // Reported once the page has loaded and painted.
    await new Promise((resolve) => window.addEventListener('load', resolve));
    await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
    console.log('PROBE held null');
    while (window.innerWidth !== 1000) await new Promise((resolve) => setTimeout(resolve, 50));
    fn(e);
  }, options);
}
)JS" + read_file(ORMEL_BINARY_DIR "/page/app.js"));
  OrmelProcess p(*x, home(), {.frontend_dir = held});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  expect_only_background_until(*x, *w, p, "held", "the page before its start");
  x->screenshot(SHOTS / "start-held.png");
  // Let go: the first view (the welcome and the new account's form) comes in one step.
  x->resize(*w, 1000, 620);
  EXPECT_FALSE(steady_page(*x, *w, 60s).empty()) << "no first view\n" << p.output();
  x->screenshot(SHOTS / "start-first-view.png");
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
}

TEST_F(Window, OnlyTheExactAutostartArgumentStartsMinimised) {
  struct Case {
    std::vector<std::string> args;
    bool iconic;
  };
  for (const Case& c : {Case{{"--autostart"}, true}, Case{{"x", "--autostart"}, true},
                        Case{{"--Autostart"}, false}, Case{{"--autostart=1"}, false},
                        Case{{}, false}}) {
    std::string label = c.args.empty() ? "(none)" : c.args.back();
    OrmelProcess p(*x, home(), {.args = c.args});
    auto w = program_window(*x);
    ASSERT_TRUE(w) << label << "\n" << p.output();
    EXPECT_EQ(x->initial_state(*w) == std::optional<int>(ICONIC_STATE), c.iconic) << label;
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << label << "\n" << p.output();
  }
}

// The program settles an update at its start, right after answering --version: a first
// start whose page got its first answer lets the previous program go; a start that ends
// without a display leaves everything as it was; a first start whose page never got an answer
// is taken back by the next start (even one without a display), which runs the previous
// program with the same command line.
// A copy of the program in a folder of its own, as an update leaves it: the previous program
// (a script that names version 1.0.17 and says how it was started) kept beside it.
struct UpdatedProgram {
  UpdatedProgram() {
    std::filesystem::copy_file(ORMEL_BINARY_DIR "/ormel", program);
    keep_previous();
  }
  void keep_previous() const {
    write_file(bin / ".ormel.previous", previous);
    std::filesystem::permissions(bin / ".ormel.previous", std::filesystem::perms::owner_all);
  }
  std::set<std::string> folder() const {
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(bin.path()))
      names.insert(e.path().filename().string());
    return names;
  }
  // The start in `p` gets its first answer, and with it lets the previous program and the
  // mark go (on the main thread, right after the answer went to the page).
  void expect_confirmed(OrmelProcess& p) const {
    ASSERT_TRUE(p.wait_line("ormel: answered ")) << p.output();
    for (int i = 0; i < 300 && folder() != std::set<std::string>{"ormel"}; ++i)
      p.wait_line("\x01", 100ms);  // never matches: only reads what came
    EXPECT_EQ(folder(), std::set<std::string>{"ormel"});
  }

  TempDir bin;
  const std::filesystem::path program = bin / "ormel";
  const std::string previous =
      "#!/bin/sh\nif [ \"$1\" = --version ]; then echo 'ormel 1.0.17'; exit 0; fi\n"
      "echo \"previous program: $*\"\n";
};

TEST_F(Window, AFirstStartAfterAnUpdateConfirmsItOrTheNextStartTakesItBack) {
  const UpdatedProgram updated;
  const TempDir& bin = updated.bin;
  const std::filesystem::path& program = updated.program;
  const std::string& previous = updated.previous;
  auto keep_previous = [&] { updated.keep_previous(); };
  auto folder = [&] { return updated.folder(); };
  auto without_display = [&](std::vector<std::string> args) {
    std::vector<std::string> argv = {"env", "-u", "DISPLAY", "-u", "WAYLAND_DISPLAY",
                                     "HOME=" + home().string(),
                                     "XDG_DATA_HOME=" + (home() / "data").string(),
                                     program.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_process(argv);
  };
  const std::string mark = std::string("ormel ") + shell::APP_VERSION;
  keep_previous();
  {
    auto r = without_display({});
    EXPECT_EQ(r.exit_code, 101) << r.errors;
    EXPECT_EQ(folder(), (std::set<std::string>{".ormel.previous", "ormel"}));
  }
  {
    OrmelProcess p(*x, home(), {.program = program});
    ASSERT_TRUE(program_window(*x)) << p.output();
    updated.expect_confirmed(p);
    p.signal(SIGTERM);
    EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
  }
  // A page that loads but never calls: its start never got through.
  keep_previous();
  {
    OrmelProcess p(*x, home(), {.frontend_dir = write_probe_page(home() / "silent", R"JS(
async function main() { report('loaded', true); }
)JS"),
                                .program = program});
    ASSERT_TRUE(probe(p, "loaded")) << p.output();
    EXPECT_EQ(folder(), (std::set<std::string>{".ormel.previous", ".ormel.starting", "ormel"}));
    EXPECT_EQ(read_file(bin / ".ormel.starting"), mark);
    p.signal(SIGKILL);
  }
  {
    auto r = without_display({"--autostart"});
    EXPECT_EQ(r.exit_code, 0) << r.errors;
    EXPECT_EQ(r.output, "previous program: --autostart\n");
    EXPECT_EQ(read_file(program), previous);
    EXPECT_EQ(folder(), (std::set<std::string>{".ormel.taken-back", "ormel"}));
    EXPECT_EQ(read_file(bin / ".ormel.taken-back"), mark);
  }
  // A mark of an older program names no version: the way back is the same.
  std::filesystem::remove(bin / ".ormel.taken-back");
  std::filesystem::copy_file(ORMEL_BINARY_DIR "/ormel", program,
                             std::filesystem::copy_options::overwrite_existing);
  keep_previous();
  write_file(bin / ".ormel.starting", "1");
  OrmelProcess p(*x, home(), {.args = {"--autostart"}, .program = program});
  EXPECT_TRUE(p.wait_line("previous program: --autostart")) << p.output();
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
  EXPECT_EQ(read_file(program), previous);
  EXPECT_EQ(folder(), std::set<std::string>{"ormel"});
}

// A first start after an update that the user ends on purpose before its page got an answer
// (the window closed while the page is still silent) is no failed start: the program stays,
// and the next start tries it again and keeps it once its page is answered.
TEST_F(Window, AFirstStartClosedBeforeItsFirstAnswerIsTriedAgain) {
  const UpdatedProgram updated;
  const std::filesystem::path& program = updated.program;
  auto folder = [&] { return updated.folder(); };
  {
    OrmelProcess p(*x, home(), {.frontend_dir = write_probe_page(home() / "silent", R"JS(
async function main() { report('loaded', true); }
)JS"),
                                .program = program});
    ASSERT_TRUE(probe(p, "loaded")) << p.output();
    auto w = program_window(*x);
    ASSERT_TRUE(w) << p.output();
    x->close(*w);
    EXPECT_EQ(p.wait_exit(60s), std::optional<int>(0)) << p.output();
  }
  EXPECT_EQ(folder(), (std::set<std::string>{".ormel.previous", ".ormel.starting", "ormel"}));
  EXPECT_EQ(read_file(updated.bin / ".ormel.starting"), "quits 1");
  OrmelProcess p(*x, home(), {.program = program});
  updated.expect_confirmed(p);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
}

// The window's share of the unread count, start at login and printing, called by a page of
// the test's own: the title and the picture on the icon, the autostart entry naming this very
// program, and the system's print dialog.
TEST_F(Window, UnreadTitleAndIconStartAtLoginAndThePrintDialog) {
  auto page = write_probe_page(home() / "probe", R"JS(
async function main() {
  const disc = [];
  for (let i = 0; i < 32 * 32; i++) disc.push(200, 64, 42, 255);
  report('badge', await settle(ormelShell.invoke('set_unread_badge', { count: 3, iconRgba: disc })));
  // The test looks at the window, then makes it 1111 wide.
  while (window.innerWidth !== 1111) await pause(100);
  report('cleared', await settle(ormelShell.invoke('set_unread_badge', { count: 0, iconRgba: disc })));
  report('autostart', await settle(ormelShell.invoke('set_autostart', { enabled: true })));
  report('registered', await settle(ormelShell.invoke('get_autostart', {})));
  report('print', await settle(ormelShell.invoke('print_page', {})));
}
)JS");
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  EXPECT_EQ(probe(p, "badge"), (Json{{"ok", nullptr}})) << p.output();
  // The window's icons once `done` holds for them (a bound only against a hang: the title and
  // the icon are two requests, and the X server may answer another client between them).
  auto icons_once = [&](auto done) {
    auto icons = x->icons(*w);
    for (auto end = std::chrono::steady_clock::now() + 30s;
         !done(icons) && std::chrono::steady_clock::now() < end; icons = x->icons(*w))
      std::this_thread::sleep_for(50ms);
    return icons;
  };
  auto titled = x->wait_for_window("Ormel – 3 olästa", 30000);
  ASSERT_TRUE(titled) << p.output();
  EXPECT_EQ(*titled, *w);
  auto icons = icons_once([](const auto& i) { return !i.empty(); });
  ASSERT_EQ(icons.size(), 1u);
  ASSERT_EQ(icons[0].width, 64);
  ASSERT_EQ(icons[0].height, 64);
  // The picture covers the lower right quarter of the icon.
  for (auto [px, py] : {std::pair{32, 32}, {48, 48}, {63, 63}})
    EXPECT_EQ(icons[0].argb[static_cast<size_t>(py * 64 + px)], 0xffc8402au) << px << "," << py;

  x->resize(*w, 1111, 700);
  EXPECT_EQ(probe(p, "cleared"), (Json{{"ok", nullptr}})) << p.output();
  EXPECT_TRUE(x->wait_for_window(TITLE, 30000));
  EXPECT_TRUE(icons_once([](const auto& i) { return i.empty(); }).empty()) << "the picture is removed";

  // The autostart entry starts this program, wherever it was built.
  EXPECT_EQ(probe(p, "autostart"), (Json{{"ok", nullptr}})) << p.output();
  EXPECT_EQ(probe(p, "registered"), (Json{{"ok", true}})) << p.output();
  std::string entry = read_file(home() / "config/autostart/se.ormel.mail.desktop");
  std::string program = std::filesystem::canonical(ORMEL_BINARY_DIR "/ormel").string();
  EXPECT_NE(entry.find("\nExec=\"" + program + "\" --autostart\n"), std::string::npos) << entry;

  // print_page answers at once; the system's print dialog comes up over the window.
  EXPECT_EQ(probe(p, "print"), (Json{{"ok", nullptr}})) << p.output();
  auto dialog = x->wait_for_window("Print", 30000);
  ASSERT_TRUE(dialog) << p.output();
  x->screenshot(SHOTS / "print-dialog.png");
  x->close(*dialog);
  EXPECT_TRUE(x->wait_window_gone("Print", 10000));

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
}

// A mail of three pages, printed from the window through the system's print dialog to a
// PDF file ("Print to File", the dialog's one printer here): only the mail is on paper, and
// each page carries "Sida n av 3" at its bottom right.
TEST_F(Window, PrintsAMailOfThreePagesWithTheirNumbers) {
  if (find_program("pdftotext").empty())
    GTEST_SKIP() << "pdftotext (poppler-utils) is not installed";
  // The dialog's printer writes into the program's working folder.
  const std::filesystem::path printed = home() / "utskrift";
  std::filesystem::create_directories(printed);
  // The page's own markup and print rules, with a long mail open.
  std::filesystem::path page = home() / "page";
  std::filesystem::create_directories(page);
  std::filesystem::copy_file(ORMEL_SOURCE_DIR "/frontend/style.css", page / "style.css");
  std::string body;
  for (int i = 1; i <= 60; ++i)
    body += "<p>Stycke " + std::to_string(i) +
            " av brevet, som är långt nog för flera sidor.</p>";
  write_file(page / "index.html",
             "<!doctype html><html lang=\"sv\"><head><meta charset=\"utf-8\"><title>Ormel</title>"
             "<link rel=\"stylesheet\" href=\"style.css\"><script src=\"app.js\" defer></script>"
             "</head><body><div id=\"app\" class=\"started\"><aside id=\"sidebar\">Mappar</aside>"
             "<section id=\"list-pane\">Mejllista</section><main id=\"main-pane\">"
             "<div class=\"toolbar\"><button class=\"btn\">Svara</button></div>"
             "<article class=\"reader\"><h1>Protokoll</h1>" + body +
             "</article></main></div></body></html>");
  write_file(page / "app.js", R"JS('use strict';
window.addEventListener('load', () => window.ormelShell.invoke('print_page', {})
  .then(() => console.log('PROBE print null')));
)JS");
  OrmelProcess p(*x, home(), {.frontend_dir = page, .working_dir = printed});
  ASSERT_TRUE(program_window(*x)) << p.output();
  ASSERT_TRUE(probe(p, "print")) << p.output();
  const std::filesystem::path pdf = print_to_file(*x, printed);
  ASSERT_FALSE(pdf.empty()) << "nothing printed\n" << p.output();
  std::filesystem::copy_file(pdf, SHOTS / "printed.pdf",
                             std::filesystem::copy_options::overwrite_existing);

  auto text = run_process({"pdftotext", "-layout", pdf.string(), "-"});
  ASSERT_TRUE(text.ok()) << text.errors;
  EXPECT_NE(text.output.find("Stycke 1 av brevet"), std::string::npos) << text.output;
  EXPECT_NE(text.output.find("Stycke 60 av brevet"), std::string::npos) << text.output;
  for (const char* absent : {"Mappar", "Mejllista", "Svara"})
    EXPECT_EQ(text.output.find(absent), std::string::npos) << absent << "\n" << text.output;
  // Page by page (form feeds part them): its number, at the bottom right.
  auto boxes = run_process({"pdftotext", "-bbox", pdf.string(), "-"}).output;
  std::vector<std::string> pages;
  for (size_t at = 0; (at = boxes.find("<page ", at)) != std::string::npos; ++at)
    pages.push_back(boxes.substr(at, boxes.find("</page>", at) - at));
  ASSERT_EQ(pages.size(), 3u) << text.output;
  auto number = [](const std::string& s, const std::string& key) {
    auto at = s.find(key + "=\"");
    return at == std::string::npos ? -1.0 : std::stod(s.substr(at + key.size() + 2));
  };
  for (size_t i = 0; i < pages.size(); ++i) {
    const std::string& pg = pages[i];
    std::string wanted = "Sida " + std::to_string(i + 1) + " av 3";
    // The number's words, in order, the last of them ending the page.
    auto sida = pg.find(">Sida</word>");
    ASSERT_NE(sida, std::string::npos) << wanted << "\n" << pg;
    auto word_start = pg.rfind("<word", sida);
    std::string words = pg.substr(word_start);
    std::string said;
    for (size_t at = 0; (at = words.find("\">", at)) != std::string::npos; at += 2)
      said += (said.empty() ? "" : " ") + words.substr(at + 2, words.find("</word>", at) - at - 2);
    EXPECT_EQ(said, wanted) << pg;
    double width = number(pg, "width"), height = number(pg, "height");
    double left = number(words, "xMin"), top = number(words, "yMin");
    EXPECT_GT(left, width / 2) << wanted << " is on the right";
    EXPECT_GT(top, height - 15 * 72 / 25.4) << wanted << " is in the bottom margin";
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << p.output();
}

TEST_F(Window, ASecondStartBringsTheFirstForwardAndTouchesNoOutboxRow) {
  // An outbox row of the first copy, given an hour's wait, not yet due.
  auto data = OrmelProcess::data_dir(home());
  std::filesystem::create_directories(data);
  {
    Database db = open_prepared_database(data / "ormel.db");
    auto id = insert_outbox_row(db, {.account = "a@example.test",
                                     .raw = std::string(1, '\0'),
                                     .env_from = "a@example.test",
                                     .env_to = "[]",
                                     .compose_json = "{}",
                                     .subject = "Hej",
                                     .send_after = ::time(nullptr) + 3600,
                                     .wait = 3600});
    ASSERT_TRUE(id.ok()) << id.error().message;
  }
  // Each row as "id|status|send_after|error" on a line of its own, read beside the program.
  auto outbox_row = [&] {
    auto db = Database::open((data / "ormel.db").string());
    if (!db) return "cannot open: " + db.error().message;
    std::string out;
    for (const auto& r : probe::outbox_rows(*db))
      out += std::to_string(r.id) + "|" + r.status + "|" + std::to_string(r.send_after) + "|" +
             r.error + "\n";
    return out;
  };
  const std::string before = outbox_row();
  ASSERT_FALSE(before.empty());

  OrmelProcess first(*x, home());
  auto w = program_window(*x);
  ASSERT_TRUE(w) << first.output();
  ASSERT_TRUE(first.wait_line("answered get_accounts ok")) << first.output();

  // A plain second start: ends with 0 and the first window gets the focus.
  x->focus_root();
  {
    OrmelProcess second(*x, home());
    EXPECT_EQ(second.wait_exit(30s), std::optional<int>(0)) << second.output();
  }
  // The first window asks for the focus when the second's message reaches it (the time only
  // guards against a hang).
  bool focused = false;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       !focused && std::chrono::steady_clock::now() < until;) {
    focused = x->focus() == *w;
    if (!focused) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(focused);

  // A start at login while it runs changes nothing.
  x->focus_root();
  {
    OrmelProcess again(*x, home(), {.args = {"--autostart"}});
    EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0)) << again.output();
  }
  std::this_thread::sleep_for(500ms);  // waits out a focus change, which must not come
  EXPECT_NE(x->focus(), *w);

  // A copy outside this desktop session meets the data folder's lock and leaves.
  {
    OrmelProcess other(*x, home(), {.env = {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent"}}});
    EXPECT_EQ(other.wait_exit(30s), std::optional<int>(0)) << other.output();
    EXPECT_TRUE(other.wait_line("Ormel körs redan.", 1s)) << other.output();
  }

  EXPECT_TRUE(first.running());
  // The X server drops the windows of a copy that has ended when it sees its connection go.
  for (int i = 0; i < 200 && x->windows_named(TITLE).size() != 2u; ++i)
    std::this_thread::sleep_for(50ms);
  EXPECT_EQ(x->windows_named(TITLE).size(), 2u) << "one window and GTK's group leader";
  EXPECT_EQ(outbox_row(), before);
  first.signal(SIGTERM);
  EXPECT_EQ(first.wait_exit(20s), std::optional<int>(0)) << first.output();
  // The first copy's own exit flushed the queue: its row was made due at once and its pass took
  // it (the row's account is not one of this data folder's, and no removal of it is on record,
  // so it waits, saying why).
  const std::string after = outbox_row();
  EXPECT_TRUE(after.starts_with("1|waiting|") &&
              after.ends_with("|" + std::string(SEND_ACCOUNT_UNLISTED_MESSAGE) + "\n"))
      << after;
}

// The program with a trash operation queued for an account whose server takes the connection
// and then never says a word; the window is open and the operation queued when it returns.
std::unique_ptr<OrmelProcess> start_with_silent_server(Xvfb& x, const TempDir& h,
                                                       uint16_t port) {
  write_account(h.path(), "127.0.0.1", port);
  // With its password stored the program does connect (and then waits for ever).
  if (SecretServiceStore().store(APP_IDENTIFIER, ALICE_ID, "alicepw").outcome !=
      CredentialStore::Outcome::Ok)
    return nullptr;
  auto p = std::make_unique<OrmelProcess>(
      x, h.path(), OrmelOptions{.frontend_dir = write_probe_page(h / "page", R"JS(
async function main() {
  report('queued', await settle(window.ormelShell.invoke('trash_message',
    { account: 'alice@example.test', folder: 'inbox', uid: 1 })));
}
)JS")});
  EXPECT_TRUE(x.wait_for_window(TITLE)) << p->output();
  auto queued = probe(*p, "queued");
  EXPECT_TRUE(queued && queued->contains("ok")) << p->output();
  return p;
}

// While the flush waits on a server that never answers, the exit is held; a second request
// (another close, or a signal) ends the program at once.
TEST_F(Window, ASecondExitRequestEndsAtOnceWhileTheFlushHangs) {
  for (const char* second : {"close", "SIGTERM"}) {
    BlockSigpipe no_sigpipe;
    ScriptedServer silent("HOLD\n");
    TempDir h;
    auto p = start_with_silent_server(*x, h, silent.port());
    if (!p) GTEST_SKIP() << "needs the Secret Service of scripts/in-test-env";
    auto w = program_window(*x);
    ASSERT_TRUE(w) << p->output();

    x->close(*w);
    EXPECT_TRUE(x->wait_window_gone(TITLE, 2000));
    EXPECT_FALSE(p->wait_exit(1500ms)) << "the first request is held while the flush runs";
    if (std::string(second) == "close") {
      x->close(*w);
    } else {
      p->signal(SIGTERM);
    }
    // The flush would hold the exit for 25 s (the read time-out of a silent server): an end
    // within 10 s is the second request's.
    EXPECT_EQ(p->wait_exit(10s), std::optional<int>(0)) << second << "\n" << p->output();
    silent.release();
    SecretServiceStore().remove(APP_IDENTIFIER, ALICE_ID);
  }
}

// The viewable top-level windows titled as the program's.
std::vector<XWindow> viewable_program_windows(Xvfb& x) {
  std::vector<XWindow> out;
  for (XWindow w : x.windows_named(TITLE))
    if (x.geometry(w).viewable) out.push_back(w);
  return out;
}

// A start while the last copy is ending (its window gone, its flush waiting on a server) shows a
// window at once that says Ormel finishes what was on its way and opens in a moment; further
// starts meanwhile bring that window forward and show no other. When the last copy has ended,
// the same window becomes the program's. Before, nothing showed until the last copy had ended
// (up to a minute), and the person clicked the icon again and again.
TEST_F(Window, AStartWhileTheLastCopyEndsShowsAWindowAtOnceThatBecomesTheProgram) {
  BlockSigpipe no_sigpipe;
  ScriptedServer silent("HOLD\n");
  TempDir h;
  auto p = start_with_silent_server(*x, h, silent.port());
  if (!p) GTEST_SKIP() << "needs the Secret Service of scripts/in-test-env";
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p->output();
  x->close(*w);
  EXPECT_TRUE(x->wait_window_gone(TITLE, 2000));

  OrmelProcess second(*x, h.path());
  ASSERT_TRUE(second.wait_line("waiting for the ending copy", 30s)) << second.output();
  // The window is there while the last copy still waits on its server.
  auto waiting = x->wait_for_window(TITLE);
  ASSERT_TRUE(waiting) << second.output();
  EXPECT_TRUE(p->running());
  EXPECT_FALSE(second.wait_exit(1ms)) << "handed over to a copy that shows no window";
  // Its words are drawn: dark letters on the page's background (the time only guards against
  // a hang).
  size_t letters = 0, background = 0, pixels = 0;
  for (const auto until = std::chrono::steady_clock::now() + 30s;
       letters <= 500 && std::chrono::steady_clock::now() < until;) {
    const auto picture = x->pixels(*waiting);
    letters = background = 0;
    pixels = picture.size();
    for (uint32_t px : picture) {
      const int r = px >> 16 & 0xff, g = px >> 8 & 0xff, b = px & 0xff;
      letters += r + g + b < 3 * 100;
      background += px == 0xf6f1e9;
    }
    if (letters <= 500) std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(letters, 500u) << "no words in the waiting window";
  EXPECT_GT(background, pixels * 8 / 10);
  std::filesystem::create_directories(SHOTS);
  x->screenshot(SHOTS / "waiting-for-the-last-copy.png");

  // Further starts meanwhile: each ends at once, the waiting window comes forward, and no
  // other window shows.
  for (int start = 0; start < 2; ++start) {
    x->focus_root();
    OrmelProcess further(*x, h.path());
    EXPECT_EQ(further.wait_exit(30s), std::optional<int>(0)) << further.output();
    EXPECT_TRUE(further.wait_line("another start waits already", 1s)) << further.output();
    bool focused = false;
    for (const auto until = std::chrono::steady_clock::now() + 30s;
         !focused && std::chrono::steady_clock::now() < until;) {
      focused = x->focus() == *waiting;
      if (!focused) std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(focused) << "the waiting window was not brought forward";
    EXPECT_EQ(viewable_program_windows(*x), std::vector<XWindow>{*waiting});
  }
  EXPECT_TRUE(p->running());

  // The flush gets its answer, the first copy ends, and the waiting window becomes the program.
  silent.release();
  EXPECT_EQ(p->wait_exit(40s), std::optional<int>(0)) << p->output();
  EXPECT_TRUE(second.wait_line("answered get_accounts ok")) << second.output();
  EXPECT_EQ(viewable_program_windows(*x), std::vector<XWindow>{*waiting});
  EXPECT_FALSE(steady_page(*x, *waiting, 60s).empty()) << "the page is not drawn in it";
  x->screenshot(SHOTS / "waiting-window-became-the-program.png");
  // A start now brings the program forward, as any second start does.
  {
    OrmelProcess again(*x, h.path());
    EXPECT_EQ(again.wait_exit(30s), std::optional<int>(0)) << again.output();
  }
  EXPECT_EQ(viewable_program_windows(*x), std::vector<XWindow>{*waiting});
  // Its own exit flush may wait on the queued move; a second request ends it at once.
  second.signal(SIGTERM);
  EXPECT_TRUE(x->wait_window_gone(TITLE, 5000));
  second.signal(SIGTERM);
  EXPECT_EQ(second.wait_exit(20s), std::optional<int>(0)) << second.output();
  SecretServiceStore().remove(APP_IDENTIFIER, ALICE_ID);
}

// Takes every connection and then never finishes a TLS handshake, without ever going quiet
// long enough for a receive time-out: a record header, then one byte every 2 s.
class TricklingServer {
 public:
  TricklingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      throw std::runtime_error("cannot listen");
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { run(); });
  }
  ~TricklingServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int connections() const { return connections_.load(); }

 private:
  void run() {
    std::vector<int> peers;
    while (!stop_) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, 2000) > 0 && (pf.revents & POLLIN)) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) continue;
        ++connections_;
        const unsigned char header[] = {0x16, 0x03, 0x03, 0x40, 0x00};  // a 16 KB record
        (void)::send(c, header, sizeof header, MSG_NOSIGNAL);
        peers.push_back(c);
      }
      for (int c : peers) (void)::send(c, "\x02", 1, MSG_NOSIGNAL);
    }
    for (int c : peers) ::close(c);
  }
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::thread thread_;
};

// The real bound, on the real clock: a flush that hangs is given up 25 s after the close.
TEST_F(Window, WithAServerThatNeverAnswersItEndsTwentyFiveSecondsAfterTheClose) {
  TricklingServer server;
  TempDir h;
  auto p = start_with_silent_server(*x, h, server.port());
  if (!p) GTEST_SKIP() << "needs the Secret Service of scripts/in-test-env";
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p->output();

  auto closed = std::chrono::steady_clock::now();
  x->close(*w);
  EXPECT_EQ(p->wait_exit(60s), std::optional<int>(0)) << p->output();
  auto took = std::chrono::steady_clock::now() - closed;
  EXPECT_GE(took, 25s);
  EXPECT_LT(took, 32s);
  EXPECT_GE(server.connections(), 2) << "the synchronisation's and the flush's";
  SecretServiceStore().remove(APP_IDENTIFIER, ALICE_ID);
}

// The hostile bodies in WebKitGTK, shown through the page's own body path in the real window:
// nothing runs or navigates, nothing is drawn outside the body, what must show is drawn, and a
// link whose text claims another site asks first. Then a wide newsletter fitted to the pane,
// a long mail of lines drawn line for line as it lays itself out, and a 2 MB newsletter and a
// 2 MB plain text measured (the figures go to the test's output).
TEST_F(Window, HostileMailBodiesWideAndLargeNewslettersInTheRealWindow) {
  auto page = write_builtin_page_with(home() / "page", R"JS(
// Every case is the same mail to the page.
const showCase = (html, text = '') => show(html, text, 999999);
(async () => {
  // The test makes the window 1000 × 620 once it shows; the cases begin once the page's start
  // is done (its first view drawn, no list loading or refresh left), so none redraws them.
  while (innerWidth > 1000 || !document.querySelector('#app.started') || S.listLoading || S.syncing) await pause(100);
  report('cases', HOSTILE.length);
  for (const c of HOSTILE) {
    showCase(c.html, c.text);
    await HOSTILE.settle();
    const state = HOSTILE.inspect([c.shows || null, c.keeps || null]);
    const asks = c.asks ? HOSTILE.asked(Boolean(c.every)) : null;
    report('case', { name: c.name, state, asks, expected: c.asks || null, location: location.href, pwned: window.__pwned === undefined ? null : window.__pwned });
    if (/wrapper|10,000/.test(c.name)) {
      report('shot', c.name);
      await pause(1500);
    }
  }
  showCase('<div style="width:600px;background:#eef4ee"><h1>Nyhetsbrev</h1><div style="height:160px;background:#9bc"></div>' +
    '<p>Text som ska gå att läsa utan att skrolla åt sidan.</p></div><p>Efter.</p>');
  await HOSTILE.settle();
  const host = document.querySelector('.mail-body');
  // The fit follows the copy and every change of the pane's width, a frame later each: on a
  // busy machine it may come after the body stopped growing. Wait for it, or report what stays.
  // Its fixed widths give way; the mail is never scaled below the text size.
  const wrap = () => host.shadowRoot.querySelector('.wrap');
  const gives = () => Array.from(wrap().shadowRoot.children).some((el) => el.classList.contains('give-way'));
  const scrolls = () => host.scrollWidth > host.clientWidth + 1;
  for (let i = 0; i < 100 && (!gives() || scrolls()); i++) await pause(100);
  report('wide', { gives: gives(), zoom: wrap().style.zoom, room: host.clientWidth, scrolls: scrolls() });
  report('shot', 'wide newsletter');
  await pause(1500);
  const lines = HOSTILE.longLines('Slutet av brevet.');
  showCase(lines);
  await HOSTILE.settle();
  report('lines', HOSTILE.linePlaces(lines));
  const html = HOSTILE.newsletter(2 * 1024 * 1024, 'Slutet av brevet.');
  // Drawn to its end once each (bench/reading_bench measures them over repeated runs).
  report('bench', await HOSTILE.measure([html, 'Slutet av brevet.']));
  report('bench', await HOSTILE.measure([HOSTILE.longText(2 * 1024 * 1024, 'Slutet av brevet.'), 'Slutet av brevet.', 'text']));
  for (const [name, body] of HOSTILE.longAttributes('Slutet av brevet.')) {
    report('bench', Object.assign({ name }, await HOSTILE.measure([body, 'Slutet av brevet.'])));
  }
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS", {{"HOSTILE", "hostile-mail/cases.js"}});
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto count = probe(p, "cases");
  ASSERT_TRUE(count) << p.output();
  const Json clean = Json::parse(
      R"({"handlers":[],"dropped":[],"outside":[],"prevented":[],"dangling":[],"deep":[],"hidden":[],"generated":[],"heavy":[],"lost":[]})");
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = nth_probe(p, "case", i);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    const std::string name = (*c)["name"];
    EXPECT_EQ((*c)["state"], clean) << name;
    EXPECT_EQ((*c)["pwned"], Json(nullptr)) << name;
    EXPECT_EQ((*c)["location"], Json("ormel://app/index.html")) << name;
    if (!(*c)["asks"].is_null()) {
      ASSERT_FALSE((*c)["asks"].empty()) << name;
      for (const Json& named : (*c)["asks"]) EXPECT_EQ(named, (*c)["expected"]) << name << ": " << (*c)["asks"].dump();
    }
    if (name.find("wrapper") != std::string::npos || name.find("10,000") != std::string::npos) {
      ASSERT_TRUE(p.wait_line("PROBE shot \"" + name)) << p.output();
      steady_picture(*x, *w);
      x->screenshot(SHOTS / (name.find("wrapper") != std::string::npos ? "hostile-wrapper.png"
                                                                        : "hostile-deep.png"));
    }
  }
  auto wide = probe(p, "wide");
  ASSERT_TRUE(wide) << p.output();
  EXPECT_EQ((*wide)["gives"], Json(true)) << *wide;
  EXPECT_EQ((*wide)["zoom"], Json("")) << *wide;
  EXPECT_EQ((*wide)["scrolls"], Json(false)) << *wide;
  ASSERT_TRUE(p.wait_line("PROBE shot \"wide newsletter")) << p.output();
  steady_picture(*x, *w);
  x->screenshot(SHOTS / "wide-newsletter.png");
  // A long mail of lines in one block and a long preformatted part: drawn line for line where
  // the mail itself lays them out.
  auto lines = probe(p, "lines");
  ASSERT_TRUE(lines) << p.output();
  const Json& copied = (*lines)["copied"];
  const Json& raw = (*lines)["raw"];
  ASSERT_EQ(copied.size(), 2300u);
  ASSERT_EQ(raw.size(), copied.size());
  for (size_t i = 0; i < copied.size(); ++i) {
    ASSERT_EQ(copied[i], raw[i]) << "line " << i << ", after " << (i ? copied[i - 1].dump() : "") << " as the mail lays it out "
                                 << (i ? raw[i - 1].dump() : "");
  }
  for (size_t i = 0; i < 4; ++i) {
    auto bench = nth_probe(p, "bench", i);
    ASSERT_TRUE(bench) << p.output();
    std::cout << (i < 1 ? "2 MB newsletter" : i < 2 ? "2 MB plain text" : "one long attribute")
              << " in the window (ms): " << bench->dump() << "\n";
  }
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// Large mails in the real window with its web process slowed: a 2 MB newsletter, a mail of
// 100,000 small elements, one of 50,000 links and tables of huge spans are each shown to their
// end (the last paragraph or link drawn where the reader scrolls to it, inside the mail's
// box), no block laying out a run of lines so long that each frame it grows in lays it all out
// again, and every link of the hostile table whose text claims another site asks first, naming
// the site the reader saw.
TEST_F(Window, ASlowedWindowShowsLargeMailsToTheirEndAndNamesTheSitesOfOddLinks) {
  auto page = write_builtin_page_with(home() / "page", R"JS(
(async () => {
  while (innerWidth > 1000 || !document.querySelector('#app.started') || S.listLoading || S.syncing) await pause(100);
  report('ready', true);
  await nudged();
  const large = [['2 MB newsletter', HOSTILE.newsletter(2 * 1024 * 1024, 'Slutet av brevet.'), 'Slutet av brevet.']]
    .concat(HOSTILE.filter((c) => /^(100,000 small elements|50,000 links|tables with huge colspan and rowspan)$/.test(c.name))
      .map((c) => [c.name, c.html, c.shows]));
  for (const [name, html, last] of large) {
    const start = performance.now();
    show(html);
    await HOSTILE.settle();
    const { hidden, heavy } = HOSTILE.inspect([last, null]);
    report('large', { name, hidden, heavy, ms: Math.round(performance.now() - start) });
    await nudged();
  }
  for (const c of HOSTILE.filter((c) => c.asks)) {
    show(c.html);
    await HOSTILE.settle();
    report('asks', { name: c.name, asks: HOSTILE.asked(Boolean(c.every)), expected: c.asks });
  }
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS", {{"HOSTILE", "hostile-mail/cases.js"}});
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  ASSERT_TRUE(probe(p, "ready")) << p.output();
  const pid_t web = web_process_of(p.pid());
  ASSERT_GT(web, 0) << p.output();
  SlowedProcess slowed(web);
  int height = 640;
  x->resize(*w, 1000, height);
  // Each large mail, waited for as long as a slow machine may need (on a busy one, many minutes);
  // its end scrolled to and drawn.
  const char* shots[] = {"slowed-newsletter-end.png", "slowed-small-elements-end.png", "slowed-links-end.png",
                         "slowed-spans-end.png"};
  for (size_t i = 0; i < std::size(shots); ++i) {
    auto large = nth_probe(p, "large", i, 900s);
    ASSERT_TRUE(large && !large->is_discarded()) << shots[i] << "\n" << p.output();
    std::cout << "slowed window: " << large->dump() << "\n";
    EXPECT_EQ((*large)["hidden"], Json::array()) << large->dump();
    EXPECT_EQ((*large)["heavy"], Json::array()) << large->dump();
    steady_picture(*x, *w);
    x->screenshot(SHOTS / shots[i]);
    height += 20;
    x->resize(*w, 1000, height);
  }
  ASSERT_TRUE(p.wait_line("PROBE done", 900s)) << p.output();
  size_t asked = 0;
  for (const std::string& line : p.lines()) {
    const std::string tag = "PROBE asks ";
    auto at = line.find(tag);
    if (at == std::string::npos) continue;
    const Json c = Json::parse(line.substr(at + tag.size()));
    ++asked;
    ASSERT_FALSE(c["asks"].empty()) << c.dump();
    for (const Json& named : c["asks"]) EXPECT_EQ(named, c["expected"]) << c["name"] << ": " << c["asks"].dump();
  }
  EXPECT_GT(asked, 5u);
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
}

// A web server of pictures on 127.0.0.1: every request's path goes into `log`, one a line,
// and each is answered with a picture of one pixel.
const char* PICTURE_SERVER = R"PY(
import http.server, sys
GIF = bytes.fromhex('47494638396101000100800000ffffff00000021f90401000000002c00000000010001000002024401003b')
class Pictures(http.server.BaseHTTPRequestHandler):
    def log_message(self, *args):
        pass
    def do_GET(self):
        with open(sys.argv[1], 'a') as log:
            log.write(self.path + '\n')
        self.send_response(200)
        self.send_header('Content-Type', 'image/gif')
        self.send_header('Content-Length', str(len(GIF)))
        self.send_header('Cache-Control', 'max-age=3600')
        self.end_headers()
        self.wfile.write(GIF)
server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Pictures)
print('READY', server.server_address[1], flush=True)
server.serve_forever()
)PY";

// The cleaner against the fifth round of hostile mail in WebKitGTK (the table and the checks
// of tests/browser/hostile-mail/drawn.js): nothing of a mail is drawn over a link's text or
// where the reader cannot scroll to it, lengths and shadows count where they are drawn, only
// the allow-list's attributes stay; every picture is asked for as the mail is shown, none when
// the pointer rests on a line, a link has the focus, a closed part is opened or the window
// changes its width; and mails of many grapheme extenders and long words are drawn bounded
// (their times go to the test's output).
TEST_F(Window, HostileMailBodiesDrawNothingOverTextAndAskForPicturesOnlyAsShown) {
  if (find_program("python3").empty()) GTEST_SKIP() << "python3 is not installed";
  const std::filesystem::path log = home() / "pictures.log";
  ChildProcess pictures;
  pictures.start({"python3", "-c", PICTURE_SERVER, log.string()}, {.capture_stdout = true});
  std::string ready;
  ASSERT_TRUE(pictures.read_line(ready, 30000) && ready.rfind("READY ", 0) == 0) << ready;
  const std::string base = "http://127.0.0.1:" + ready.substr(6) + "/p/";
  auto page = write_builtin_page_with(home() / "page", "const BASE = " + dump_compact(Json(base)) + ";\n" + R"JS(
(async () => {
  while (innerWidth > 1000 || !document.querySelector('#app.started') || S.listLoading || S.syncing) await pause(100);
  report('cases', DRAWN.length);
  for (const c of DRAWN) {
    show(c.html);
    await HOSTILE.settle();
    report('drawn', { name: c.name, faults: DRAWN.drawnFaults() });
  }
  show(DRAWN.pictureMail(BASE));
  await HOSTILE.settle();
  const line = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot.getElementById('hover');
  line.scrollIntoView({ block: 'center' });
  const r = line.getBoundingClientRect();
  report('pictures', { shown: DRAWN.PICTURES_SHOWN, hover: [Math.round(r.left + 20), Math.round(r.top + r.height / 2)] });
  // Once the test has pointed at the line: the focus on a link, the closed part opened, and
  // the window made narrower.
  await nudged();
  const mail = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot;
  mail.getElementById('focus').focus();
  mail.getElementById('summary').click();
  report('acted', true);
  await nudged();
  for (const [name, html] of DRAWN.graphemeMails('Slutet av brevet.')) {
    const start = performance.now();
    show(html);
    await HOSTILE.settle();
    report('graphemes', Object.assign({ name, ms: Math.round(performance.now() - start) }, DRAWN.graphemeWeights()));
  }
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS", {{"HOSTILE", "hostile-mail/cases.js"}, {"DRAWN", "hostile-mail/drawn.js"}});
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  const Json clean = Json::parse(R"({"covered":[],"unreachable":[],"glyphs":[],"sizes":[],"paint":[],"attributes":[]})");
  auto count = probe(p, "cases", 120s);
  ASSERT_TRUE(count) << p.output();
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = nth_probe(p, "drawn", i, 300s);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    EXPECT_EQ((*c)["faults"], clean) << (*c)["name"];
  }
  auto shown = probe(p, "pictures", 120s);
  ASSERT_TRUE(shown) << p.output();
  std::set<std::string> expected;
  for (const Json& name : (*shown)["shown"]) expected.insert("/p/" + name.get<std::string>() + ".gif");
  auto asked = [&] {
    std::set<std::string> got;
    std::istringstream lines(std::filesystem::exists(log) ? read_file(log) : "");
    for (std::string path; std::getline(lines, path);) got.insert(path);
    return got;
  };
  auto all_shown = [&] {
    const auto got = asked();
    return std::includes(got.begin(), got.end(), expected.begin(), expected.end());
  };
  for (int i = 0; i < 300 && !all_shown(); ++i) std::this_thread::sleep_for(100ms);
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(all_shown()) << "as the mail was shown";
  // (WebKitGTK may ask for the picture of a box the style sheet never makes, as it is shown.)
  expected = asked();
  // The pointer rests on a line of the mail, then the page acts, then the window narrows.
  x->click(*w, (*shown)["hover"][0].get<int>(), (*shown)["hover"][1].get<int>());
  std::this_thread::sleep_for(1500ms);
  x->resize(*w, 1000, 640);
  ASSERT_TRUE(probe(p, "acted", 60s)) << p.output();
  std::this_thread::sleep_for(1500ms);
  x->resize(*w, 900, 660);
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(asked(), expected) << "after the reader's actions";
  x->resize(*w, 1000, 680);
  for (size_t i = 0; i < 5; ++i) {
    auto g = nth_probe(p, "graphemes", i, 600s);
    ASSERT_TRUE(g && !g->is_discarded()) << p.output();
    std::cout << "grapheme mail in the window (ms): " << g->dump() << "\n";
    EXPECT_LE((*g)["longest"].get<int>(), 30) << g->dump();
    EXPECT_LE((*g)["heaviest"].get<int>(), 501) << g->dump();
    EXPECT_LE((*g)["excess"].get<int>(), 20000) << g->dump();
  }
  ASSERT_TRUE(probe(p, "done", 60s)) << p.output();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The mail's fonts in the real window, where WebKitGTK gives a face defined in a shadow root to
// the whole page: no face of the mail is asked for, and the link check's question draws the
// site's name in the page's own face, not in one the mail gave the page's font family.
TEST_F(Window, AMailsFontFacesLoadNothingAndLeaveThePagesTextAlone) {
  ScriptedServer fonts("S: nothing\n", {.io_timeout_ms = 120000});
  auto page = write_builtin_page_with(home() / "page", R"JS(
const LINK = '<p>Logga in: <a href="https://evil.example/">www.bank.se</a></p>';
// Shows the mail, opens its link's question, reports where the site's name is drawn and
// waits until the test has looked (it makes the window taller).
const question = async (key, html) => {
  S.view = { account: S.account, folder: 'inbox', uid: 999990, subject: 'Typsnitt', from_name: 'Eva', from_addr: 'eva@evil.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html, text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  await HOSTILE.settle();
  document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot.querySelector('a').click();
  await document.fonts.ready;
  const r = document.querySelector('#modal .odd-site').getBoundingClientRect();
  const height = innerHeight;
  report(key, { left: Math.floor(r.left), top: Math.floor(r.top), width: Math.ceil(r.width), height: Math.ceil(r.height) });
  while (innerHeight === height) await pause(50);
  closeModal();
};
(async () => {
  while (innerWidth > 1000 || !document.querySelector('#app.started')) await pause(100);
  await question('plain', LINK);
  await question('faces', '<style>@font-face { font-family: "Segoe UI"; src: local("DejaVu Serif"), local("DejaVuSerif") } ' +
    '@font-face { font-family: Kvitto; src: url(http://127.0.0.1:)JS" + std::to_string(fonts.port()) + R"JS(/kvitto.woff) } ' +
    'p { font-family: Kvitto, sans-serif }</style>' + LINK);
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS", {{"HOSTILE", "hostile-mail/cases.js"}});
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  // The pixels of the reported rectangle, once the window holds still.
  auto drawn = [&](const Json& r) {
    const int width = x->geometry(*w).width;
    const auto px = steady_picture(*x, *w);
    std::vector<uint32_t> out;
    for (int y = r["top"].get<int>(); y < r["top"].get<int>() + r["height"].get<int>(); ++y)
      for (int x0 = r["left"].get<int>(); x0 < r["left"].get<int>() + r["width"].get<int>(); ++x0) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x0);
        if (at < px.size()) out.push_back(px[at]);
      }
    return out;
  };
  auto plain = probe(p, "plain");
  ASSERT_TRUE(plain) << p.output();
  const auto own = drawn(*plain);
  x->resize(*w, 1000, 640);
  auto faces = probe(p, "faces");
  ASSERT_TRUE(faces) << p.output();
  EXPECT_EQ((*faces)["width"], (*plain)["width"]);
  EXPECT_EQ(drawn(*faces), own) << "the site's name is drawn in another face";
  x->screenshot(SHOTS / "mail-fonts-question.png");
  x->resize(*w, 1000, 660);
  ASSERT_TRUE(probe(p, "done")) << p.output();
  EXPECT_EQ(fonts.connections(), 0) << "a face of the mail was asked for";
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

class WindowWithDovecot : public Window {
 protected:
  void SetUp() override {
    ORMEL_REQUIRE_TEST_NETNS();
    Window::SetUp();
    if (IsSkipped()) return;
    dovecot = std::make_unique<Dovecot>();
    dovecot->start();
    trust = std::make_unique<TrustTestCa>();
    write_account(home(), "localhost", Dovecot::kImapsPort);
    SecretServiceStore keyring;
    ASSERT_EQ(keyring.store(APP_IDENTIFIER, ALICE_ID, "alicepw").outcome,
              CredentialStore::Outcome::Ok);
  }
  void TearDown() override {
    if (dovecot) SecretServiceStore().remove(APP_IDENTIFIER, ALICE_ID);
  }

  std::unique_ptr<Dovecot> dovecot;
  std::unique_ptr<TrustTestCa> trust;
};

TEST_F(WindowWithDovecot, PageCallsEventsPolicyNavigationAndTheFileDialog) {
  write_file(home() / "brev.txt", "Hej Anna!\n");
  // Another address on this machine: nothing of the page may reach it.
  ScriptedServer elsewhere("S: hello\n", {.io_timeout_ms = 120000});
  std::string port = std::to_string(elsewhere.port());
  OrmelProcess p(*x, home(), {.frontend_dir = write_probe_page(home() / "page", R"JS(
const PORT = )JS" + port + R"JS(;
async function main() {
  const ormel = window.ormelShell;
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => violations.push(e.violatedDirective));
  try { window.ormelShell = null; } catch (e) { /* frozen */ }
  try { ormel.invoke = null; } catch (e) { /* frozen */ }
  report('interface', {
    frozen: Object.isFrozen(ormel),
    replaced: window.ormelShell !== ormel || typeof ormel.invoke !== 'function',
    keys: Object.keys(ormel),
    names: Object.getOwnPropertyNames(ormel),
    types: Object.keys(ormel).map((k) => typeof ormel[k]),
    globals: Object.keys(window).filter((k) => /ormel/i.test(k)),
  });
  report('version', ormel.version);

  const accounts = await ormel.invoke('get_accounts', {});
  report('get_accounts', accounts.map((a) => a.id));
  report('unknown', await settle(ormel.invoke('Get_accounts', {})));
  report('bad_args', await settle(ormel.invoke('list_messages', { account: 'x' })));
  report('provider_info', await settle(ormel.invoke('provider_info', { email: 'a@example.test' })));

  const s = document.createElement('script');
  s.textContent = 'window.inlineRan = true;';
  document.head.appendChild(s);
  const b = document.createElement('button');
  b.setAttribute('onclick', 'window.handlerRan = true;');
  document.body.appendChild(b);
  b.click();
  report('fetch_other', await settle(fetch('http://127.0.0.1:' + PORT + '/').then((r) => r.status)));
  report('fetch_self', await settle(fetch('app.js').then((r) => r.status)));
  report('xhr', await new Promise((resolve) => {
    const x = new XMLHttpRequest();
    try {
      x.open('GET', 'http://127.0.0.1:' + PORT + '/');
      x.onload = () => resolve('loaded');
      x.onerror = () => resolve('refused');
      x.send();
    } catch (e) {
      resolve('refused');
    }
  }));
  await pause(300); // waits out the blocked script and handler, which must not run
  report('inline', { script: window.inlineRan === true, handler: window.handlerRan === true });
  report('violations', violations);

  report('window_open', window.open('http://127.0.0.1:' + PORT + '/new') === null);
  location.href = 'http://127.0.0.1:' + PORT + '/away';
  await pause(1500); // waits out a navigation, which must not happen
  report('location', location.href);

  let got = null;
  await ormel.listen('mail-changed', (e) => { got = e; });
  report('listening', true);
  for (let i = 0; i < 80 && !got; i++) {
    await settle(ormel.invoke('refresh', { account: accounts[0].id, folder: 'inbox' }).catch(() => {}));
    await pause(250);
  }
  report('event', got);

  report('pick_files', await settle(ormel.invoke('pick_files', {})));
  report('pick_files_home', await settle(ormel.invoke('pick_files', {})));
}
)JS")});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();

  // Exactly the object the page is written against (and the browser tests' bridge gives it),
  // with the desktop's double-click time beside it, not enumerated.
  EXPECT_EQ(probe(p, "interface"), Json::parse(R"({"frozen":true,"replaced":false,
      "keys":["version","invoke","listen"],"names":["version","invoke","listen","doubleClickMs"],
      "types":["string","function","function"],"globals":["ormelShell"]})"));
  EXPECT_EQ(probe(p, "version"), Json("1.0.18"));
  EXPECT_EQ(probe(p, "get_accounts"), Json::parse(R"(["alice@example.test"])"));
  EXPECT_EQ(probe(p, "unknown"), Json::parse(R"({"err":"Command Get_accounts not found"})"));
  EXPECT_EQ(probe(p, "bad_args"),
            Json::parse(R"({"err":"invalid args `folder` for command `list_messages`: command list_messages missing required key folder"})"));
  EXPECT_EQ(probe(p, "provider_info"), Json::parse(R"({"ok":null})"));

  // The policy: no inline script or handler, no fetch or XMLHttpRequest anywhere.
  EXPECT_EQ(probe(p, "fetch_other"), Json::parse(R"({"err":"Error"})"));
  EXPECT_EQ(probe(p, "fetch_self"), Json::parse(R"({"err":"Error"})"));
  EXPECT_EQ(probe(p, "xhr"), Json("refused"));
  EXPECT_EQ(probe(p, "inline"), Json::parse(R"({"script":false,"handler":false})"));
  auto violations = probe(p, "violations");
  ASSERT_TRUE(violations) << p.output();
  std::string v = violations->dump();
  EXPECT_NE(v.find("script-src"), std::string::npos) << v;
  EXPECT_NE(v.find("connect-src"), std::string::npos) << v;

  // No other origin, in this window or a new one.
  EXPECT_EQ(probe(p, "window_open"), Json(true));
  EXPECT_EQ(probe(p, "location"), Json("ormel://app/index.html"));
  EXPECT_EQ(elsewhere.connections(), 0);

  // An event from the back end reaches the page's listener.
  ASSERT_TRUE(probe(p, "listening")) << p.output();
  dovecot->save("alice", "INBOX", TestMessage{.subject = "Hej"}.text());
  EXPECT_EQ(probe(p, "event"),
            Json::parse(R"({"event":"mail-changed","payload":{"account":"alice@example.test","folder":"inbox"}})"))
      << p.output();

  // The real file dialog opens (after the page asked) and, cancelled, answers [].
  auto dialog = x->wait_for_window(DIALOG_TITLE);
  ASSERT_TRUE(dialog) << p.output();
  steady_picture(*x, *dialog);
  x->screenshot(SHOTS / "file-dialog.png");
  x->close(*dialog);
  EXPECT_EQ(probe(p, "pick_files"), Json::parse(R"({"ok":[]})")) << p.output();

  // It opens in the home folder: a name typed there and Enter pick the file of that name.
  std::optional<XWindow> again;
  for (auto until = std::chrono::steady_clock::now() + 120s; !again && std::chrono::steady_clock::now() < until;) {
    for (XWindow c : x->windows_named(DIALOG_TITLE))
      if (c != *dialog && x->geometry(c).viewable) again = c;
    if (!again) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(again) << p.output();
  steady_picture(*x, *again);
  x->type_keys(*again, {"b", "r", "e", "v", "period", "t", "x", "t"});
  steady_picture(*x, *again);
  x->type_keys(*again, {"Return"});
  auto home_pick = probe(p, "pick_files_home");
  ASSERT_TRUE(home_pick && home_pick->contains("ok") && (*home_pick)["ok"].size() == 1) << p.output();
  EXPECT_EQ((*home_pick)["ok"][0]["path"], (home() / "brev.txt").string());

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// One line of the program's call trace: an answered call ("answered NAME ok|err") or an event
// handed to the page ("event NAME").
struct Traced {
  std::string kind;  // "answered" or "event"
  std::string name;
  bool ok = true;
};

std::vector<Traced> trace_of(const OrmelProcess& p) {
  std::vector<Traced> out;
  for (const std::string& line : p.lines()) {
    std::istringstream in(line);
    std::string prefix, kind, name, outcome;
    in >> prefix >> kind >> name >> outcome;
    if (prefix != "ormel:" || (kind != "answered" && kind != "event")) continue;
    out.push_back({kind, name, kind == "event" || outcome == "ok"});
  }
  return out;
}

// The index of the first entry of `kind` and `name` at or after `from`; -1 when none.
long find_traced(const std::vector<Traced>& t, const std::string& kind, const std::string& name,
                 long from = 0) {
  for (long i = std::max(from, 0L); i < static_cast<long>(t.size()); ++i)
    if (t[static_cast<size_t>(i)].kind == kind && t[static_cast<size_t>(i)].name == name) return i;
  return -1;
}

// Reads the program's output until `done` holds for its trace; false after the timeout.
bool wait_trace(OrmelProcess& p, const std::function<bool(const std::vector<Traced>&)>& done,
                std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!done(trace_of(p))) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    p.wait_line("\x01", 200ms);  // never matches: only reads what came
  }
  return true;
}

// The built-in page itself in the real window, against the real back end: its start calls
// reach the back end in their order and are answered, it paints, and new mail the back end's
// own synchronisation finds reaches it as "mail-changed" and makes it ask for the list
// again. The browser tests run the same page over their bridge; this keeps the two script
// interfaces in step.
TEST_F(WindowWithDovecot, TheBuiltInPageStartsPaintsAndFollowsNewMail) {
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Berit Ek <berit@example.test>", .subject = "Kaffe på torsdag?"}
                    .text());
  OrmelProcess p(*x, home());
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();

  // The start: the list is asked for again once the page's own refresh has answered.
  ASSERT_TRUE(wait_trace(p, [](const std::vector<Traced>& t) {
    long refreshed = find_traced(t, "answered", "refresh");
    return refreshed >= 0 && find_traced(t, "answered", "list_messages", refreshed) >= 0 &&
           find_traced(t, "answered", "outbox_list") >= 0 &&
           find_traced(t, "answered", "folder_unread") >= 0;
  }, 60s)) << p.output();
  auto t = trace_of(p);
  std::vector<long> order;
  for (const char* name : {"get_accounts", "is_online", "auth_problems", "list_folders",
                           "list_messages"})
    order.push_back(find_traced(t, "answered", name));
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()) && order.front() >= 0) << p.output();
  for (const char* name : {"get_accounts", "is_online", "auth_problems", "list_folders",
                           "set_active", "list_messages", "refresh", "unread_counts",
                           "folder_unread"}) {
    long i = find_traced(t, "answered", name);
    ASSERT_GE(i, 0) << name << "\n" << p.output();
    EXPECT_TRUE(t[static_cast<size_t>(i)].ok) << name << "\n" << p.output();
  }
  // The outbox's commands are not in the table yet: the call is answered with "not found",
  // which the page takes as an empty outbox.
  EXPECT_GE(find_traced(t, "answered", "outbox_list"), 0) << p.output();

  // Painted: the page's own colours, not a blank window (this machine may be slow to paint).
  auto inbox = steady_page(*x, *w, 60s);
  x->screenshot(SHOTS / "page-inbox.png");
  EXPECT_FALSE(inbox.empty()) << "no painted page";

  // New mail behind the program's back: its synchronisation finds it, the page hears of it
  // and asks for the list again.
  const long mark = static_cast<long>(trace_of(p).size());
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Nils Holm <nils@example.test>", .subject = "Nytt mejl från Nils"}
                    .text());
  EXPECT_TRUE(wait_trace(p, [mark](const std::vector<Traced>& t) {
    long event = find_traced(t, "event", "mail-changed", mark);
    return event >= 0 && find_traced(t, "answered", "list_messages", event) >= 0;
  }, 90s)) << p.output();
  // The list drawn again, with the new mail in it.
  EXPECT_FALSE(steady_page(*x, *w, 60s, inbox).empty()) << "the page did not change";
  x->screenshot(SHOTS / "page-new-mail.png");

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The built-in page at the window's minimum size, at each of the six text sizes: the text
// size buttons and "Inställningar" at the bottom of the sidebar, and "Skicka" in a new mail,
// are in the window and not covered. The page is the built-in one with a probe added at its
// end. The search field's placeholder, read from the window's pixels, is readable (4.5:1).
TEST_F(WindowWithDovecot, AtTheSmallestSizeAndEveryTextSizeTheBottomButtonsAndSendStayInSight) {
  for (const char* subject : {"Kaffe på torsdag?", "Bilder från sommaren", "Receptet du bad om"})
    dovecot->save("alice", "INBOX", TestMessage{.subject = subject}.text());
  const auto page = write_builtin_page_with(home() / "page", R"JS(
(() => {
  // In the window and the element itself at its centre.
  const seen = (selector) => {
    const el = document.querySelector(selector);
    if (!el) return 'missing';
    const r = el.getBoundingClientRect();
    if (!r.width || !r.height) return 'hidden';
    if (r.left < 0 || r.top < 0 || r.right > innerWidth + 0.5 || r.bottom > innerHeight + 0.5) return 'outside';
    const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
    return hit && el.contains(hit) ? 'seen' : 'covered';
  };
  async function probe() {
    for (let i = 0; i < 600; i++) {
      if (document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && innerWidth <= 1000 && innerHeight <= 620) break;
      await pause(100);
    }
    report('size', [innerWidth, innerHeight]);
    const out = [];
    for (let f = 0; f < FONT_STEPS.length; f++) {
      storageSet(FONT_KEY, String(f));
      applyFont();
      await frames();
      const sidebar = ['#font-down', '#font-up', '#btn-settings'].map(seen);
      if (f === FONT_STEPS.length - 1) {
        report('shot', 'inbox');
        await pause(1500);
      }
      await openNewCompose();
      await frames();
      const send = seen('.compose-actions .send');
      if (f === FONT_STEPS.length - 1) {
        report('shot', 'compose');
        await pause(1500);
      }
      // The message field given the focus: its first line, where the caret is, above the
      // send buttons.
      const editor = document.querySelector('.compose .editor');
      editor.focus();
      await frames();
      const er = editor.getBoundingClientRect();
      const cs = getComputedStyle(editor);
      const y = er.top + parseFloat(cs.borderTopWidth) + parseFloat(cs.paddingTop) + 0.5 * parseFloat(cs.lineHeight);
      const hit = document.elementFromPoint(er.left + er.width / 2, y);
      const field = y < innerHeight && hit && editor.contains(hit) ? 'seen' : 'covered';
      // Lines typed: the last one, where the caret is, stays above the send buttons.
      for (const line of ['Hej Anna!', 'Vi ses på torsdag.', 'Hälsningar']) {
        document.execCommand('insertText', false, line);
        document.execCommand('insertParagraph');
      }
      document.execCommand('insertText', false, 'Alice');
      await frames();
      const last = editor.lastChild;
      const lastBox = (last.nodeType === Node.ELEMENT_NODE ? last : editor).getBoundingClientRect();
      const bar = document.querySelector('.compose-actions').getBoundingClientRect();
      const caret = last.textContent === 'Alice' && lastBox.bottom <= bar.top + 0.5 ? 'seen' : 'covered';
      await leaveCompose();
      renderList();
      renderMain();
      // The typed mail went to Drafts: its toast goes, so it covers nothing of the next round.
      document.querySelectorAll('#toasts .close').forEach((b) => b.click());
      out.push({ font: f, sidebar, send, field, caret });
    }
    report('layout', out);
    storageSet(FONT_KEY, '1');
    applyFont();
    if (document.activeElement) document.activeElement.blur();
    await frames();
    const r = document.querySelector('#search').getBoundingClientRect();
    report('search', [r.left, r.top, r.width, r.height].map(Math.round));
  }
  document.addEventListener('DOMContentLoaded', () => probe().catch((e) => report('failed', String(e))));
})();
)JS");

  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  EXPECT_EQ(probe(p, "size"), Json::parse("[1000, 620]")) << p.output();
  for (const char* view : {"inbox", "compose"}) {
    ASSERT_TRUE(p.wait_line(std::string("PROBE shot \"") + view + "\"", 60s)) << p.output();
    steady_picture(*x, *w);
    x->screenshot(SHOTS / (std::string("smallest-largest-text-") + view + ".png"));
  }
  auto layout = probe(p, "layout");
  ASSERT_TRUE(layout) << p.output();
  for (const auto& size : *layout) {
    EXPECT_EQ(size["sidebar"], Json::parse(R"(["seen", "seen", "seen"])")) << "text size " << size["font"];
    EXPECT_EQ(size["send"], "seen") << "text size " << size["font"];
    EXPECT_EQ(size["field"], "seen") << "text size " << size["font"];
    EXPECT_EQ(size["caret"], "seen") << "text size " << size["font"];
  }

  // The placeholder's darkest pixel against the white field.
  auto box = probe(p, "search");
  ASSERT_TRUE(box && box->size() == 4) << p.output();
  auto px = steady_picture(*x, *w);
  ASSERT_EQ(px.size(), 1000u * 620u);
  auto luminance = [](uint32_t c) {
    double sum = 0;
    const double weights[] = {0.2126, 0.7152, 0.0722};
    for (int i = 0; i < 3; ++i) {
      double v = ((c >> (16 - 8 * i)) & 0xff) / 255.0;
      sum += weights[i] * (v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
    }
    return sum;
  };
  const int left = (*box)[0], top = (*box)[1], width = (*box)[2], height = (*box)[3];
  double darkest = 1;
  for (int y = top + 6; y < top + height - 6; ++y)
    for (int xx = left + 6; xx < left + width - 6; ++xx)
      darkest = std::min(darkest, luminance(px[static_cast<size_t>(y) * 1000 + static_cast<size_t>(xx)]));
  EXPECT_GE(1.05 / (darkest + 0.05), 4.5) << "placeholder contrast";

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The built-in page at the window's minimum size: an opened mail shows the first lines of its
// body without scrolling at each of the six text sizes, and A+ and A− stay under the pointer:
// the same spot, clicked five times with the real mouse, changes the text size every time.
// Tab from the header's last stop lands on the mail's text, which shows the focus.
TEST_F(WindowWithDovecot, AtTheSmallestSizeTheMailStartsInSightAndTheTextSizeButtonsStayPut) {
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Margareta Lindqvist-Holmberg <margareta.lindqvist-holmberg@example.test>",
                            .to = "Alice <alice@example.test>, Bertil Andersson <bertil@example.test>, "
                                  "Cecilia Nyström <cecilia@example.test>, Dag Ek <dag@example.test>",
                            .subject = "Inbjudan till kusinträffen i Gränna i sommar",
                            .body = "Hej allihop!\n\nNu är det dags igen för kusinträffen. Vi ses i Gränna "
                                    "den 12 juli.\nTa med något att äta och gärna gamla bilder.\n\nKramar\n"
                                    "Margareta\n"}
                    .text());
  const auto page = write_builtin_page_with(home() / "page", R"JS(
(() => {
  const centre = (sel) => {
    const r = document.querySelector(sel).getBoundingClientRect();
    return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
  };
  // The body's first two lines: in the window and not under anything.
  const bodyInSight = () => {
    const host = document.querySelector('.reader .mail-body');
    const plain = host && host.shadowRoot && host.shadowRoot.querySelector('.plain');
    if (!plain || !plain.textContent) return 'no body';
    const r = plain.getBoundingClientRect();
    const line = parseFloat(getComputedStyle(plain).lineHeight);
    for (const y of [r.top + line / 2, r.top + 1.5 * line]) {
      if (y > innerHeight) return 'below the window';
      const hit = document.elementFromPoint(r.left + 10, y);
      if (hit !== host) return 'under ' + (hit ? hit.className || hit.tagName : 'nothing');
    }
    return 'seen';
  };
  async function probe() {
    let mail = null;
    for (let i = 0; i < 600 && !mail; i++) {
      if (document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && innerWidth <= 1000 && innerHeight <= 620)
        mail = S.messages.find((m) => /kusinträffen/.test(m.subject));
      if (!mail) await pause(100);
    }
    report('size', [innerWidth, innerHeight]);
    openMessage(mail);
    const out = [];
    for (let f = 0; f < FONT_STEPS.length; f++) {
      storageSet(FONT_KEY, String(f));
      applyFont();
      renderMain();
      for (let i = 0; i < 300 && bodyInSight() === 'no body'; i++) await pause(100);
      await frames();
      out.push(bodyInSight());
      if (f === FONT_STEPS.length - 1) {
        report('shot', 'reading');
        await pause(1500);
      }
    }
    report('reading', out);
    // The text size buttons from the smallest size on: where they are, then each change.
    storageSet(FONT_KEY, '0');
    applyFont();
    await frames();
    report('buttons', { up: centre('#font-up'), down: centre('#font-down') });
    let last = fontIndex();
    let changes = 0;
    for (let i = 0; i < 3000 && changes < 10; i++) {
      if (fontIndex() !== last) {
        last = fontIndex();
        report('font', [++changes, last]);
      }
      await pause(20);
    }
    // The Tab stop after the header (its last name in "Till", or "Dölj detaljer" after it in
    // a pane low for the text size), reached by the real keyboard: it shows the focus.
    headerDetails = true;
    renderMain();
    const names = document.querySelectorAll('.reader .header .value.detail .person');
    const toggle = document.querySelector('.reader .details-toggle');
    const lastName = toggle && toggle.getClientRects().length ? toggle : names[names.length - 1];
    lastName.focus();
    report('tab', 'ready');
    for (let i = 0; i < 500 && document.activeElement === lastName; i++) await pause(20);
    const el = document.activeElement;
    const style = getComputedStyle(el);
    const ring = style.outlineStyle !== 'none' && parseFloat(style.outlineWidth) >= 2;
    report('tab-stop', el.tagName.toLowerCase() + '.' + el.className + (ring ? ' with a ring' : ' without a ring'));
  }
  document.addEventListener('DOMContentLoaded', () => probe().catch((e) => report('failed', String(e))));
})();
)JS");

  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  EXPECT_EQ(probe(p, "size"), Json::parse("[1000, 620]")) << p.output();
  ASSERT_TRUE(p.wait_line("PROBE shot \"reading\"", 60s)) << p.output();
  steady_picture(*x, *w);
  x->screenshot(SHOTS / "smallest-largest-text-reading.png");
  EXPECT_EQ(probe(p, "reading"), Json::parse(R"(["seen", "seen", "seen", "seen", "seen", "seen"])"))
      << "the body's first lines at text sizes 0 to 5";

  auto buttons = probe(p, "buttons");
  ASSERT_TRUE(buttons) << p.output();
  int expected = 0, clicks = 0;
  for (const auto& [which, step] : {std::pair<const char*, int>{"up", 1}, {"down", -1}}) {
    const int bx = (*buttons)[which][0].get<int>(), by = (*buttons)[which][1].get<int>();
    for (int i = 1; i <= 5; ++i) {
      x->click(*w, bx, by);
      expected += step;
      // The click's change, numbered: [changes so far, the text size now].
      EXPECT_TRUE(p.wait_line("PROBE font [" + std::to_string(++clicks) + "," + std::to_string(expected) + "]", 10s))
          << which << " click " << i << " at " << bx << "," << by << "\n" << p.output();
    }
  }
  x->screenshot(SHOTS / "smallest-font-clicks.png");
  ASSERT_TRUE(p.wait_line("PROBE tab \"ready\"", 30s)) << p.output();
  x->type_keys(*w, {"Tab"});
  EXPECT_EQ(probe(p, "tab-stop", 30s), Json("div.mail-body with a ring")) << p.output();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The built-in page at the window's minimum size with each of the six text sizes, in the real
// window: the message box reached by the real Tab key shows about eight lines while the user
// writes, the send buttons keep one row and the hints are whole; three toasts lie over no
// control, banner or column in the compose, reading and settings views; every
// folder is in sight when it has the focus, also after a redraw; the header's addresses break
// between words. After a click on a row, the real Down key moves a focus that shows. Screenshots of the three views at
// the largest text at 1000 × 620 and the smallest at 1320 × 860.
TEST_F(WindowWithDovecot, AtTheSmallestSizeWithEveryTextSizeThereIsRoomToWriteAndToastsCoverNothing) {
  dovecot->save("alice", "INBOX", TestMessage{.subject = "Receptet du bad om"}.text());
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Margareta Lindqvist-Holmberg <margareta.lindqvist-holmberg@example.test>",
                            .to = "Alice <alice@example.test>, bertil.andersson@example.test, "
                                  "Cecilia Nyström <cecilia@example.test>",
                            .subject = "Inbjudan till kusinträffen i Gränna i sommar",
                            .body = "Hej allihop!\n\nNu är det dags igen för kusinträffen.\n\nKramar\nMargareta\n"}
                    .text());
  const auto page = write_builtin_page_with(
      home() / "page", read_file(std::filesystem::path(ORMEL_SOURCE_DIR) / "tests/browser/lib/room.js") + R"JS(
(() => {
  const until = async (check) => {
    for (let i = 0; i < 600 && !check(); i++) await pause(50);
    return check();
  };
  const threeToasts = () => {
    toast('Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', { kind: 'success', ms: 0 });
    toast('Det går inte att nå e-postservern just nu. Försök igen om en stund.', { kind: 'error', ms: 0 });
    toast('Mejlet flyttades till papperskorgen.', { ms: 60000, undo: () => {}, progress: true });
  };
  const closeToasts = () => document.querySelectorAll('#toasts .close').forEach((b) => b.click());
  const mail = () => S.messages.find((m) => /kusinträffen/.test(m.subject));
  // The three views, each with a screenshot when asked for.
  async function views(shots, name) {
    const covered = {};
    await openNewCompose();
    await ROOM.frames();
    threeToasts();
    await ROOM.frames();
    covered.compose = ROOM.underToasts();
    closeToasts();
    if (shots) {
      document.querySelector('.compose .editor').focus();
      document.execCommand('insertText', false, 'Hej Anna!');
      document.execCommand('insertParagraph');
      document.execCommand('insertText', false, 'Vi ses på torsdag.');
      await ROOM.frames();
      await shot('compose-' + name);
    }
    await leaveCompose();
    closeToasts();
    await openMessage(mail());
    await until(() => document.querySelector('.reader .mail-body'));
    await ROOM.frames();
    threeToasts();
    await ROOM.frames();
    covered.reading = ROOM.underToasts();
    closeToasts();
    if (shots) {
      await shot('reading-' + name);
    }
    openSettings(null);
    await ROOM.frames();
    threeToasts();
    await ROOM.frames();
    covered.settings = ROOM.underToasts();
    closeToasts();
    if (shots) {
      await shot('settings-' + name);
    }
    backToMail();
    return covered;
  }
  async function probe() {
    await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && mail() && innerWidth <= 1000 && innerHeight <= 620);
    report('size', [innerWidth, innerHeight]);
    // A banner in sight, with its buttons.
    S.authProblems = new Set([S.account]);
    S.online = false;
    renderListHeader();
    const out = [];
    for (let f = 0; f < FONT_STEPS.length; f++) {
      storageSet(FONT_KEY, String(f));
      applyFont();
      await ROOM.frames();
      const folders = await ROOM.foldersOutOfSight();
      // Into the message box with the real Tab key, from the subject past the format buttons.
      await openNewCompose();
      await ROOM.frames();
      const hints = ROOM.cutHints();
      const rows = ROOM.sendRows();
      document.querySelector('input[aria-label="Ämne"]').focus();
      report('tab', f);
      const reached = await until(() => document.activeElement && document.activeElement.classList.contains('editor'));
      await ROOM.frames();
      const focused = ROOM.editorLines();
      for (const line of ['Hej Anna!', 'Vi ses på torsdag.', 'Hälsningar']) {
        document.execCommand('insertText', false, line);
        document.execCommand('insertParagraph');
      }
      document.execCommand('insertText', false, 'Alice');
      await ROOM.frames();
      const typing = ROOM.editorLines();
      await leaveCompose();
      closeToasts();
      const covered = await views(f === FONT_STEPS.length - 1, '1000x620-font5');
      await openMessage(mail());
      await until(() => document.querySelector('.reader .mail-body'));
      headerDetails = true;
      renderMain();
      await ROOM.frames();
      const addresses = ROOM.brokenAddresses();
      headerDetails = false;
      out.push({ font: f, folders, reached, focused: Math.round(focused * 10) / 10, typing: Math.round(typing * 10) / 10, rows, hints, covered, addresses });
    }
    report('room', out);

    // The keyboard after the mouse: a row clicked, then Down.
    S.authProblems = new Set();
    S.online = true;
    storageSet(FONT_KEY, '1');
    applyFont();
    renderList();
    // The first row where it stays: the columns fitted to the new text size (on a busy machine
    // that may take more than a frame or two).
    const place = () => {
      const r = document.querySelector('#list .msg-row').getBoundingClientRect();
      return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)];
    };
    let was = null;
    for (let i = 0; i < 100 && String(was) !== String(place()); i++) {
      was = place();
      await ROOM.frames();
    }
    const uid = document.querySelector('#list .msg-row').dataset.uid;
    report('row', place());
    // The click has landed: its mail is open and its row (drawn anew, maybe) has the focus.
    const at = () => document.activeElement && document.activeElement.classList.contains('msg-row') ? document.activeElement.dataset.uid : null;
    report('clicked', await until(() => S.view && String(S.view.uid) === uid && at() === uid && !S.listLoading));
    // Down: the next row has the focus, and the focus shows (on a machine this busy the window
    // may take a moment to count as the active one, which the mark waits for).
    const marked = () => {
      const s = getComputedStyle(document.activeElement);
      return s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 2;
    };
    await until(() => at() && at() !== uid && marked());
    report('arrow-focus', at() && at() !== uid ? (marked() ? 'marked' : 'unmarked') : 'not moved');

    // The smallest text in the larger window.
    await until(() => innerWidth === 1320 && innerHeight === 860);
    storageSet(FONT_KEY, '0');
    applyFont();
    await ROOM.frames();
    await views(true, '1320x860-font0');
    report('done', true);
  }
  document.addEventListener('DOMContentLoaded', () => probe().catch((e) => report('failed', String(e))));
})();
)JS");

  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  EXPECT_EQ(probe(p, "size"), Json::parse("[1000, 620]")) << p.output();
  auto shot = [&](const std::string& name) {
    ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
    steady_picture(*x, *w);
    x->screenshot(SHOTS / ("room-" + name + ".png"));
    // The page goes on once the picture is taken.
    x->type_keys(*w, {"Shift_L"});
  };
  for (int f = 0; f < 6; ++f) {
    ASSERT_TRUE(p.wait_line("PROBE tab " + std::to_string(f), 120s)) << p.output();
    x->type_keys(*w, {"Tab", "Tab", "Tab"});
    if (f == 5)
      for (const char* view : {"compose", "reading", "settings"}) shot(std::string(view) + "-1000x620-font5");
  }
  auto room = probe(p, "room", 120s);
  ASSERT_TRUE(room) << p.output();
  for (const auto& size : *room) {
    const auto font = size["font"].dump();
    EXPECT_EQ(size["folders"], Json::array()) << "text size " << font;
    EXPECT_EQ(size["reached"], true) << "text size " << font;
    EXPECT_GE(size["focused"].get<double>(), 7.5) << "lines in sight, text size " << font;
    EXPECT_GE(size["typing"].get<double>(), 7.5) << "lines in sight, text size " << font;
    EXPECT_EQ(size["rows"], 1) << "text size " << font;
    EXPECT_EQ(size["hints"], Json::array()) << "text size " << font;
    EXPECT_EQ(size["covered"], Json::parse(R"({"compose": [], "reading": [], "settings": []})")) << "text size " << font;
    EXPECT_EQ(size["addresses"], Json::array()) << "text size " << font;
  }

  auto row = probe(p, "row");
  ASSERT_TRUE(row) << p.output();
  x->click(*w, (*row)[0].get<int>(), (*row)[1].get<int>());
  ASSERT_EQ(probe(p, "clicked", 60s), Json(true)) << p.output();
  x->type_keys(*w, {"Down"});
  EXPECT_EQ(probe(p, "arrow-focus", 60s), Json("marked")) << p.output();

  x->resize(*w, 1320, 860);
  for (const char* view : {"compose", "reading", "settings"}) shot(std::string(view) + "-1320x860-font0");
  EXPECT_TRUE(probe(p, "done", 120s)) << p.output();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The names of the push buttons a screen reader finds in the accessible tree of every
// program on the desktop's accessibility bus (the window's and its web content's).
std::vector<std::string> screen_reader_buttons() {
  std::vector<std::string> names;
  if (atspi_init() > 1) return names;
  AtspiAccessible* desktop = atspi_get_desktop(0);
  std::vector<std::pair<AtspiAccessible*, int>> todo;
  for (gint i = 0, n = atspi_accessible_get_child_count(desktop, nullptr); i < n; ++i)
    if (AtspiAccessible* app = atspi_accessible_get_child_at_index(desktop, i, nullptr))
      todo.emplace_back(app, 0);
  size_t visited = 0;
  while (!todo.empty() && visited < 20000) {
    auto [node, depth] = todo.back();
    todo.pop_back();
    ++visited;
    if (atspi_accessible_get_role(node, nullptr) == ATSPI_ROLE_PUSH_BUTTON) {
      if (gchar* name = atspi_accessible_get_name(node, nullptr)) {
        names.emplace_back(name);
        g_free(name);
      }
    }
    gint n = depth < 60 ? atspi_accessible_get_child_count(node, nullptr) : 0;
    for (gint i = 0; i < n; ++i)
      if (AtspiAccessible* child = atspi_accessible_get_child_at_index(node, i, nullptr))
        todo.emplace_back(child, depth + 1);
    g_object_unref(node);
  }
  for (auto& [node, depth] : todo) g_object_unref(node);
  g_object_unref(desktop);
  return names;
}

// The folder button of the built-in page, as a screen reader reads it from the window: the
// folder's name and its unread count, not the two run together.
TEST_F(WindowWithDovecot, AScreenReaderHearsTheInboxWithItsUnreadCount) {
  for (const char* subject : {"Kaffe på torsdag?", "Bilder från sommaren"})
    dovecot->save("alice", "INBOX", TestMessage{.subject = subject}.text());
  // The window's accessibility bridge on, as on a desktop with a screen reader.
  OrmelProcess p(*x, home(), {.env = {{"NO_AT_BRIDGE", "0"}}});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  ASSERT_TRUE(wait_trace(p, [](const std::vector<Traced>& t) {
    return find_traced(t, "answered", "folder_unread") >= 0;
  }, 60s)) << p.output();
  std::vector<std::string> names;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (std::chrono::steady_clock::now() < deadline) {
    names = screen_reader_buttons();
    if (std::find(names.begin(), names.end(), "Inkorg, 2 olästa") != names.end()) break;
    std::this_thread::sleep_for(500ms);
  }
  std::string all;
  for (const auto& n : names) all += "[" + n + "] ";
  EXPECT_NE(std::find(names.begin(), names.end(), "Inkorg, 2 olästa"), names.end()) << all;
  EXPECT_NE(std::find(names.begin(), names.end(), "Utkast"), names.end()) << all;
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The network messages in the real window, the computer on a network (GIO's base monitor:
// the test namespace has no route out) and the servers stopped and started. No SMTP server
// runs: the mail waits, its row and its notice name the server, and the banner stays away.
// Then the IMAP server stops too: the banner names the server. Back: one toast says so, and
// no toast ever spoke of the internet.
TEST_F(WindowWithDovecot, NetworkMessagesNameTheServerThatCannotBeReached) {
  const auto page = write_builtin_page_with(home() / "page", R"JS(
(() => {
  const shown = [];
  const banner = () => !$('#offline-banner').hidden;
  // Waits for the condition, asking the back end's sync to run meanwhile.
  const until = async (check) => {
    for (let i = 0; i < 240 && !check(); i++) {
      call('wake_sync').catch(() => {});
      await pause(250);
    }
    return check();
  };
  async function probe() {
    await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing);
    const real = toast;
    toast = (text, opts) => { shown.push(text); return real(text, opts); };
    await call('send_email', { compose: { account: S.account, to: 'bo@example.se', subject: 'Väntar', body: 'Hej!' } });
    await until(() => shown.some((t) => t.startsWith('Det går inte att nå e-postservern just nu.')));
    await until(() => $('#outbox').textContent.includes('Väntar på e-postservern'));
    report('smtp-down', { banner: banner(), online: S.online, row: $('#outbox').textContent, shown });
    report('stop-imap', true);
    await until(banner);
    report('imap-down', { banner: banner() ? $('#offline-banner').textContent : '' });
    report('shot', 'banner');
    await pause(1500);
    report('start-imap', true);
    await until(() => !banner() && shown.includes('E-postservern går att nå igen.'));
    report('back', { banner: banner(), shown });
  }
  document.addEventListener('DOMContentLoaded', () => probe().catch((e) => report('failed', String(e))));
})();
)JS");

  OrmelProcess p(*x, home(), {.frontend_dir = page, .env = {{"GIO_USE_NETWORK_MONITOR", "base"}}});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  auto smtp_down = probe(p, "smtp-down", 120s);
  ASSERT_TRUE(smtp_down) << p.output();
  EXPECT_EQ((*smtp_down)["banner"], false);
  EXPECT_EQ((*smtp_down)["online"], true);
  EXPECT_NE((*smtp_down)["row"].get<std::string>().find("Väntar på e-postservern: ”Väntar”"),
            std::string::npos)
      << *smtp_down;

  ASSERT_TRUE(p.wait_line("PROBE stop-imap", 60s)) << p.output();
  dovecot->stop();
  auto imap_down = probe(p, "imap-down", 90s);
  ASSERT_TRUE(imap_down) << p.output();
  EXPECT_EQ((*imap_down)["banner"].get<std::string>().rfind("Det går inte att nå e-postservern just nu.", 0), 0u)
      << *imap_down;
  ASSERT_TRUE(p.wait_line("PROBE shot \"banner\"", 30s)) << p.output();
  steady_picture(*x, *w);
  x->screenshot(SHOTS / "server-unreachable-banner.png");

  ASSERT_TRUE(p.wait_line("PROBE start-imap", 30s)) << p.output();
  dovecot->start();
  auto back = probe(p, "back", 90s);
  ASSERT_TRUE(back) << p.output();
  EXPECT_EQ((*back)["banner"], false);
  int back_toasts = 0;
  for (const auto& t : (*back)["shown"]) {
    const std::string text = t.get<std::string>();
    EXPECT_EQ(text.find("nternet"), std::string::npos) << text;
    back_toasts += text == "E-postservern går att nå igen.";
  }
  EXPECT_EQ(back_toasts, 1) << *back;

  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The engine's process for the page ends (here killed) while a mail is open: the window loads
// the page again, which starts as usual with its list, says that the mail could not be shown,
// does not open that mail again by itself, and answers.
TEST_F(WindowWithDovecot, APageWhoseWebProcessEndedIsLoadedAgainAndAnswers) {
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Berit Ek <berit@example.test>", .subject = "Kaffe på torsdag?"}
                    .text());
  const auto page = write_builtin_page_with(home() / "page", R"JS(
{
  const until = async (ok) => {
    while (!ok()) await new Promise((resolve) => setTimeout(resolve, 50));
  };
  document.addEventListener('DOMContentLoaded', async () => {
    await until(() => document.querySelector('#app.started') && document.querySelector('.msg-row'));
    if (location.hash === '') {
      document.querySelector('.msg-row').click();
      await until(() => S.view);
      report('opened', S.selectedUid);
      return;
    }
    let online;
    try {
      online = await window.ormelShell.invoke('is_online');
    } catch (e) {
      online = { err: String(e) };
    }
    report('recovered', {
      location: location.href,
      rows: document.querySelectorAll('.msg-row').length,
      toasts: Array.from(document.querySelectorAll('#toasts .toast .text'), (t) => t.textContent),
      selected: S.selectedUid,
      open: !!S.view,
      online,
    });
  });
}
)JS");
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto opened = probe(p, "opened");
  ASSERT_TRUE(opened && opened->is_number()) << p.output();
  const pid_t web = web_process_of(p.pid());
  ASSERT_GT(web, 0) << p.output();
  ASSERT_EQ(::kill(web, SIGKILL), 0);

  auto back = probe(p, "recovered");
  ASSERT_TRUE(back) << p.output();
  EXPECT_EQ((*back)["location"], "ormel://app/index.html#recovered");
  EXPECT_EQ((*back)["rows"], 1);
  EXPECT_EQ((*back)["toasts"], Json::parse(R"(["Mejlet kunde inte visas."])")) << *back;
  EXPECT_EQ((*back)["selected"], Json(nullptr));
  EXPECT_EQ((*back)["open"], false);
  EXPECT_EQ((*back)["online"], true) << *back;
  EXPECT_NE(web_process_of(p.pid()), web);
  if (auto w = program_window(*x)) {
    steady_page(*x, *w, 30s);
    x->screenshot(SHOTS / "page-after-web-process-ended.png");
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// A page whose web process ends right after each first answer, again and again: the first
// loss loads it again at once, every further one only after a growing pause (1 s, then 2 s):
// an answer is no sign that the page lives, so the window never reloads in a tight loop.
TEST_F(Window, APageThatDiesAfterEachAnswerIsLoadedAgainAfterGrowingPauses) {
  TempDir page;
  OrmelProcess p(*x, home(), {.frontend_dir = write_probe_page(page.path(), R"JS(
async function main() {
  report('answered', await window.ormelShell.invoke('is_online'));
}
)JS")});
  constexpr size_t LOSSES = 3;
  for (size_t n = 1; n <= LOSSES; ++n) {
    ASSERT_TRUE(p.wait_lines("PROBE answered", n)) << p.output();
    const pid_t web = web_process_of(p.pid());
    ASSERT_GT(web, 0) << p.output();
    ASSERT_EQ(::kill(web, SIGKILL), 0);
  }
  ASSERT_TRUE(p.wait_lines("PROBE answered", LOSSES + 1)) << p.output();

  // The program's own times (its trace): each loss, and the page asked for after it.
  std::vector<double> ended, asked;
  for (const std::string& line : p.lines()) {
    for (auto [what, into] : {std::pair{std::string("ormel: web process ended after "), &ended},
                              std::pair{std::string("ormel: page asked for after "), &asked}}) {
      const size_t at = line.find(what);
      if (at != std::string::npos) into->push_back(std::stod(line.substr(at + what.size())));
    }
  }
  ASSERT_EQ(ended.size(), LOSSES) << p.output();
  for (size_t i = 1; i < LOSSES; ++i) {
    auto reload = std::find_if(asked.begin(), asked.end(), [&](double t) { return t > ended[i]; });
    ASSERT_NE(reload, asked.end()) << p.output();
    EXPECT_GE(*reload - ended[i], 1000.0 * static_cast<double>(1u << (i - 1))) << "loss " << i + 1;
  }
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// Closing the window (or SIGTERM) with a move queued: the move reaches the server before the
// process ends with code 0. Its row is put an hour ahead first, so only the exit's flush can
// have carried it, however long the close takes on a busy machine.
TEST_F(WindowWithDovecot, ClosingFlushesAQueuedMoveBeforeTheEnd) {
  for (const char* how : {"close", "SIGTERM"}) {
    dovecot->save("alice", "INBOX", TestMessage{.subject = how}.text());
    TempDir page;
    OrmelProcess p(*x, home(), {.frontend_dir = write_probe_page(page.path(), R"JS(
async function main() {
  report('stored', localStorage.getItem('ormel.prov'));
  let list = [];
  for (let i = 0; i < 200 && list.length === 0; i++) {
    await pause(100);
    list = await window.ormelShell.invoke('list_messages', { account: 'alice@example.test', folder: 'inbox' });
  }
  const queued = await settle(window.ormelShell.invoke('trash_message',
    { account: 'alice@example.test', folder: 'inbox', uid: list[0].uid }));
  // Stored just before the window closes.
  localStorage.setItem('ormel.prov', 'sparat');
  report('queued', queued);
}
)JS")});
    auto w = program_window(*x);
    ASSERT_TRUE(w) << p.output();
    // Local storage lives in the data folder: the second run finds what the first stored.
    EXPECT_EQ(probe(p, "stored"), std::string(how) == "close" ? Json(nullptr) : Json("sparat"));
    auto queued = probe(p, "queued");
    ASSERT_TRUE(queued && queued->contains("ok")) << p.output();
    {
      auto db = Database::open((OrmelProcess::data_dir(home()) / "ormel.db").string());
      ASSERT_TRUE(db) << db.error().message;
      auto ops = probe::pending_ops(*db);
      ASSERT_EQ(ops.size(), 1u);
      ASSERT_EQ(ops[0].status, "queued");
      probe::set_pending_op_run_after(*db, ops[0].id, ::time(nullptr) + 3600);
    }
    ASSERT_EQ(dovecot->uids("alice", "INBOX").size(), 1u);

    if (std::string(how) == "close") {
      x->close(*w);
    } else {
      p.signal(SIGTERM);
    }
    EXPECT_TRUE(x->wait_window_gone(TITLE, 2000)) << how;
    EXPECT_EQ(p.wait_exit(20s), std::optional<int>(0)) << how << "\n" << p.output();
    EXPECT_TRUE(dovecot->uids("alice", "INBOX").empty()) << how;
  }
  EXPECT_EQ(dovecot->uids("alice", "Trash").size(), 2u);
}

// A mail whose end was on its way when the program was killed: the next start shows it in doubt
// with the reason and the two choices, as drawn in the real window, and "Räkna som skickat"
// takes it off the list and files its copy in Sent, without sending it again.
TEST_F(WindowWithDovecot, AMailInDoubtIsShownWithItsReasonAndTakesTheUsersWord) {
  auto data = OrmelProcess::data_dir(home());
  std::filesystem::create_directories(data);
  {
    Database db = open_prepared_database(data / "ormel.db");
    probe::insert_outbox_row(
        db, {.account = ALICE_ID,
             .raw = "From: Alice <alice@example.test>\r\nTo: bo@example.se\r\nSubject: Kanske framme\r\n"
                    "Message-ID: <kanske@example.test>\r\n\r\nHej!\r\n",
             .env_from = ALICE_ID, .env_to = "bo@example.se",
             .compose_json = R"({"account":"alice@example.test","to":"bo@example.se","cc":"","subject":"Kanske framme","body":"Hej!"})",
             .subject = "Kanske framme", .send_after = 0, .status = "delivering"});
  }
  const auto page = write_builtin_page_with(home() / "page", R"JS(
(() => {
  const until = async (check) => {
    for (let i = 0; i < 240 && !check(); i++) await pause(250);
    return check();
  };
  async function probe() {
    await until(() => document.querySelector('#outbox .outbox-item.unsure'));
    const row = document.querySelector('#outbox .outbox-item.unsure');
    const box = row.getBoundingClientRect();
    const buttons = Array.from(row.querySelectorAll('button'));
    const inView = (r) => r.width > 0 && r.height > 0 && r.top >= 0 && r.bottom <= innerHeight;
    report('row', { title: row.querySelector('strong').textContent, text: row.innerText,
                    buttons: buttons.map((b) => b.innerText),
                    drawn: inView(box) && buttons.every((b) => inView(b.getBoundingClientRect())) });
    // The test takes its picture, then resizes the window: the user's click.
    const width = innerWidth;
    report('shot', true);
    await until(() => innerWidth !== width);
    buttons.find((b) => b.textContent === 'Räkna som skickat').click();
    await until(() => !document.querySelector('#outbox .outbox-item'));
    report('gone', true);
  }
  document.addEventListener('DOMContentLoaded', () => probe().catch((e) => report('failed', String(e))));
})();
)JS");
  OrmelProcess p(*x, home(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  auto row = probe(p, "row", 120s);
  ASSERT_TRUE(row) << p.output();
  EXPECT_EQ((*row)["title"], "Oklart om det kom fram: ");
  EXPECT_NE((*row)["text"].get<std::string>().find(SEND_IN_DOUBT_AT_START_MESSAGE), std::string::npos) << *row;
  EXPECT_EQ((*row)["buttons"],
            Json::array({"Skicka igen ändå", "Räkna som skickat"}));
  EXPECT_EQ((*row)["drawn"], true) << *row;
  ASSERT_TRUE(p.wait_line("PROBE shot true", 30s)) << p.output();
  steady_picture(*x, *w);
  x->screenshot(SHOTS / "outbox-in-doubt.png");
  x->resize(*w, 1000, 620);
  ASSERT_TRUE(probe(p, "gone", 120s)) << p.output();
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (dovecot->uids("alice", "Sent").empty() && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(100ms);
  EXPECT_EQ(dovecot->uids("alice", "Sent").size(), 1u);
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace
}  // namespace ormel::test
