'use strict';
// The page for the people it is for, in Chromium against the real back end, Dovecot and the
// test SMTP server: no mail lost when "Ångra" reopens another over it, a two-click button
// that stays under the pointer, the message list by keyboard alone and as a screen reader
// hears it, and a status line that tells the truth.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message, inTestNetns } = require('./lib/dovecot');
const { SmtpServer } = require('./lib/smtp');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot and SMTP on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const now = () => Math.floor(Date.now() / 1000);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const toInput = (page) => page.locator('input[aria-label="Till"]');
const composeState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(S.compose)));
const waitToast = (page, text, timeout = 20000) => page.locator('#toasts .toast .text', { hasText: text }).first().waitFor({ timeout });
const undoOn = (page, text) => page.locator('.toast', { hasText: text }).locator('.undo').click();

async function draftSubjects(dovecot) {
  const out = dovecot.doveadm(['fetch', '-u', 'alice', 'hdr.subject', 'mailbox', 'Drafts']);
  return out.split('\n').filter((l) => l.startsWith('hdr.subject:')).map((l) => l.slice('hdr.subject:'.length).trim());
}
async function waitForDraftSubject(dovecot, subject, timeout = 20000) {
  const deadline = Date.now() + timeout;
  while (!(await draftSubjects(dovecot)).includes(subject)) {
    if (Date.now() > deadline) throw new Error('no draft ' + subject + '; drafts: ' + (await draftSubjects(dovecot)).join(', '));
    await sleep(200);
  }
}

async function write(page, to, subject, body) {
  await page.click('#btn-compose');
  await toInput(page).waitFor();
  await toInput(page).fill(to + ',');
  await page.fill('input[aria-label="Ämne"]', subject);
  await page.click('.editor');
  await page.keyboard.type(body);
}

// What the focused element is: a row of the list (its subject), or the region it is in.
const focused = (page) => page.evaluate(() => {
  const el = document.activeElement;
  if (!el || el === document.body) return 'body';
  if (el.classList.contains('msg-row')) return 'row:' + el.querySelector('.subject').textContent;
  return (el.closest('#sidebar, #list-pane, #main-pane') || {}).id || el.tagName;
});

describe('the page for its people against the real back end', { skip }, () => {
  let browser;
  let dovecot;
  let smtp;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw', bob: 'bobpw' });
    await dovecot.start();
    smtp = new SmtpServer({
      cert: path.join(dovecot.dir, 'server.pem'), key: path.join(dovecot.dir, 'server.key'),
      users: { alice: 'alicepw' }, requireAuth: true,
    });
    await smtp.start();
    const t = now();
    const seeds = [
      { from: 'Berit Ek <berit@example.test>', subject: 'Kaffe på torsdag?', date: t - 3600 },
      { from: 'Gustav Lind <gustav@example.test>', subject: 'Bilder från sommaren', date: t - 86400 },
      { from: 'Vårdcentralen <info@vardcentralen.example>', subject: 'Påminnelse om din tid', date: t - 5 * 86400 },
      { from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 },
    ];
    for (const m of seeds.slice().reverse()) dovecot.save('alice', 'INBOX', message(m));
    dovecot.createMailbox('alice', 'Resor');
  });

  after(async () => {
    if (browser) await browser.close();
    if (smtp) await smtp.dispose();
    if (dovecot) await dovecot.dispose();
  });

  test('"Ångra" over a mail being written saves that one as a draft; a discarded draft leaves the search', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      // Mail A sent; mail B begun within the five seconds; "Ångra" on A's toast.
      await write(page, 'bob@example.test', 'Mejl A', 'Det första.');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      await write(page, 'bob@example.test', 'Mejl B', 'Det andra.');
      await undoOn(page, 'Mejlet skickas om');
      await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
      assert.equal((await composeState(page)).subject, 'Mejl A');
      await waitToast(page, 'Mejlet sparades bland Utkast.');
      await waitForDraftSubject(dovecot, 'Mejl B');

      // A thrown away; C begun; "Ångra" on the discard toast brings A back and keeps C.
      await page.getByRole('button', { name: 'Släng', exact: true }).click();
      await waitToast(page, 'Mejlet slängdes.');
      await write(page, 'bob@example.test', 'Mejl C', 'Det tredje.');
      await undoOn(page, 'Mejlet slängdes.');
      await page.locator('.compose input[aria-label="Ämne"]').waitFor();
      assert.equal((await composeState(page)).subject, 'Mejl A');
      await waitForDraftSubject(dovecot, 'Mejl C');
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await waitForDraftSubject(dovecot, 'Mejl A');
      assert.equal(smtp.deliveries().length, 0, 'nothing was sent');

      // In the drafts folder, a search finds B; discarding it takes it out of the results.
      await page.click('#folders .folder:has-text("Utkast")');
      await page.locator('#list .msg-row', { hasText: 'Mejl B' }).waitFor({ timeout: 30000 });
      await page.fill('#search', 'Mejl B');
      await page.waitForFunction(() => S.searchResults !== null && !S.searchingServer && S.searchResults.length === 1, null, { timeout: 30000 });
      await page.click('#list .msg-row:has-text("Mejl B")');
      await page.getByRole('button', { name: 'Släng utkastet' }).click();
      await waitToast(page, 'Utkastet flyttades till papperskorgen.');
      assert.equal(await page.locator('#list .msg-row', { hasText: 'Mejl B' }).count(), 0);
      assert.deepEqual(await page.evaluate(() => S.searchResults.map((m) => m.subject)), []);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the list by keyboard and for screen readers; the move dialog shows its focus; names of buttons and fields', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.locator('#folders .folder:has-text("Resor")').waitFor({ timeout: 30000 }).catch(() => {});
      const list = page.getByRole('listbox', { name: 'Inkorg' });
      const options = list.getByRole('option');
      assert.equal(await options.count(), 4);
      // Unread is in each row's name, not only in its weight and colour; none is selected.
      assert.equal(await list.getByRole('option', { name: /^Oläst, Berit Ek\b.*Kaffe på torsdag\?/ }).count(), 1);
      assert.equal(await list.getByRole('option', { name: /^Oläst, / }).count(), 4);
      assert.equal(await list.getByRole('option', { selected: true }).count(), 0);

      // Opened by the mouse, the move dialog shows where its focus is.
      await page.click('#list .msg-row:has-text("Receptet du bad om")');
      await page.getByRole('button', { name: 'Flytta till mapp' }).click();
      const choice = page.locator('.modal .choice', { hasText: 'Resor' });
      await choice.waitFor();
      assert.equal(await choice.evaluate((e) => e === document.activeElement), true);
      assert.equal(await choice.evaluate((e) => getComputedStyle(e).outlineStyle), 'solid');
      await page.keyboard.press('Escape');
      const opened = list.getByRole('option', { selected: true });
      assert.equal(await opened.count(), 1);
      assert.match(await opened.textContent(), /Receptet du bad om/);
      assert.equal(await list.getByRole('option', { name: /^Oläst, / }).count(), 3);

      // One Tab stop: from the search field Tab reaches the open row, and the next Tab leaves
      // the list for the reading view.
      await page.focus('#search');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'row:Receptet du bad om');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'main-pane');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(page), 'row:Receptet du bad om');
      // Up, Down, Home and End move between the rows.
      for (const [key, subject] of [['Home', 'Kaffe på torsdag?'], ['ArrowDown', 'Bilder från sommaren'],
        ['ArrowDown', 'Påminnelse om din tid'], ['End', 'Receptet du bad om'], ['ArrowDown', 'Receptet du bad om'],
        ['ArrowUp', 'Påminnelse om din tid'], ['ArrowUp', 'Bilder från sommaren']]) {
        await page.keyboard.press(key);
        assert.equal(await focused(page), 'row:' + subject, key);
      }
      // Enter opens it; the focus stays on its row, the row the list's Tab stop.
      await page.keyboard.press('Enter');
      await page.locator('.reader .subject', { hasText: 'Bilder från sommaren' }).waitFor();
      await page.waitForFunction(() => S.mode === 'read');
      assert.equal(await focused(page), 'row:Bilder från sommaren');
      assert.match(await opened.textContent(), /Bilder från sommaren/);
      assert.equal(await list.getByRole('option', { name: /^Oläst, / }).count(), 2);
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'main-pane');
      await page.keyboard.press('Shift+Tab');
      assert.equal(await focused(page), 'row:Bilder från sommaren');
      // A redraw of the list (a refresh) keeps the focus where it was.
      await page.evaluate(() => reloadList());
      assert.equal(await focused(page), 'row:Bilder från sommaren');

      // Every text size in both windows: the toolbar's buttons keep their words, whole.
      for (const [width, height] of [[1320, 860], [1000, 620]]) {
        await page.setViewportSize({ width, height });
        for (let font = 0; font < 6; font++) {
          await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, font);
          const bare = await page.$$eval('.toolbar .btn', (els) => els.filter((b) => {
            const label = b.querySelector('span');
            return !label || label.offsetWidth === 0 || label.scrollWidth > label.clientWidth + 1 ||
              b.getBoundingClientRect().right > b.closest('#main-pane').getBoundingClientRect().right + 0.5;
          }).map((b) => b.textContent));
          assert.deepEqual(bare, [], `${width}×${height}, text size ${font}`);
        }
      }
      await page.setViewportSize({ width: 1320, height: 860 });
      await page.evaluate(() => { localStorage.setItem('ormel.font', '1'); applyFont(); });

      // Text size buttons say what they do; the search field has a name of its own.
      const sidebar = page.locator('#sidebar');
      assert.equal(await sidebar.getByRole('button', { name: 'Mindre text', exact: true }).count(), 1);
      assert.equal(await sidebar.getByRole('button', { name: 'Större text', exact: true }).count(), 1);
      assert.equal(await page.getByRole('searchbox', { name: 'Sök bland mejlen' }).count(), 1);
      // Placeholder text at least 4.5:1 against the field: its darkest painted pixel.
      await page.evaluate(() => document.activeElement.blur());
      const shot = (await page.locator('#search').screenshot()).toString('base64');
      const ratio = await page.evaluate(async (b64) => {
        const img = new Image();
        img.src = 'data:image/png;base64,' + b64;
        await img.decode();
        const canvas = document.createElement('canvas');
        [canvas.width, canvas.height] = [img.width, img.height];
        const ctx = canvas.getContext('2d');
        ctx.drawImage(img, 0, 0);
        const px = ctx.getImageData(0, 0, img.width, img.height).data;
        const lum = (r, g, b) => [r, g, b].map((v) => {
          const x = v / 255;
          return x <= 0.03928 ? x / 12.92 : ((x + 0.055) / 1.055) ** 2.4;
        }).reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
        let darkest = 1;
        for (let i = 0; i < px.length; i += 4) darkest = Math.min(darkest, lum(px[i], px[i + 1], px[i + 2]));
        return 1.05 / (darkest + 0.05);
      }, shot);
      assert.ok(ratio >= 4.5, `placeholder contrast ${ratio.toFixed(2)}`);

      // The focused mail moved away by another program: the focus passes to the row now in
      // its place instead of leaving the list.
      await page.focus('#search');
      await page.keyboard.press('Tab');
      assert.equal(await focused(page), 'row:Bilder från sommaren');
      dovecot.doveadm(['move', '-u', 'alice', 'Resor', 'mailbox', 'INBOX', 'subject', 'Bilder från sommaren']);
      const gone = page.locator('#list .msg-row', { hasText: 'Bilder från sommaren' });
      for (let i = 0; i < 200 && (await gone.count()); i++) {
        await run.harness.request('wake_sync');
        await sleep(250);
      }
      assert.equal(await gone.count(), 0);
      assert.equal(await focused(page), 'row:Påminnelse om din tid');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('the armed remove button stays under the pointer; the status line follows background refreshes and leaves with the last account', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, harness } = run;
    try {
      await startDone(bridge, page);
      assert.match(await page.textContent('#list-status'), /^Uppdaterat kl\. \d\d:\d\d$/);
      // New mail found by the back end's own synchronisation moves the time on.
      await page.evaluate(() => { S.lastSync = new Date(2020, 0, 1, 3, 4); renderListHeader(); });
      assert.equal(await page.textContent('#list-status'), 'Uppdaterat kl. 03:04');
      dovecot.save('alice', 'INBOX', message({ from: 'Nils Holm <nils@example.test>', subject: 'Hittat i bakgrunden', date: now() }));
      const row = page.locator('#list .msg-row', { hasText: 'Hittat i bakgrunden' });
      for (let i = 0; i < 200 && !(await row.count()); i++) {
        await harness.request('wake_sync');
        await sleep(250);
      }
      await row.waitFor({ timeout: 1000 });
      assert.equal(bridge.count('refresh'), 1, 'only the start refreshed from the page');
      assert.match(await page.textContent('#list-status'), /^Uppdaterat kl\. \d\d:\d\d$/);
      assert.notEqual(await page.textContent('#list-status'), 'Uppdaterat kl. 03:04');

      // The first click arms "Ta bort kontot": nothing on the card moves or changes size.
      await page.click('#btn-settings');
      const remove = '.account-card .btn.danger';
      const boxes = () => page.$$eval('.account-card .btn', (els) => els.map((e) => {
        const r = e.getBoundingClientRect();
        return [e.textContent, Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)];
      }));
      for (const [width, height, font] of [[1320, 860, 1], [1320, 860, 5], [1000, 620, 0], [1000, 620, 1], [1000, 620, 5]]) {
        await page.setViewportSize({ width, height });
        await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); renderMain(); }, font);
        const before = await boxes();
        await page.click(remove);
        assert.equal(await page.textContent(remove), 'Klicka igen för att ta bort');
        const armed = await boxes();
        assert.deepEqual(armed.map((b) => b.slice(1)), before.map((b) => b.slice(1)), `${width}×${height}, text size ${font}`);
      }
      // The second click removes the last account: no time of a refresh is left.
      await page.click(remove);
      await page.waitForSelector('.settings .welcome', { timeout: 30000 });
      assert.equal(await page.textContent('#list'), 'Inget e-postkonto är tillagt ännu.');
      assert.equal(await page.textContent('#list-status'), '');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});
