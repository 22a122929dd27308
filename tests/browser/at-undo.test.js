'use strict';
// "Ångra" of a sent mail and the notices about sending, in Chromium with the real pointer
// against the real back end: a notice that comes under a resting hand (moved 3 px) holds
// nothing, a pointer that comes onto "Ångra" holds the mail and the sidebar says it waits;
// after a send by keyboard the first Tab reaches "Ångra"; one voice per cause (a mail that
// still goes by itself gets no red notice, a busy server's wait is said once and not in red,
// and "Uppdaterat kl." keeps its time).
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, inTestNetns } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on 143/993 of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const LARGE = { width: 1320, height: 860 };
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const frames = (page) => page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
const waitToast = (page, text, timeout = 20000) => page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });
const SEND_NOTICE = 'Mejlet skickas om några sekunder…';

// The back end's own words for a busy server (sync/texts.h).
function serverBusyText() {
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'src', 'sync', 'texts.h'), 'utf8');
  const m = header.match(/SERVER_BUSY_MESSAGE =\s*((?:"[^"]*"\s*)+);/);
  return m[1].match(/"([^"]*)"/g).map((s) => s.slice(1, -1)).join('');
}

const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (el.classList.contains('toast')) return 'toast:' + el.querySelector('.text').textContent;
  return el.tagName + ':' + el.textContent.trim();
});

async function middle(locator) {
  const b = await locator.boundingBox();
  return { x: b.x + b.width / 2, y: b.y + b.height / 2 };
}

// A mail written without the pointer (the pointer stays where the test put it).
async function writeMail(page, subject) {
  await page.evaluate(() => openNewCompose());
  await page.locator('input[aria-label="Till"]').fill('bo@example.se,');
  await page.fill('input[aria-label="Ämne"]', subject);
}

// "Skicka" from the keyboard.
async function sendByKeys(page) {
  await page.getByRole('button', { name: 'Skicka', exact: true }).focus();
  await page.keyboard.press('Enter');
  await waitToast(page, SEND_NOTICE);
}

describe('at "Ångra"', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('a send notice that comes under a resting hand holds nothing; a pointer that comes onto "Ångra" holds the mail, and the sidebar says it waits', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: LARGE });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      // Where the send notice's "Ångra" comes with the compose view closed.
      const where = await page.evaluate((text) => {
        const t = toast(text, { ms: 0, progress: true, undo: () => {} });
        const r = t.el.querySelector('.undo').getBoundingClientRect();
        t.close();
        return { x: r.left + r.width / 2, y: r.top + r.height / 2 };
      }, SEND_NOTICE);
      await writeMail(page, 'Handen vilar');
      await page.mouse.move(where.x - 60, where.y - 40);
      await page.mouse.move(where.x, where.y, { steps: 3 });
      await sendByKeys(page);
      // The notice is under the hand, which moves 3 px.
      await frames(page);
      assert.equal(await page.evaluate(({ x, y }) => !!document.elementFromPoint(x, y).closest('.undo'), where), true);
      await page.mouse.move(where.x + 3, where.y);
      await page.mouse.move(where.x + 3, where.y + 2);
      await bridge.screenshot('undo-resting-hand-1320x860-font1');
      // The undo window runs out as if the hand were not there (the send notice gives way to
      // "Skickar mejlet…", or at once to what the outbox says).
      await page.locator('#toasts .toast', { hasText: SEND_NOTICE }).waitFor({ state: 'detached', timeout: 15000 });
      assert.equal(bridge.count('hold_send'), 0);
      assert.equal(await page.locator('#outbox .outbox-item.held').count(), 0);
      await page.mouse.move(5, 5);

      // The pointer comes onto "Ångra": the mail waits, the sidebar says so; off it, it goes on.
      await writeMail(page, 'Pekaren kommer');
      await sendByKeys(page);
      const undo = page.locator('#toasts .toast', { hasText: SEND_NOTICE }).locator('.undo');
      // Where it is drawn (its place is fitted in the frame it comes in).
      await frames(page);
      const u = await middle(undo);
      await page.mouse.move(u.x - 80, u.y - 60);
      await page.mouse.move(u.x, u.y, { steps: 4 });
      await bridge.waitForCall('hold_send');
      const held = page.locator('#outbox .outbox-item.held', { hasText: 'Pekaren kommer' });
      await held.waitFor({ timeout: 15000 });
      assert.equal(await held.textContent(), 'Väntar på dig vid Ångra: ”Pekaren kommer”');
      await bridge.screenshot('undo-held-card-1320x860-font1');
      const rows = await harness.request('outbox_list');
      assert.deepEqual(rows.filter((r) => r.subject === 'Pekaren kommer').map((r) => r.status), ['queued']);
      await page.mouse.move(5, 5);
      await held.waitFor({ state: 'detached' });
      await page.locator('#toasts .toast', { hasText: SEND_NOTICE }).waitFor({ state: 'detached', timeout: 15000 });
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('after a send by keyboard the notice has the focus, heard, holding nothing, and the first Tab reaches "Ångra"', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: LARGE });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.mouse.move(5, 5);
      await writeMail(page, 'Med tangentbordet');
      await sendByKeys(page);
      const heard = await page.evaluate(() => {
        const t = document.activeElement;
        return t.classList.contains('toast') && t.getAttribute('role') === 'status' && !!t.closest('[aria-live="polite"]');
      });
      assert.equal(heard, true, await focused(page));
      assert.equal(bridge.count('hold_send'), 0);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'BUTTON:Ångra');
      await bridge.waitForCall('hold_send');
      await page.keyboard.press('Enter');
      await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
      assert.equal(await page.inputValue('input[aria-label="Ämne"]'), 'Med tangentbordet');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('one voice per cause: a mail that still goes by itself gets no red notice; a busy server is said once, not in red, and "Uppdaterat kl." keeps its time', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: LARGE });
    const { bridge, page } = run;
    const errors = () => page.locator('#toasts .toast.error').count();
    try {
      await startDone(bridge, page);
      // A refused login: the card and the banner say what happens; no red "kunde inte skickas".
      const waiting = { id: 31, account: ALICE.account.id, subject: 'Till mormor', status: 'password', error: 'Inloggningen misslyckades.', send_after: 0 };
      bridge.answer('outbox_list', () => ({ ok: [waiting] }));
      await bridge.deliver('send-failed', { id: 31, kind: 'auth', message: 'Inloggningen misslyckades. E-postadressen eller lösenordet stämmer inte.' });
      await page.locator('#outbox .outbox-item', { hasText: 'Väntar på nytt lösenord' }).waitFor();
      // A failure the outbox tries again by itself (the row waits for the server).
      waiting.status = 'waiting';
      await bridge.deliver('send-failed', { id: 31, kind: 'other', message: 'E-postservern svarade med ett fel (421 try later).' });
      await page.locator('#outbox .outbox-item', { hasText: 'Skickas automatiskt' }).waitFor();
      await sleep(300); // shows that no red notice comes
      assert.equal(await errors(), 0);
      bridge.answer('outbox_list', () => ({ ok: [] }));
      await page.evaluate(() => refreshOutbox());

      // The server is busy: "Hämta nya" twice gives one notice, not red; the time stays.
      const status = await page.textContent('#list-status');
      assert.match(status, /^Uppdaterat kl\. \d\d:\d\d$/);
      const busyText = serverBusyText();
      bridge.answer('refresh', () => ({ err: { kind: 'busy', message: busyText } }));
      for (let i = 0; i < 2; i++) {
        const before = bridge.count('refresh');
        await page.click('#btn-refresh');
        await bridge.waitForCall('refresh', before);
        await page.waitForFunction(() => !S.syncing);
      }
      await waitToast(page, busyText);
      await frames(page);
      assert.deepEqual(await page.locator('#toasts .toast .text').allTextContents(), [busyText]);
      assert.equal(await errors(), 0);
      assert.equal(await page.textContent('#list-status'), status);
      // Another folder and back: the inbox's time is still its own.
      await page.click('#folders .folder:has-text("Skickat")');
      await page.waitForFunction(() => S.folder === 'sent' && !S.syncing);
      await page.click('#folders .folder:has-text("Inkorg")');
      await page.waitForFunction(() => S.folder === 'inbox' && !S.syncing);
      assert.equal(await page.textContent('#list-status'), status);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});
