// "Ångra" of a sent mail in the real window (WebKitGTK under Xvfb) against the real back end:
// after a send by keyboard the send's notice has the focus, so that the first Tab reaches
// "Ångra"; the notice's own focus holds nothing, "Ångra" with the focus holds the mail while
// the window is the one in front; the window put into the background (WebKitGTK sends the page
// `blur`, not `focusout`) holds nothing any more, and the mail goes on its way.
// Screenshots land in build/tests/shell-shots/undo-window-*.png.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "ormel_process.h"
#include "platform/secret_store.h"
#include "shell/config.h"
#include "support/dovecot.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "x11_screen.h"

namespace ormel::test {
namespace undo_window_test {

using namespace std::chrono_literals;

const std::string ALICE_ID = "alice@example.test";
const std::filesystem::path SHOTS = std::filesystem::path(ORMEL_BINARY_DIR) / "tests/shell-shots";

// The built-in page with a probe after its script.
std::filesystem::path page_with_probe(const std::filesystem::path& dir, const std::string& js) {
  return write_builtin_page_with(dir, js);
}

class UndoWindow : public AliceWindowTest {};

// A mail written and sent from the keyboard: the notice has the focus (held: nothing), the
// first Tab reaches "Ångra", which holds the mail; the window put into the background, the
// undo window runs out and the mail goes on ("Skickar mejlet…"), hold_send no longer asked.
TEST_F(UndoWindow, AfterASendByKeyboardTheFirstTabReachesAngraWhichHoldsNothingInTheBackground) {
  const auto page = page_with_probe(home.path() / "page", R"JS(
const holds = [];
const plainCall = call;
call = (name, args) => {
  if (name === 'hold_send') holds.push(Date.now());
  return plainCall(name, args);
};
(async () => {
  // The start done (its first view chosen: a compose opened before that would be left for it).
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && document.hasFocus());
  await openNewCompose();
  S.compose.toList = [{ name: '', addr: 'bo@example.se', valid: true }];
  S.compose.subject = 'I bakgrunden';
  S.compose.dirty = true;
  renderMain();
  await pause(100);
  const send = Array.from(document.querySelectorAll('.compose-actions .btn')).find((b) => b.textContent.trim() === 'Skicka');
  send.focus();
  report('send', null);
  await until(() => document.querySelector('#toasts .toast .undo'));
  const notice = document.querySelector('#toasts .toast');
  report('sent', { noticeFocused: document.activeElement === notice, heldByNotice: holds.length });
  await until(() => document.activeElement && document.activeElement.classList.contains('undo'));
  await until(() => holds.length > 0, 200);
  report('at-undo', { held: holds.length > 0, front: document.hasFocus() });
  await until(() => !document.hasFocus());
  const left = holds.length;
  const going = await until(() => /Skickar mejlet/.test(document.querySelector('#toasts').textContent), 400);
  report('background', { going, front: document.hasFocus(), focusOnUndo: document.activeElement.classList.contains('undo'), heldSince: holds.length - left });
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(*x, home.path(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  x->type_keys(*w, {});
  ASSERT_TRUE(probe(p, "send", 120s)) << p.output();
  x->type_keys(*w, {"Return"});
  auto sent = probe(p, "sent", 60s);
  ASSERT_TRUE(sent) << p.output();
  EXPECT_EQ((*sent)["noticeFocused"], true) << *sent;
  EXPECT_EQ((*sent)["heldByNotice"], 0) << *sent;
  x->type_keys(*w, {"Tab"});
  auto at = probe(p, "at-undo", 60s);
  ASSERT_TRUE(at) << p.output();
  EXPECT_EQ((*at)["held"], true) << *at;
  steady_picture(*x, *w);
  x->screenshot(SHOTS / "undo-window-at-undo-1000x620-font1.png");
  // Another window in front: the pointer off this one, the focus elsewhere.
  x->move_pointer(1390, 890);
  x->focus_root();
  auto back = probe(p, "background", 90s);
  ASSERT_TRUE(back) << p.output();
  EXPECT_EQ((*back)["front"], false) << *back;
  EXPECT_EQ((*back)["going"], true) << *back;
  EXPECT_LE((*back)["heldSince"].get<int>(), 1) << *back;
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace undo_window_test
}  // namespace ormel::test
