// The built-in page in the real window (WebKitGTK under Xvfb) at its smallest size, 1000 × 620,
// with each of the six text sizes, against the real back end and Dovecot: an HTML newsletter's
// text is drawn at the chosen size and its fixed widths give way to the pane; the reading
// toolbar leaves the mail its room and the mail's column is wider than the list's; a mail that
// waits for the mail server and "Skriv nytt mejl" are in sight, also with the folders scrolled
// and after redraws; "Inkorg" and an outbox card's whole choice are in sight together; an
// order's text at the chosen size with its body's colours and its words whole on screen and on
// paper; Tab from the subject into the message, the format bar one Tab stop after it.
// Screenshots of the reading view (newsletter, order and plain mail), the sidebar with the
// waiting mail and with the outbox's cards, the add-account form and a mail being written, at
// 1000 × 620 with the largest text and at 1320 × 860 with the smallest, land in
// build/tests/shell-shots/room-window-*.png. A notice that comes and goes moves no control and
// leaves the list its rows.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
#include "support/test_message.h"
#include "x11_screen.h"

namespace ormel::test {
namespace room_test {

using namespace std::chrono_literals;

const std::string ALICE_ID = "alice@example.test";
const std::filesystem::path SOURCE = ORMEL_SOURCE_DIR;
const std::filesystem::path SHOTS = std::filesystem::path(ORMEL_BINARY_DIR) / "tests/shell-shots";


// The built-in page with the room checks of the page's tests, the test mails and a probe of the
// test's own (with the helpers above) after its script.
std::filesystem::path page_with_probe(const std::filesystem::path& dir, const std::string& js) {
  return write_builtin_page_with(dir,
                                 read_file(SOURCE / "tests/browser/lib/room.js") +
                                     "\nconst NEWS = NEWSLETTER.NEWSLETTER_MAIL;\n" + js,
                                 {{"NEWSLETTER", "lib/newsletter.js"}});
}

class RoomWindow : public AliceWindowTest {
 protected:
  // The screenshot the probe asked for, once the picture is steady; the probe goes on then.
  void take_shot(OrmelProcess& p, Window w, const std::string& name) {
    ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
    steady_picture(*x, w);
    x->screenshot(SHOTS / ("room-window-" + name + ".png"));
    x->type_keys(w, {"Shift_L"});
  }
};

// Three mails in the outbox, each with its card: in doubt, waiting for a new password (the
// server refuses the one kept), waiting for the server. Started again with the largest text at
// 1000 × 620, "Inkorg" and the in-doubt card's two choices are in sight together; so is each
// card's whole choice when the keyboard comes to it; the same at 1320 × 860 with the smallest
// text. Screenshots: room-window-cards-*.png.
TEST_F(RoomWindow, InboxAndACardsWholeChoiceAreInSightTogether) {
  ASSERT_EQ(SecretServiceStore().store(APP_IDENTIFIER, ALICE_ID, "ett-gammalt-lösen").outcome,
            CredentialStore::Outcome::Ok);
  {
    Database db = open_prepared_database(OrmelProcess::data_dir(home.path()) / "ormel.db");
    const std::vector<std::pair<std::string, std::string>> rows = {
        {"unsure", "Det är oklart om mejlet kom fram: Ormel stängdes medan e-postservern tog emot det. "
                   "Skickar du det igen kan mottagaren få det två gånger."},
        {"password", "Ormel kan inte logga in på kontot. Lösenordet har troligen ändrats."},
        {"waiting", "Det går inte att nå e-postservern just nu."}};
    for (const auto& [status, reason] : rows) {
      probe::insert_outbox_row(db, {.account = ALICE_ID,
                                    .raw = "From: alice@example.test\r\nTo: bo@example.se\r\nSubject: Om " + status +
                                           "\r\n\r\nHej!\r\n",
                                    .env_from = ALICE_ID, .env_to = "bo@example.se",
                                    .compose_json = R"({"account":"alice@example.test","to":"bo@example.se","subject":"Om )" +
                                                    status + R"("})",
                                    .subject = "Om " + status, .send_after = INT64_MAX, .status = status,
                                    .error = reason});
    }
  }
  const auto page = page_with_probe(home.path() / "page", R"JS(
const STATUSES = ['unsure', 'password', 'waiting'];
const cardOf = (s) => Array.from(document.querySelectorAll('#outbox .outbox-item')).find((c) => c.textContent.includes('Om ' + s));
// Each card's last choice given the focus, as Tab would: what is in sight then.
async function byKeyboard() {
  const seen = {};
  for (const s of STATUSES) {
    const buttons = cardOf(s).querySelectorAll('.row .btn');
    if (buttons.length) buttons[buttons.length - 1].focus();
    await ROOM.frames();
    seen[s] = ROOM.cardInSight('Om ' + s);
  }
  document.activeElement.blur();
  return seen;
}
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && innerWidth <= 1000 && innerHeight <= 620
    && document.querySelectorAll('#outbox .outbox-item').length === 3);
  if (fontIndex() !== 5) {
    // The first start chooses the largest text; the test starts the program again.
    storageSet(FONT_KEY, '5');
    report('font', 5);
    return;
  }
  await ROOM.frames();
  await ROOM.frames();
  const out = { restart: ROOM.cardInSight('Om unsure') };
  await shot('cards-restart-1000x620-font5');
  out.small = await byKeyboard();
  cardOf('password').querySelector('.btn').focus();
  await ROOM.frames();
  await shot('cards-password-1000x620-font5');
  document.activeElement.blur();
  await until(() => innerWidth === 1320 && innerHeight === 860);
  storageSet(FONT_KEY, '0');
  applyFont();
  await ROOM.frames();
  out.large = await byKeyboard();
  await shot('cards-1320x860-font0');
  report('cards', out);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");
  {
    OrmelProcess p(*x, home.path(), {.frontend_dir = page});
    auto w = program_window(*x);
    ASSERT_TRUE(w) << p.output();
    x->resize(*w, 1000, 620);
    ASSERT_TRUE(probe(p, "font", 120s)) << p.output();
    p.signal(SIGTERM);
    ASSERT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
  }
  OrmelProcess p(*x, home.path(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto take = [&](const std::string& name) {
    ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
    steady_picture(*x, *w);
    x->screenshot(SHOTS / ("room-window-" + name + ".png"));
    x->type_keys(*w, {"Shift_L"});
  };
  take("cards-restart-1000x620-font5");
  take("cards-password-1000x620-font5");
  x->resize(*w, 1320, 860);
  take("cards-1320x860-font0");
  auto cards = probe(p, "cards", 120s);
  ASSERT_TRUE(cards) << p.output();
  const Json whole = Json::parse(R"({"inbox": true, "choices": true})");
  auto shown = [](const Json& seen) { return Json{{"inbox", seen["inbox"]}, {"choices", seen["choices"]}}; };
  EXPECT_EQ(shown((*cards)["restart"]), whole) << "after the start: " << (*cards)["restart"];
  for (const char* size : {"small", "large"}) {
    for (const char* status : {"unsure", "password", "waiting"}) {
      EXPECT_EQ(shown((*cards)[size][status]), whole) << size << " " << status << ": " << (*cards)[size][status];
    }
  }
  // Title and choices together where they fit: the password card at the largest text, every
  // card at the smallest.
  EXPECT_EQ((*cards)["small"]["password"]["title"], true) << (*cards)["small"]["password"];
  for (const char* status : {"unsure", "password", "waiting"}) {
    EXPECT_EQ((*cards)["large"][status]["title"], true) << status << ": " << (*cards)["large"][status];
  }
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// The order confirmation of the page's tests at 1000 × 620 with the largest text: its text
// (without a size of its own under a body with a style) drawn at the chosen size once with the
// body's colours; its words whole, the order table scrolling sideways on its own by the real
// arrow key while the text around it keeps the pane; printed through the system's dialog, the
// table at its width with its words whole on one page. Then Tab from "Ämne" goes into the
// message, and the format bar after it is one Tab stop whose buttons the arrow keys reach.
// Screenshots (room-window-order-*, -compose-*, the printed order as PDF and PNG) at 1000 × 620
// with the largest text and 1320 × 860 with the smallest; the next test takes the newsletter's.
TEST_F(RoomWindow, AMailsTextKeepsItsSizeAndItsWordsOnScreenAndPaperAndTabGoesIntoTheMessage) {
  if (find_program("pdftotext").empty() || find_program("pdftoppm").empty())
    GTEST_SKIP() << "pdftotext and pdftoppm (poppler-utils) are not installed";
  const std::filesystem::path printed = home.path() / "utskrift";
  std::filesystem::create_directories(printed);
  const auto page = page_with_probe(home.path() / "page", R"JS(
const ORDER = NEWSLETTER.ORDER_MAIL;
const host = () => document.querySelector('.reader .mail-body');
const mail = () => host().shadowRoot.querySelector('.wrap').shadowRoot;
async function show(m, uid) {
  S.view = { account: S.account, folder: 'inbox', uid, subject: m.subject, from_name: m.from.replace(/ <.*/, ''), from_addr: m.from.replace(/.*<|>/g, ''),
    reply_to: [], to: [], cc: [], date: 1700000000, html: m.html, text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  // A list that comes in meanwhile draws the reader again: the mail is measured once its own
  // drawing is done and has held for two frames.
  for (let tries = 0; tries < 20; tries++) {
    await until(() => !S.listLoading && !S.syncing && host() && (bodyJobs.get(host()) || {}).done);
    const drawn = host();
    await ROOM.frames();
    await ROOM.frames();
    if (host() === drawn && (bodyJobs.get(drawn) || {}).done) break;
  }
}
// The measured word's size against 18 px × the factor: its font size times the zoom of every
// box around it, through the shadow roots (WebKitGTK gives a zoomed element's boxes in its
// own, unzoomed measure); its colour and the background under it.
const looks = () => {
  const word = mail().querySelector('#measured');
  let drawn = parseFloat(getComputedStyle(word).fontSize);
  for (let el = word; el; el = el.parentElement || (el.getRootNode().host || null)) drawn *= parseFloat(getComputedStyle(el).zoom) || 1;
  return { ratio: Math.round(drawn / (18 * FONT_STEPS[fontIndex()]) * 100) / 100, colour: getComputedStyle(word).color,
    background: getComputedStyle(host().shadowRoot.querySelector('.wrap')).backgroundColor };
};
const table = () => mail().querySelector('table.order');
const layout = () => ({
  broken: ROOM.brokenWords(),
  ownScroll: table().scrollWidth > table().clientWidth + 1,
  bodyScroll: host().scrollWidth > host().clientWidth + 1,
  textInPane: mail().querySelector('#after').getBoundingClientRect().right <= host().getBoundingClientRect().right + 1,
});
const name = (el) => {
  if (!el) return 'nothing';
  if (el.getAttribute('aria-label')) return el.getAttribute('aria-label');
  const shown = el.cloneNode(true);
  shown.querySelectorAll('[aria-hidden="true"]').forEach((x) => x.remove());
  return shown.textContent.trim();
};
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && innerWidth <= 1000 && innerHeight <= 620);
  report('size', [innerWidth, innerHeight]);
  storageSet(FONT_KEY, '5');
  applyFont();
  await show(ORDER, 999980);
  report('order', { looks: looks(), layout: layout() });
  await shot('order-1000x620-font5');
  table().scrollIntoView({ block: 'center' });
  await ROOM.frames();
  await shot('order-table-1000x620-font5');
  host().focus({ preventScroll: true });
  report('arrow', true);
  await until(() => table().scrollLeft > 0, 200);
  report('scrolled', table().scrollLeft > 0);
  table().scrollLeft = 0;
  // The page stays as it is until the printed file is there: the test presses Shift then.
  const printed = shot('printed');
  report('print', await call('print_page').then(() => true, (e) => String(e)));
  await printed;

  // Writing: the real Tab key from the subject, the words typed, Tab and the arrow key in the bar.
  document.querySelector('#btn-compose').click();
  await until(() => document.querySelector('.compose input[aria-label="Ämne"]'));
  await ROOM.frames();
  const focused = [];
  document.addEventListener('focusin', (e) => focused.push(name(e.target)));
  document.querySelector('.compose input[aria-label="Ämne"]').focus();
  report('subject', true);
  const editor = () => document.querySelector('.compose .editor');
  await until(() => name(document.activeElement) === 'Större text', 400);
  report('typed', { focused, text: editor().innerText, bold: editor().querySelectorAll('b, strong').length });
  await until(() => name(document.activeElement) === 'Bifoga bild eller fil', 400);
  report('after-bar', name(document.activeElement));
  editor().focus();
  await ROOM.frames();
  await shot('compose-1000x620-font5');

  await until(() => innerWidth === 1320 && innerHeight === 860);
  storageSet(FONT_KEY, '0');
  applyFont();
  await show(ORDER, 999982);
  report('order-wide', layout());
  await shot('order-1320x860-font0');
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(*x, home.path(), {.frontend_dir = page, .working_dir = printed});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto take = [&](const std::string& name) {
    ASSERT_TRUE(p.wait_line("PROBE shot \"" + name + "\"", 120s)) << p.output();
    steady_picture(*x, *w);
    x->screenshot(SHOTS / ("room-window-" + name + ".png"));
    x->type_keys(*w, {"Shift_L"});
  };

  EXPECT_EQ(probe(p, "size", 120s), Json::parse("[1000, 620]")) << p.output();
  auto order = probe(p, "order", 120s);
  ASSERT_TRUE(order) << p.output();
  const double ratio = (*order)["looks"]["ratio"].get<double>();
  EXPECT_TRUE(ratio >= 0.97 && ratio <= 1.03) << "the order's text drawn at " << ratio << " of the chosen size";
  EXPECT_EQ((*order)["looks"]["colour"], "rgb(51, 51, 51)") << *order;
  EXPECT_EQ((*order)["looks"]["background"], "rgb(242, 239, 232)") << *order;
  EXPECT_EQ((*order)["layout"], Json::parse(R"({"broken": [], "ownScroll": true, "bodyScroll": false, "textInPane": true})"));
  take("order-1000x620-font5");
  take("order-table-1000x620-font5");
  ASSERT_TRUE(probe(p, "arrow", 60s)) << p.output();
  x->type_keys(*w, {"Right"});
  EXPECT_EQ(probe(p, "scrolled", 60s), Json(true)) << "the arrow key on the mail's text scrolls the order table";

  // On paper: one page, the table's words whole, its heading on one line.
  EXPECT_EQ(probe(p, "print", 60s), Json(true)) << p.output();
  const std::filesystem::path pdf = print_to_file(*x, printed);
  ASSERT_FALSE(pdf.empty()) << "nothing printed\n" << p.output();
  std::filesystem::copy_file(pdf, SHOTS / "room-window-order-printed.pdf", std::filesystem::copy_options::overwrite_existing);
  run_process({"pdftoppm", "-png", "-r", "60", pdf.string(), (SHOTS / "room-window-order-printed").string()});
  auto boxes = run_process({"pdftotext", "-bbox", pdf.string(), "-"});
  ASSERT_TRUE(boxes.ok()) << boxes.errors;
  size_t pages = 0;
  for (size_t at = 0; (at = boxes.output.find("<page ", at)) != std::string::npos; ++at) ++pages;
  EXPECT_EQ(pages, 1u) << boxes.output;
  // Each word of the table's heading, whole, and all on one line.
  std::set<std::string> lines;
  for (const char* word : {"Vara", "Artikelnummer", "Antal", "Styckpris", "Summa", "Leveransvecka"}) {
    auto at = boxes.output.find(std::string(">") + word + "</word>");
    ASSERT_NE(at, std::string::npos) << word << " is not whole on paper\n" << boxes.output;
    auto start = boxes.output.rfind("<word", at);
    auto y = boxes.output.find("yMin=\"", start);
    lines.insert(boxes.output.substr(y + 6, boxes.output.find('"', y + 6) - y - 6).substr(0, 5));
  }
  EXPECT_EQ(lines.size(), 1u) << boxes.output;
  x->type_keys(*w, {"Shift_L"});

  // Writing: Tab from the subject, then typing, Tab into the bar and the arrow key inside it.
  ASSERT_TRUE(probe(p, "subject", 60s)) << p.output();
  x->type_keys(*w, {"Tab", "h", "e", "j", "space", "b", "o", "b", "Tab", "Right"});
  auto typed = probe(p, "typed", 60s);
  ASSERT_TRUE(typed) << p.output();
  EXPECT_EQ(*typed, Json::parse(R"({"focused": ["Ämne", "Meddelande", "Fet", "Större text"], "text": "hej bob", "bold": 0})"));
  x->type_keys(*w, {"Tab"});
  EXPECT_EQ(probe(p, "after-bar", 60s), Json("Bifoga bild eller fil")) << "the format bar is one Tab stop";
  take("compose-1000x620-font5");

  x->resize(*w, 1320, 860);
  auto wide = probe(p, "order-wide", 120s);
  ASSERT_TRUE(wide) << p.output();
  EXPECT_EQ(*wide, Json::parse(R"({"broken": [], "ownScroll": false, "bodyScroll": false, "textInPane": true})"));
  take("order-1320x860-font0");
  EXPECT_TRUE(probe(p, "done", 120s)) << p.output();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

TEST_F(RoomWindow, AtTheSmallestSizeTheMailsTextKeepsItsSizeTheToolbarItsRowAndAWaitingMailIsInSight) {
  dovecot->create_mailbox("alice", "Resor");
  dovecot->save("alice", "INBOX",
                TestMessage{.from = "Göran Åkesson <goran.akesson@example.se>",
                            .subject = "Inbjudan till kusinträffen i Gränna i sommar",
                            .body = "Hej Alice!\n\nNu är det dags igen för kusinträffen. Vi ses i Gränna den 12 "
                                    "juli vid kyrkan.\nTa med något att äta och gärna gamla bilder.\n\nHälsningar\n"
                                    "Göran\n"}
                    .text());
  const auto page = page_with_probe(home.path() / "page", R"JS(
const inSight = (el, y) => {
  if (!el) return 'missing';
  const r = el.getBoundingClientRect();
  const at = y === undefined ? r.top + r.height / 2 : y;
  if (r.top < -0.5 || at > innerHeight || !r.height) return 'outside';
  const hit = document.elementFromPoint(r.left + Math.min(20, r.width / 2), at);
  return hit && el.contains(hit) ? 'seen' : 'covered';
};
// The waiting row's first line and the compose button.
const sidebar = () => {
  const row = document.querySelector('#outbox .outbox-item');
  const y = row ? row.getBoundingClientRect().top + parseFloat(getComputedStyle(row).paddingTop) + parseFloat(getComputedStyle(row).lineHeight) / 2 : 0;
  return { compose: inSight(document.querySelector('#btn-compose')), waiting: row ? inSight(row, y) : 'missing' };
};
const plainMail = () => S.messages.find((m) => /kusinträffen/.test(m.subject));
// The newsletter through the page's own body path, its picture drawn in the page.
const picture = (() => {
  const c = document.createElement('canvas');
  c.width = 600;
  c.height = 220;
  const g = c.getContext('2d');
  g.fillStyle = '#9bc';
  g.fillRect(0, 0, 600, 130);
  g.fillStyle = '#5a5';
  g.fillRect(0, 130, 600, 90);
  return c.toDataURL('image/png');
})();
async function showNewsletter() {
  S.view = { account: S.account, folder: 'inbox', uid: 999990, subject: NEWS.subject, from_name: 'Trädgårdsföreningen', from_addr: 'info@tradgard.example',
    reply_to: [], to: [], cc: [], date: 1700000000, html: NEWS.html.replace('cid:sommar@tradgard.example', picture), text: '', attachments: [], answered: false };
  S.mode = 'read';
  renderMain();
  await until(() => {
    const wrap = document.querySelector('.reader .mail-body .wrap') || (document.querySelector('.reader .mail-body') || {}).shadowRoot;
    const host = document.querySelector('.reader .mail-body');
    const mail = host && host.shadowRoot && host.shadowRoot.querySelector('.wrap').shadowRoot;
    return mail && mail.querySelector('#measured') && mail.querySelector('img').complete;
  });
  await ROOM.frames();
  await ROOM.frames();
}
// The size the measured word is drawn at against 14 px × the factor: its font size times the
// zoom of every box around it, through the shadow roots (WebKitGTK gives a zoomed element's
// boxes in its own, unzoomed measure, so the drawn width cannot be compared as in Chromium);
// whether the body scrolls sideways.
const newsletterText = () => {
  const host = document.querySelector('.reader .mail-body');
  const word = host.shadowRoot.querySelector('.wrap').shadowRoot.querySelector('#measured');
  let drawn = parseFloat(getComputedStyle(word).fontSize);
  for (let el = word; el; el = el.parentElement || (el.getRootNode().host || null)) drawn *= parseFloat(getComputedStyle(el).zoom) || 1;
  const ratio = drawn / (14 * FONT_STEPS[fontIndex()]);
  return { ratio: Math.round(ratio * 100) / 100, sideways: host.scrollWidth > host.clientWidth + 1 };
};
async function openPlain() {
  await openMessage(plainMail());
  await until(() => document.querySelector('.reader .mail-body .wrap') === null && document.querySelector('.reader .mail-body')
    && document.querySelector('.reader .mail-body').shadowRoot && document.querySelector('.reader .mail-body').shadowRoot.querySelector('.plain'));
  await ROOM.frames();
}
const toolbar = () => {
  const bar = document.querySelector('.toolbar');
  const shown = Array.from(bar.querySelectorAll('.btn')).filter((b) => !b.hidden);
  return {
    share: Math.round((bar.offsetHeight / innerHeight) * 100) / 100,
    rows: new Set(shown.map((b) => Math.round(b.getBoundingClientRect().top / 8))).size,
    mailWider: document.querySelector('#main-pane').clientWidth > document.querySelector('#list-pane').clientWidth,
  };
};
async function shots(name) {
  await showNewsletter();
  await shot('newsletter-' + name);
  await openPlain();
  await shot('plain-' + name);
  await shot('waiting-' + name);
  openSettings(null);
  document.querySelector('.settings form input[type="email"]').focus();
  report('tab', name);
  await until(() => document.activeElement && document.activeElement.type === 'password');
  await ROOM.frames();
  await shot('add-account-' + name);
  backToMail();
}
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && plainMail() && S.userFolders.length && innerWidth <= 1000 && innerHeight <= 620);
  report('size', [innerWidth, innerHeight]);
  // A mail to a server that does not answer: it waits.
  await call('send_email', { compose: { account: S.account, to: 'bertil@example.test', cc: '', subject: 'Kusinträffen', body: 'Hej!', body_html: null,
    attachments: [], reply_to: null, forward_of: null, forward_attachments: [], draft_uid: null } });
  await until(() => S.outbox.some((i) => i.status === 'waiting'), 2400);
  document.querySelectorAll('#toasts .close').forEach((b) => b.click());
  const out = [];
  for (let f = 0; f < FONT_STEPS.length; f++) {
    storageSet(FONT_KEY, String(f));
    applyFont();
    await ROOM.frames();
    await showNewsletter();
    const text = newsletterText();
    await openPlain();
    const bar = toolbar();
    const side = sidebar();
    // The folders scrolled to their end and the sidebar drawn again: the same.
    const last = document.querySelector('#folders .folder:last-child');
    last.focus();
    await ROOM.frames();
    const place = Math.round(last.getBoundingClientRect().top);
    renderSidebar();
    S.outbox = S.outbox.map((i) => ({ ...i }));
    renderOutbox();
    await ROOM.frames();
    const again = document.querySelector('#folders .folder:last-child');
    const after = { ...sidebar(), last: inSight(again), kept: Math.round(again.getBoundingClientRect().top) === place };
    again.blur();
    out.push({ font: f, text, bar, side, after });
  }
  report('room', out);
  await shots('1000x620-font5');
  await until(() => innerWidth === 1320 && innerHeight === 860);
  storageSet(FONT_KEY, '0');
  applyFont();
  await ROOM.frames();
  await shots('1320x860-font0');
  report('done', true);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(*x, home.path(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  EXPECT_EQ(probe(p, "size", 120s), Json::parse("[1000, 620]")) << p.output();
  auto room = probe(p, "room", 300s);
  ASSERT_TRUE(room) << p.output();
  for (const auto& at : *room) {
    const std::string font = "text size " + at["font"].dump();
    const double ratio = at["text"]["ratio"].get<double>();
    EXPECT_TRUE(ratio >= 0.97 && ratio <= 1.03) << font << ": the newsletter's text drawn at " << ratio << " of the chosen size";
    EXPECT_EQ(at["text"]["sideways"], false) << font << ": the newsletter scrolls sideways";
    EXPECT_LE(at["bar"]["share"].get<double>(), 0.25) << font << ": " << at["bar"];
    if (at["font"] == 5) {
      EXPECT_EQ(at["bar"]["rows"], 1) << font << ": " << at["bar"];
    }
    EXPECT_EQ(at["bar"]["mailWider"], true) << font;
    EXPECT_EQ(at["side"], Json::parse(R"({"compose": "seen", "waiting": "seen"})")) << font;
    EXPECT_EQ(at["after"], Json::parse(R"({"compose": "seen", "waiting": "seen", "last": "seen", "kept": true})")) << font;
  }
  auto take = [&](const std::string& name) { take_shot(p, *w, name); };
  for (const char* size : {"1000x620-font5", "1320x860-font0"}) {
    if (std::string(size) == "1320x860-font0") x->resize(*w, 1320, 860);
    take(std::string("newsletter-") + size);
    take(std::string("plain-") + size);
    take(std::string("waiting-") + size);
    // The real Tab key from the address to the password.
    ASSERT_TRUE(p.wait_line(std::string("PROBE tab \"") + size + "\"", 60s)) << p.output();
    x->type_keys(*w, {"Tab"});
    take(std::string("add-account-") + size);
  }
  EXPECT_TRUE(probe(p, "done", 120s)) << p.output();
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

// A notice coming and going in the real window at 1000 × 620 with the largest text: no control
// moves, so the real click on where "Skicka" stood with a notice lands on "Skicka" after it
// went; nothing the user cannot scroll out lies under a notice; the long notice of a mail in
// doubt keeps to two lines and leaves the list its height. Screenshots of the compose view
// before, with and after the notice and of the list with it land in
// build/tests/shell-shots/room-window-notice-*.png.
TEST_F(RoomWindow, ANoticeComingAndGoingMovesNoControlAndLeavesTheListItsRows) {
  for (int i = 0; i < 14; ++i)
    dovecot->save("alice", "INBOX",
                  TestMessage{.from = "Person " + std::to_string(i) + " <p" + std::to_string(i) + "@example.test>",
                              .subject = "Brev nummer " + std::to_string(i)}
                      .text());
  const auto page = page_with_probe(home.path() / "page", R"JS(
const same = (a, b) => JSON.stringify(a) === JSON.stringify(b) || { before: b.filter((x) => !a.includes(x)), after: a.filter((x) => !b.includes(x)) };
const IN_DOUBT = 'Det är oklart om mejlet kom fram: hela mejlet skickades, men e-postservern bekräftade '
  + 'aldrig att den tog emot det (inget svar kom). Skickar du det igen kan mottagaren få det två gånger.';
(async () => {
  await until(() => document.querySelector('#app.started') && S.account && !S.listLoading && !S.syncing && S.messages.length === 14 && innerWidth <= 1000 && innerHeight <= 620);
  storageSet(FONT_KEY, '5');
  applyFont();
  await ROOM.frames();
  // The compose view: "Skicka" where it stands with a notice; the notice goes; the real click.
  await openNewCompose();
  await ROOM.frames();
  const alone = ROOM.places();
  await shot('notice-compose-before-1000x620-font5');
  const notice = toast('Mejlet sparades bland Utkast. Du hittar det där när du vill skriva vidare.', { kind: 'success', ms: 0 });
  await ROOM.frames();
  const came = same(ROOM.places(), alone);
  const under = ROOM.underToasts();
  await shot('notice-compose-with-1000x620-font5');
  const send = Array.from(document.querySelectorAll('.compose-actions .btn')).find((b) => b.textContent.trim() === 'Skicka').getBoundingClientRect();
  const clicked = [];
  document.addEventListener('click', (e) => {
    const b = e.target.closest('button');
    clicked.push(b ? b.textContent.trim() : e.target.tagName);
  }, true);
  notice.close();
  await ROOM.frames();
  const went = same(ROOM.places(), alone);
  await shot('notice-compose-after-1000x620-font5');
  report('click', [Math.round(send.left + send.width / 2), Math.round(send.top + send.height / 2)]);
  await until(() => clicked.length > 0);
  report('compose', { came, went, under, clicked });

  // The list with the long notice of a mail in doubt.
  S.compose = null;
  S.mode = 'empty';
  renderMain();
  renderList();
  await ROOM.frames();
  const rows = ROOM.places('#list-pane, #main-pane');
  const height = document.querySelector('#list').clientHeight;
  const doubt = toast(IN_DOUBT, { kind: 'info', ms: 0 });
  await ROOM.frames();
  const r = doubt.el.getBoundingClientRect();
  const text = doubt.el.querySelector('.text');
  const list = {
    share: Math.round((r.height / innerHeight) * 100) / 100,
    lines: Math.round(text.getBoundingClientRect().height / parseFloat(getComputedStyle(text).lineHeight)),
    whole: text.textContent === IN_DOUBT,
    came: same(ROOM.places('#list-pane, #main-pane'), rows),
    height: document.querySelector('#list').clientHeight === height,
    under: ROOM.underToasts(),
  };
  await shot('notice-list-in-doubt-1000x620-font5');
  doubt.close();
  await ROOM.frames();
  list.went = same(ROOM.places('#list-pane, #main-pane'), rows);
  report('list', list);
})().catch((e) => report('failed', String(e && e.stack || e)));
)JS");

  OrmelProcess p(*x, home.path(), {.frontend_dir = page});
  auto w = program_window(*x);
  ASSERT_TRUE(w) << p.output();
  x->resize(*w, 1000, 620);
  auto take = [&](const std::string& name) { take_shot(p, *w, name); };
  for (const char* name : {"notice-compose-before", "notice-compose-with", "notice-compose-after"})
    take(std::string(name) + "-1000x620-font5");
  auto at = probe(p, "click", 60s);
  ASSERT_TRUE(at) << p.output();
  x->click(*w, (*at)[0].get<int>(), (*at)[1].get<int>());
  auto compose = probe(p, "compose", 60s);
  ASSERT_TRUE(compose) << p.output();
  EXPECT_EQ((*compose)["came"], true) << *compose;
  EXPECT_EQ((*compose)["went"], true) << *compose;
  EXPECT_EQ((*compose)["under"], Json::array()) << *compose;
  EXPECT_EQ((*compose)["clicked"], Json::parse(R"(["Skicka"])")) << *compose;
  take("notice-list-in-doubt-1000x620-font5");
  auto list = probe(p, "list", 60s);
  ASSERT_TRUE(list) << p.output();
  EXPECT_LE((*list)["share"].get<double>(), 0.2) << *list;
  EXPECT_EQ((*list)["lines"], 2) << *list;
  for (const char* key : {"whole", "came", "went", "height"}) EXPECT_EQ((*list)[key], true) << key << ": " << *list;
  EXPECT_EQ((*list)["under"], Json::array()) << *list;
  EXPECT_FALSE(p.wait_line("PROBE failed", 1ms)) << p.output();
  p.signal(SIGTERM);
  EXPECT_EQ(p.wait_exit(30s), std::optional<int>(0)) << p.output();
}

}  // namespace room_test
}  // namespace ormel::test
