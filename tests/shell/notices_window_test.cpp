// The notices' band in the real window (WebKitGTK under Xvfb) against the real back end and
// Dovecot: at 1000 × 620 with the largest text and 1320 × 860 with the smallest, with the
// offline and the login banner under the list, a notice that comes, a second with "Ångra"
// above it and both going move no control and lie over none, nor over a column (its scroll bar
// with it), in the list scrolled to its end, in "Inställningar" scrolled to "Ta bort kontot" and
// in the compose view. Screenshots land in build/tests/shell-shots/notices-window-band-*.png.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <tuple>

#include "ormel_process.h"
#include "support/dovecot.h"
#include "support/temp_dir.h"
#include "support/test_message.h"
#include "x11_screen.h"

namespace ormel::test {
namespace notices_window_test {

using namespace std::chrono_literals;

const std::filesystem::path SOURCE = ORMEL_SOURCE_DIR;
const std::filesystem::path SHOTS = std::filesystem::path(ORMEL_BINARY_DIR) / "tests/shell-shots";

// Its SetUp gives the X server, Dovecot, alice's account and her password; the program is started
// by the test itself.
class NoticesWindow : public AliceWindowTest {};

TEST_F(NoticesWindow, ANoticeComingAndGoingMovesNothingAndCoversNoControlWithTheBannersStanding) {
  // Fourteen mails make the list long enough to scroll to its end; the page waits for
  // S.messages.length === 14 before it starts.
  for (int i = 0; i < 14; ++i)
    dovecot->save("alice", "INBOX",
                  TestMessage{.from = "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.test>",
                              .subject = "Brev nummer " + std::to_string(i)}
                      .text());
  // room.js comes first so the page's script can call ROOM.places() and ROOM.underToasts().
  const auto page = write_builtin_page_with(home.path() / "page", read_file(SOURCE / "tests/browser/lib/room.js") + R"JS(
const toEnd = (sel) => {
  const el = document.querySelector(sel);
  el.scrollTop = el.scrollHeight;
};
const views = {
  list: async () => {
    S.compose = null;
    S.mode = 'empty';
    renderMain();
    renderList();
    await frames();
    toEnd('#list');
  },
  settings: async () => {
    openSettings(null);
    await until(() => document.querySelector('.settings'));
    await frames();
    toEnd('#main-pane');
  },
  compose: () => openNewCompose(),
};
// What moved or lies under the notices in each view, with a notice, with a second above it and
// after both went.
async function band(size) {
  const wrong = [];
  const check = (view, what, alone) => {
    const moved = ROOM.places().filter((p) => !alone.includes(p));
    const under = ROOM.underToasts();
    if (moved.length) wrong.push(`${view}, ${what}: moved ${moved.join(' | ')}`);
    if (under.length) wrong.push(`${view}, ${what}: covered ${under.join(' | ')}`);
  };
  for (const [view, open] of Object.entries(views)) {
    await open();
    await frames();
    const alone = ROOM.places();
    toast('Ändringarna för alice@example.test är sparade.', { kind: 'success', ms: 0 });
    await frames();
    check(view, 'a notice came', alone);
    await shot(`band-${view}-${size}`);
    toast('Mejlet flyttades till papperskorgen.', { ms: 60000, undo: () => {}, progress: true });
    await frames();
    check(view, 'a second came', alone);
    await shot(`band-${view}-two-${size}`);
    document.querySelectorAll('#toasts .close').forEach((b) => b.click());
    await frames();
    check(view, 'they went', alone);
  }
  return wrong;
}
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && S.messages.length === 14);
  // The offline and the login banner under the list.
  S.authProblems = new Set([S.account]);
  S.online = false;
  renderListHeader();
  const out = {};
  for (const [width, height, font] of [[1000, 620, 5], [1320, 860, 0]]) {
    report('size', [width, height]);
    await until(() => innerWidth === width && innerHeight === height);
    storageSet(FONT_KEY, String(font));
    applyFont();
    await frames();
    out[`${width}x${height}-font${font}`] = await band(`${width}x${height}-font${font}`);
  }
  report('band', out);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(*x, home.path(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  // The sizes are in the page's order: the page reports "size" with index 0 for 1000 × 620 and
  // waits until the window has that size, which the resize below gives it.
  for (const auto& [width, height, font] : {std::tuple{1000, 620, 5}, std::tuple{1320, 860, 0}}) {
    ASSERT_TRUE(nth_probe(p, "size", width == 1000 ? 0 : 1, 120s)) << p.output();
    x->resize(*w, width, height);
    // The pointer is put at one fixed point for every screenshot of both sizes.
    x->move_pointer(1390, 890);
    // The same key the page uses: 1000, 620 and 5 give "1000x620-font5".
    const std::string size = std::to_string(width) + "x" + std::to_string(height) + "-font" + std::to_string(font);
    for (const char* view : {"list", "settings", "compose"}) {
      // Two screenshots per view, in the page's order: "band-list-1000x620-font5", then
      // "band-list-two-1000x620-font5".
      for (const std::string& name : {std::string("band-") + view + "-" + size, std::string("band-") + view + "-two-" + size}) {
        ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
        // Waits for a steady picture so the screenshot does not catch a frame half drawn.
        steady_picture(*x, *w);
        x->screenshot(SHOTS / ("notices-window-" + name + ".png"));
        // Shift is what the page's shot() waits for; without it the page would stop at its first
        // screenshot.
        x->type_keys(*w, {"Shift_L"});
      }
    }
  }
  // Reported once both sizes are done: for each size a list of what moved or was covered, empty
  // when nothing was.
  auto band = probe(p, "band", 120s);
  ASSERT_TRUE(band) << p.output();
  EXPECT_EQ((*band)["1000x620-font5"], Json::array()) << *band;
  EXPECT_EQ((*band)["1320x860-font0"], Json::array()) << *band;
  // The page's catch reports "failed"; the short wait only looks through output already gathered
  // and what arrives within the millisecond.
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  // After SIGTERM the program is expected to end by itself with code 0 within 30 s.
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace notices_window_test
}  // namespace ormel::test
