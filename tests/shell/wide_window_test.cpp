// The built-in page in the real window (WebKitGTK under Xvfb) at 1000 × 620 with the largest
// text, against the real back end and Dovecot: a mail waiting for the server has "Ändra" on its
// card, and the real pointer on it takes the mail into the compose view; an order of eight
// columns, taller than the window, shows a bar that scrolls it sideways at the pane's foot while
// its own bar is out of sight, and on paper every column is printed. Screenshots:
// build/tests/shell-shots/wide-window-*.png and the printed pages wide-window-printed-*.png.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "accounts/accounts_file.h"
#include "core/credential_store.h"
#include "ormel_process.h"
#include "platform/secret_store.h"
#include "shell/config.h"
#include "store/probe/probe.h"
#include "support/dovecot.h"
#include "support/seeded_store.h"
#include "support/state_fixture.h"
#include "support/temp_dir.h"
#include "support/test_ca.h"
#include "support/test_env.h"
#include "x11_screen.h"

namespace ormel::test {
namespace wide_window_test {

using namespace std::chrono_literals;

const std::string ALICE_ID = "alice@example.test";
const std::filesystem::path SHOTS = std::filesystem::path(ORMEL_BINARY_DIR) / "tests/shell-shots";

std::filesystem::path page_with_probe(const std::filesystem::path& dir, const std::string& js) {
  // The order mail of the probes (ORDER.ORDER_HTML): a table of eight columns, wider than the pane.
  return write_builtin_page_with(dir, js, {{"ORDER", "lib/order-table.js"}});
}

TEST(WideWindow, AWaitingMailCanBeChangedAndAWideTableIsWholeOnScreenAndOnPaper) {
  ORMEL_REQUIRE_TEST_NETNS();
  if (find_program("Xvfb").empty()) GTEST_SKIP() << "Xvfb is not installed";
  if (find_program("pdftotext").empty() || find_program("pdftoppm").empty())
    GTEST_SKIP() << "pdftotext and pdftoppm (poppler-utils) are not installed";
  TempDir home;
  Xvfb x;
  Dovecot dovecot;
  dovecot.start();
  TrustTestCa trust;
  auto data = OrmelProcess::data_dir(home.path());
  std::filesystem::create_directories(data);
  std::filesystem::permissions(data, std::filesystem::perms::owner_all);
  ASSERT_TRUE(save_accounts(data, {imap_account(ALICE_ID, "localhost", Dovecot::kImapsPort, "alice")}).ok());
  ASSERT_EQ(SecretServiceStore().store(APP_IDENTIFIER, ALICE_ID, "alicepw").outcome, CredentialStore::Outcome::Ok);
  {
    Database db = open_prepared_database(data / "ormel.db");
    probe::insert_outbox_row(db, {.account = ALICE_ID,
                                  .raw = "From: alice@example.test\r\nTo: bo@example.se\r\nSubject: Bilder\r\n\r\nHej!\r\n",
                                  .env_from = ALICE_ID, .env_to = "bo@example.se",
                                  .compose_json = R"({"account":"alice@example.test","to":"bo@example.se","subject":"Bilder från sommaren","body":"Hej!"})",
                                  .subject = "Bilder från sommaren", .send_after = INT64_MAX, .status = "waiting",
                                  .error = "Det går inte att nå e-postservern just nu."});
  }
  const std::filesystem::path printed = home.path() / "utskrift";
  std::filesystem::create_directories(printed);
  const auto page = page_with_probe(home.path() / "page", R"JS(
const card = () => document.querySelector('#outbox .outbox-item');
const host = () => document.querySelector('.reader .mail-body');
const table = () => host().shadowRoot.querySelector('.wrap').shadowRoot.querySelector('table.order');
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && innerWidth <= 1000 && innerHeight <= 620 && card());
  storageSet(FONT_KEY, '5');
  applyFont();
  await frames();
  await frames();
  const change = Array.from(card().querySelectorAll('.row .btn')).find((b) => b.textContent === 'Ändra');
  const r = change ? change.getBoundingClientRect() : null;
  report('card', { choices: Array.from(card().querySelectorAll('.row .btn')).map((b) => b.textContent),
    at: r ? [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)] : null });
  await shot('card-1000x620-font5');
  await until(() => S.compose, 400);
  report('compose', S.compose ? S.compose.subject : null);
  leaveCompose();

  S.view = { account: S.account, folder: 'inbox', uid: 999990, subject: 'Beställning 4471', from_name: 'Trädgårdsbutiken', from_addr: 'order@tradgard.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html: ORDER.ORDER_HTML, text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  await until(() => host() && (bodyJobs.get(host()) || {}).done && table() && table().hasAttribute('data-ormel-sideways'));
  await frames();
  const pane = document.querySelector('#main-pane');
  pane.scrollTop = 400;
  await frames();
  await frames();
  const bar = document.querySelector('#main-pane .sideways-bar');
  const b = bar && !bar.hidden ? bar.getBoundingClientRect() : null;
  const p = pane.getBoundingClientRect();
  report('bar', { shown: !!b && b.height >= 10 && b.bottom <= p.bottom + 0.5 && b.top >= p.top,
    ownBelow: table().getBoundingClientRect().bottom > p.bottom });
  await shot('table-bar-1000x620-font5');
  pane.scrollTop = 0;
  const printing = shot('printed');
  report('print', await call('print_page').then(() => true, (e) => String(e)));
  await printing;
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(x, home.path(), {.frontend_dir = page, .working_dir = printed});
  auto w = program_window(x);
  ASSERT_TRUE(w) << p.output();
  x.resize(*w, 1000, 620);
  auto take = [&](const std::string& name) {
    ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
    steady_picture(x, *w);
    x.screenshot(SHOTS / ("wide-window-" + name + ".png"));
    x.type_keys(*w, {"Shift_L"});
  };

  // The waiting mail's card offers "Ändra"; the real pointer on it opens the mail to change.
  auto card = probe(p, "card", 120s);
  ASSERT_TRUE(card) << p.output();
  EXPECT_EQ((*card)["choices"], Json::parse(R"(["Ändra"])")) << *card;
  take("card-1000x620-font5");
  if ((*card)["at"].is_array()) x.click(*w, (*card)["at"][0].get<int>(), (*card)["at"][1].get<int>());
  EXPECT_EQ(probe(p, "compose", 60s), Json("Bilder från sommaren")) << p.output();

  // The order: a bar at the pane's foot while the table's own is below it.
  EXPECT_EQ(probe(p, "bar", 120s), Json::parse(R"({"shown": true, "ownBelow": true})")) << p.output();
  take("table-bar-1000x620-font5");

  // On paper: every heading of the eight columns, whole, within the page.
  EXPECT_EQ(probe(p, "print", 60s), Json(true)) << p.output();
  const std::filesystem::path pdf = print_to_file(x, printed);
  ASSERT_FALSE(pdf.empty()) << "nothing printed\n" << p.output();
  run_process({"pdftoppm", "-png", "-r", "60", "-f", "1", "-l", "1", pdf.string(), (SHOTS / "wide-window-printed").string()});
  auto boxes = run_process({"pdftotext", "-bbox", pdf.string(), "-"});
  ASSERT_TRUE(boxes.ok()) << boxes.errors;
  const auto width_at = boxes.output.find("<page width=\"");
  ASSERT_NE(width_at, std::string::npos);
  const double page_width = std::stod(boxes.output.substr(width_at + 13));
  for (const char* word : {"Vara", "Artikel", "Antal", "Styckpris", "Summa", "Leverans", "Kommentar", "Status"}) {
    auto at = boxes.output.find(std::string(">") + word + "</word>");
    ASSERT_NE(at, std::string::npos) << word << " is not on paper\n" << boxes.output.substr(0, 4000);
    auto start = boxes.output.rfind("<word", at);
    auto x_max = boxes.output.find("xMax=\"", start);
    EXPECT_LE(std::stod(boxes.output.substr(x_max + 6)), page_width) << word;
  }
  x.type_keys(*w, {"Shift_L"});
  EXPECT_TRUE(probe(p, "done", 60s)) << p.output();
}

}  // namespace wide_window_test
}  // namespace ormel::test
