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

// The built-in page with the tables of links and the test's script after it.
std::filesystem::path write_link_page(const std::filesystem::path& dir, const std::string& js) {
  return write_builtin_page_with(dir, js,
                                 {{"HOSTILE", "hostile-mail/cases.js"},
                                  {"LINKS", "hostile-mail/links.js"},
                                  {"DRAWN", "hostile-mail/link-drawn.js"},
                                  {"PAINT", "hostile-mail/link-paint.js"}});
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
// Shows a case's mail; settled: waits until its drawing has settled, else it is still being
// drawn (the check waits for it).
const show = async (html, settled = true) => {
  S.view = { account: S.account, folder: 'inbox', uid: 999999, subject: 'Länkar', from_name: 'Eva', from_addr: 'eva@evil.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html: '<p>Brevet</p>', text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  await HOSTILE.settle();
  const drawn = LINKS.showRaw(html);
  if (settled) await drawn;
};
const CASES = LINKS.concat(DRAWN, PAINT);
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
// Every link of the mail shown, activated as the keyboard does one after another, and what came
// of each: the sites the question named, or [] where the link opened.
const answers = async () => {
  const mail = document.querySelector('.mail-body').shadowRoot.querySelector('.wrap').shadowRoot;
  const named = [];
  for (const link of Array.from(mail.querySelectorAll('a'))) {
    const before = opened;
    link.click();
    let answer = null;
    for (let i = 0; i < 3000 && answer === null; i++) {
      const modal = document.querySelector('#modal');
      if (modal) answer = Array.from(modal.querySelectorAll('p strong'), (e) => e.textContent);
      else if (opened > before) answer = [];
      else await pause(10);
    }
    closeModal();
    named.push(answer);
  }
  return named;
};
(async () => {
  while (innerWidth > 1000 || !document.querySelector('#app.started') || S.listLoading || S.syncing) await pause(100);
  report('cases', CASES.length);
  for (const c of CASES) {
    // Each link activated as soon as the mail is put in, its drawing not yet settled: the
    // answer is the same however fast the computer draws.
    await show(c.html, false);
    report('case', { name: c.name, named: await answers(), asks: c.asks });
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
  // The ordinary links again as the cleaner shows them, at the usual text size: none asks.
  localStorage.removeItem('ormel.font');
  applyFont();
  const cleaned = [];
  for (const c of CASES.filter((k) => !k.asks.length && !k.clicked)) {
    S.view = Object.assign({}, S.view, { html: c.html, uid: S.view.uid + 1 });
    renderMain();
    await HOSTILE.settle();
    cleaned.push({ name: c.name, named: (await answers()).filter((named) => named === null || named.length) });
  }
  report('cleaned', cleaned);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");
  OrmelProcess p(*x, dir.path(), {.frontend_dir = page});
  auto w = x->wait_for_window_where([](const std::string& name) { return name.rfind("Ormel", 0) == 0; });
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto count = nth_probe(p, "cases", 0, 120s);
  ASSERT_TRUE(count) << p.output();
  size_t clicks = 0;
  // The n-th click the page asks for, clicked with the real pointer, and what came of it.
  auto click = [&](const std::string& name) {
    auto at = nth_probe(p, "click", clicks, 60s);
    ASSERT_TRUE(at) << name << "\n" << p.output();
    // Each case's mail is drawn where the pointer rested: the pointer comes onto its link (a
    // link that came under a resting pointer takes no click at once).
    x->move_pointer(5, 5);
    x->click(*w, (*at)[0].get<int>(), (*at)[1].get<int>());
    auto clicked = nth_probe(p, "clicked", clicks++, 60s);
    ASSERT_TRUE(clicked) << name << "\n" << p.output();
    EXPECT_EQ((*clicked)["named"], (*clicked)["want"]) << name << ": " << clicked->dump() << p.output();
  };
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = nth_probe(p, "case", i, 120s);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    expect_named(*c);
    click((*c)["name"]);
  }
  for (size_t i = 0; i < count->get<size_t>(); ++i) {
    auto c = nth_probe(p, "largest", i, 120s);
    ASSERT_TRUE(c && !c->is_discarded()) << "case " << i << "\n" << p.output();
    expect_named(*c);
    if ((*c)["clicks"].get<bool>()) click((*c)["name"]);
  }
  auto cleaned = nth_probe(p, "cleaned", 0, 300s);
  ASSERT_TRUE(cleaned) << p.output();
  for (const Json& c : *cleaned) EXPECT_TRUE(c["named"].empty()) << c.dump();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace
}  // namespace ormel::test
