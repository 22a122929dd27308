// The link check in the real window (WebKitGTK): the links of the browser tests' tables
// (tests/browser/hostile-mail/links.js and link-drawn.js), each shown as the mail's HTML comes, are
// read from WebKitGTK's own drawing and hit test. Every link whose drawn text hides, fakes or
// draws part of a site's address (covered, out of the mail's view, drawn otherwise) asks first,
// naming what the reader sees and where it leads; one the check cannot read names where it
// leads; ordinary links open at once. The first link of each case is clicked with the real
// pointer where its case says; then every link again with the largest text size, the mail zoomed.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>

#include "ormel_process.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "util/json.h"
#include "support/test_env.h"
#include "x11_screen.h"

namespace ormel::test {
namespace {

using namespace std::chrono_literals;

// The built-in page with the table of links and the test's script after it.
std::filesystem::path write_link_page(const std::filesystem::path& dir, const std::string& js) {
  const std::filesystem::path src = ORMEL_SOURCE_DIR;
  std::filesystem::create_directories(dir);
  write_file(dir / "index.html", read_file(src / "frontend/index.html"));
  write_file(dir / "style.css", read_file(src / "frontend/style.css"));
  auto table = [&](const char* file) {
    return "(() => {\nconst module = { exports: null };\n" + read_file(src / file) + "\nreturn module.exports;\n})()";
  };
  write_file(dir / "app.js", read_file(std::filesystem::path(ORMEL_BINARY_DIR) / "page/app.js") + "\n{\nconst HOSTILE = " +
                                 table("tests/browser/hostile-mail/cases.js") + ";\nconst LINKS = " +
                                 table("tests/browser/hostile-mail/links.js") + ";\nconst DRAWN = " +
                                 table("tests/browser/hostile-mail/link-drawn.js") + ";\n" + js + "\n}\n");
  return dir;
}

// The JSON of the n-th (from 0) line a probe page reported for `key` ("PROBE key json" on the
// page's console), waiting up to `timeout` for it.
std::optional<Json> reported(OrmelProcess& p, const std::string& key, size_t n, std::chrono::milliseconds timeout) {
  const std::string tag = "PROBE " + key + " ";
  if (!p.wait_lines(tag, n + 1, timeout)) return std::nullopt;
  for (const std::string& line : p.lines()) {
    if (auto at = line.find(tag); at != std::string::npos && n-- == 0) return Json::parse(line.substr(at + tag.size()), nullptr, false);
  }
  return std::nullopt;
}

// What the question named for each link of a case reported as { name, named, asks } is what the
// case asks (one for all its links, or one each).
void expect_named(const Json& c) {
  const std::string name = c["name"];
  const Json& asks = c["asks"];
  ASSERT_FALSE(c["named"].empty()) << name;
  for (size_t k = 0; k < c["named"].size(); ++k) {
    EXPECT_EQ(c["named"][k], !asks.empty() && asks[0].is_array() ? asks[k] : asks) << name << ", link " << k;
  }
}

class LinkCheckWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
    x = std::make_unique<Xvfb>();
  }
  TempDir dir;
  std::unique_ptr<Xvfb> x;
};

TEST_F(LinkCheckWindow, AsksBeforeLinksItCannotReadPlainlyAndOpensOrdinaryOnesAtOnce) {
  auto page = write_link_page(dir.path() / "page", R"JS(
const report = (key, value) => console.log('PROBE ' + key + ' ' + JSON.stringify(value === undefined ? null : value));
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const show = async (html) => {
  S.view = { account: S.account, folder: 'inbox', uid: 999999, subject: 'Länkar', from_name: 'Eva', from_addr: 'eva@evil.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html: '<p>Brevet</p>', text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  await HOSTILE.settle();
  LINKS.showRaw(html);
  await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
};
const CASES = LINKS.concat(DRAWN);
// Links opened without the question, counted (the toast saying so gives way to the back end's
// answer within moments).
let opened = 0;
const go = goToLink;
goToLink = (href, real) => {
  opened++;
  go(href, real);
};
// The first link of a case, clicked by the test with the real pointer where the case says: the
// question, or the link opened.
const click = async (c) => {
  await show(c.html);
  const before = opened;
  report('click', DRAWN.clickPoint(c.click || null));
  let named = null;
  for (let i = 0; i < 600 && named === null; i++) {
    await pause(50);
    const modal = document.querySelector('#modal');
    if (modal) named = Array.from(modal.querySelectorAll('p strong'), (e) => e.textContent);
    else if (opened > before) named = [];
  }
  report('clicked', { name: c.name, named, want: c.clicked || (Array.isArray(c.asks[0]) ? c.asks[0] : c.asks),
    toast: Array.from(document.querySelectorAll('#toasts .toast'), (t) => t.textContent) });
  closeModal();
  for (const t of document.querySelectorAll('#toasts > .toast')) t.remove();
};
(async () => {
  while (innerWidth > 1000 || !document.querySelector('#app.started') || S.listLoading || S.syncing) await pause(100);
  report('cases', CASES.length);
  for (const c of CASES) {
    await show(c.html);
    report('case', { name: c.name, named: HOSTILE.asked(true), asks: c.asks });
    await click(c);
  }
  // The same with the largest text size, where the mail is zoomed: every link, and the pointer
  // where a case says where it clicks beside a link's text.
  localStorage.setItem('ormel.font', String(FONT_STEPS.length - 1));
  applyFont();
  for (const c of CASES) {
    await show(c.html);
    report('largest', { name: c.name, named: HOSTILE.asked(true), asks: c.asks, clicks: Boolean(c.clicked) });
    if (c.clicked) await click(c);
  }
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");
  OrmelProcess p(*x, dir.path(), {.frontend_dir = page});
  auto w = x->wait_for_window_where([](const std::string& name) { return name.rfind("Ormel", 0) == 0; });
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto count = reported(p, "cases", 0, 120s);
  ASSERT_TRUE(count) << p.output();
  size_t clicks = 0;
  // The n-th click the page asks for, clicked with the real pointer, and what came of it.
  auto click = [&](const std::string& name) {
    auto at = reported(p, "click", clicks, 60s);
    ASSERT_TRUE(at) << name << "\n" << p.output();
    // Each case's mail is drawn where the pointer rested: the pointer comes onto its link (a
    // link that came under a resting pointer takes no click at once).
    x->move_pointer(5, 5);
    x->click(*w, (*at)[0].get<int>(), (*at)[1].get<int>());
    auto clicked = reported(p, "clicked", clicks++, 60s);
    ASSERT_TRUE(clicked) << name << "\n" << p.output();
    EXPECT_EQ((*clicked)["named"], (*clicked)["want"]) << name << ": " << clicked->dump() << p.output();
  };
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = reported(p, "case", i, 120s);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    expect_named(*c);
    click((*c)["name"]);
  }
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = reported(p, "largest", i, 120s);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    expect_named(*c);
    if ((*c)["clicks"].get<bool>()) click((*c)["name"]);
  }
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace
}  // namespace ormel::test
