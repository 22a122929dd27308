'use strict';
// The page for the people it is for, in Chromium against the real back end, Dovecot and the
// test SMTP server: no mail lost when "Ångra" reopens another over it, a two-click button
// that stays under the pointer, the message list by keyboard alone and as a screen reader
// hears it, and a status line that tells the truth.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { smtpBeside } = require('./lib/smtp');
const { storeProbe } = require('./lib/harness');
const { account, startPage, startDone, wakeUntil } = require('./lib/setup');
const { ALICE, BOB, now, skip, sleep, waitToast } = require('./lib/common');

const BOB_MAILS = 60;

const toInput = (page) => page.locator('input[aria-label="Till"]');
const composeState = (page) => page.evaluate(() => JSON.parse(JSON.stringify(S.compose)));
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
    smtp = await smtpBeside(dovecot, { users: { alice: 'alicepw' }, requireAuth: true });
    const t = now();
    const seeds = [
      { from: 'Berit Ek <berit@example.test>', subject: 'Kaffe på torsdag?', date: t - 3600 },
      { from: 'Gustav Lind <gustav@example.test>', subject: 'Bilder från sommaren', date: t - 86400 },
      { from: 'Vårdcentralen <info@vardcentralen.example>', subject: 'Påminnelse om din tid', date: t - 5 * 86400 },
      { from: 'Anna Berg <anna@example.test>', subject: 'Receptet du bad om', date: t - 40 * 86400 },
    ];
    for (const m of seeds.slice().reverse()) dovecot.save('alice', 'INBOX', message(m));
    dovecot.createMailbox('alice', 'Resor');
    // Bob's inbox is long enough for "Visa äldre mejl".
    for (let i = BOB_MAILS; i >= 1; i--) {
      dovecot.save('bob', 'INBOX', message({ from: 'Cecilia Ek <cecilia@example.test>', subject: `Brev ${i}`, date: t - 86400 - i * 600 }));
    }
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

      // Every text size in both windows: the toolbar's buttons keep their words, whole (those
      // without room in the toolbar are under "Mer").
      for (const [width, height] of [[1320, 860], [1000, 620]]) {
        await page.setViewportSize({ width, height });
        for (let font = 0; font < 6; font++) {
          await page.evaluate((f) => { localStorage.setItem('ormel.font', String(f)); applyFont(); }, font);
          // Once the toolbar is fitted to the pane's new width (a frame later).
          await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
          const bare = await page.$$eval('.toolbar .btn:not([hidden])', (els) => els.filter((b) => {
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
      await wakeUntil(run.harness, async () => !(await gone.count()), 'the moved mail to leave the list');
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
      await wakeUntil(harness, async () => (await row.count()) > 0, 'the new mail');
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
        // In sight first: the click scrolls nothing then.
        await page.locator(remove).scrollIntoViewIfNeeded();
        const before = await boxes();
        await page.click(remove);
        assert.equal(await page.textContent(remove), 'Klicka igen för att ta bort');
        const armed = await boxes();
        assert.deepEqual(armed.map((b) => b.slice(1)), before.map((b) => b.slice(1)), `${width}×${height}, text size ${font}`);
      }
      // The second click, once the double-click time has passed, removes the last account: no
      // time of a refresh is left.
      await page.locator(remove + '.ready').waitFor();
      await page.click(remove);
      await page.waitForSelector('.settings .welcome', { timeout: 30000 });
      assert.equal(await page.textContent('#list'), 'Inget e-postkonto är tillagt ännu.');
      assert.equal(await page.textContent('#list-status'), '');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('every dialog holds the focus while open, closes on Escape and gives the focus back to what opened it', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page } = run;
    // The focused element's text, also inside the mail body's shadow root, and whether it is
    // inside the open dialog.
    const where = () => page.evaluate(() => {
      let el = document.activeElement;
      while (el && el.shadowRoot && el.shadowRoot.activeElement) el = el.shadowRoot.activeElement;
      return { text: el ? el.textContent.trim() : '', inDialog: !!(el && el.closest && el.closest('#modal')) };
    });
    try {
      await startDone(bridge, page);
      await page.locator('#folders .folder:has-text("Resor")').waitFor({ timeout: 30000 });
      await page.click('#list .msg-row:has-text("Receptet du bad om")');
      await page.locator('.reader .subject', { hasText: 'Receptet du bad om' }).waitFor();
      await page.waitForFunction(() => S.mode === 'read');
      const DIALOGS = [
        {
          name: 'the move dialog',
          opener: async () => page.getByRole('button', { name: 'Flytta till mapp' }).focus(),
          openerText: 'Flytta till mapp', first: 'Resor', stops: ['Resor', 'Avbryt'],
        },
        {
          name: 'the link check',
          opener: async () => {
            await page.evaluate(() => {
              S.view = Object.assign({}, S.view, { html: '<p>Logga in: <a id="odd" href="https://bank.se.evil.example/login">www.bank.se</a></p>' });
              renderMain();
            });
            await page.locator('.mail-body #odd').focus();
          },
          openerText: 'www.bank.se', first: 'Öppna inte', stops: ['Öppna ändå', 'Öppna inte'],
        },
      ];
      for (const d of DIALOGS) {
        await d.opener();
        await page.keyboard.press('Enter');
        await page.locator('#modal .modal').waitFor();
        assert.deepEqual(await where(), { text: d.first, inDialog: true }, d.name);
        // Round and round with Tab, and back with Shift+Tab: never behind the dimmed layer.
        const at = d.stops.indexOf(d.first);
        for (let i = 1; i <= 5; i++) {
          await page.keyboard.press('Tab');
          assert.deepEqual(await where(), { text: d.stops[(at + i) % d.stops.length], inDialog: true }, `${d.name}: Tab ${i}`);
        }
        for (let i = 4; i >= -1; i--) {
          await page.keyboard.press('Shift+Tab');
          const want = d.stops[(((at + i) % d.stops.length) + d.stops.length) % d.stops.length];
          assert.deepEqual(await where(), { text: want, inDialog: true }, `${d.name}: Shift+Tab to ${i}`);
        }
        // The page behind takes no focus, not even from a script or a click.
        await page.evaluate(() => $('#btn-compose').focus());
        assert.equal((await where()).inDialog, true, `${d.name}: the page behind is inert`);
        await page.keyboard.press('Escape');
        assert.equal(await page.locator('#modal').count(), 0, d.name);
        assert.deepEqual(await where(), { text: d.openerText, inDialog: false }, `${d.name}: the focus is back`);
        assert.equal(await page.evaluate(() => S.mode), 'read', `${d.name}: nothing opened behind it`);
      }
      // The small menu of a name: Escape gives the focus back to the name as well.
      const person = page.locator('.reader .header .person').first();
      await person.focus();
      const name = (await person.textContent()).trim();
      await page.keyboard.press('Enter');
      await page.locator('#pop-menu .item').first().waitFor();
      assert.equal(await page.evaluate(() => document.activeElement.closest('#pop-menu') !== null), true);
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#pop-menu').count(), 0);
      assert.deepEqual(await where(), { text: name, inDialog: false });
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('while rows arrive the focused row keeps its message and its place; "Visa äldre mejl" giving way keeps the focus in the list', async () => {
    const run = await startPage(browser, dovecot, { accounts: [BOB], viewport: { width: 1000, height: 620 } });
    const { bridge, page, harness } = run;
    // The focused row: its subject and its top edge within the list.
    const focusedRow = () => page.evaluate(() => {
      const el = document.activeElement;
      const list = $('#list');
      if (!el || !el.classList.contains('msg-row')) return { subject: el === document.body ? 'body' : el.textContent, top: null, seen: false };
      const box = el.getBoundingClientRect();
      const view = list.getBoundingClientRect();
      return { subject: el.querySelector('.subject').textContent, top: Math.round(box.top - view.top), seen: box.top >= view.top - 1 && box.bottom <= view.bottom + 1 };
    });
    try {
      await startDone(bridge, page);
      await page.waitForFunction((n) => S.messages.length === n, BOB_MAILS, { timeout: 60000 });
      await page.locator('#list .list-more .btn', { hasText: 'Visa äldre mejl' }).waitFor();
      await page.focus('#search');
      await page.keyboard.press('Tab');
      for (let i = 0; i < 5; i++) await page.keyboard.press('ArrowDown');
      const before = await focusedRow();
      assert.deepEqual([before.subject, before.seen], ['Brev 6', true]);

      // Newer mail arrives above it, in two rounds: each redraw keeps the row and its place.
      const t = now();
      for (const [round, subjects] of [[1, ['Nytt A', 'Nytt B', 'Nytt C']], [2, ['Nytt D', 'Nytt E', 'Nytt F', 'Nytt G']]]) {
        for (const subject of subjects) dovecot.save('bob', 'INBOX', message({ subject, date: t - round * 60 }));
        const want = BOB_MAILS + (round === 1 ? 3 : 7);
        await wakeUntil(harness, async () => (await page.evaluate(() => S.messages.length)) >= want, `the mail of round ${round}`);
        assert.equal(await page.evaluate(() => S.messages.length), want);
        const now = await focusedRow();
        assert.deepEqual([now.subject, now.seen], [before.subject, true], `round ${round}`);
        assert.ok(Math.abs(now.top - before.top) <= 1, `round ${round}: the row moved from ${before.top} to ${now.top}`);
        assert.ok(await page.$eval('#list', (l) => l.scrollTop < l.scrollHeight - l.clientHeight - 1), 'the list did not jump to its end');
      }
      // The arrows go on from the same mail.
      await page.keyboard.press('ArrowDown');
      assert.equal((await focusedRow()).subject, 'Brev 7');

      // Tab from the row reaches "Visa äldre mejl"; in sight, it starts the fetch of older
      // mail (none here) and gives way to "Hämtar äldre mejl…": the focus stays in the list,
      // on the row it left from, and comes to no other stop by itself.
      await page.keyboard.press('Tab');
      await page.waitForFunction(() => S.noMore.has(listKey()) && !S.loadingMore, null, { timeout: 30000 });
      await page.waitForFunction(() => !$('#list .list-more'));
      const after = await focusedRow();
      assert.deepEqual([after.subject, after.seen], ['Brev 7', true]);
      await page.keyboard.press('ArrowDown');
      assert.equal((await focusedRow()).subject, 'Brev 8');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('"Till": Tab takes a suggestion and moves on, Enter takes it and stays; text that is not an address stays with the draft', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    const { bridge, page, dataDir } = run;
    const pills = () => page.$$eval('.recip-box .pill', (els) => els.map((p) => p.querySelector('.pill-name').textContent + (p.classList.contains('invalid') ? ' (fel)' : '')));
    const focusedField = () => page.evaluate(() => document.activeElement.getAttribute('aria-label'));
    try {
      await startDone(bridge, page);
      storeProbe(path.join(dataDir, 'ormel.db'), 'add-contact', 'alice@example.test', 'cecilia@example.se', 'Cecilia Ek', '3', '1');
      storeProbe(path.join(dataDir, 'ormel.db'), 'add-contact', 'alice@example.test', 'david@example.se', 'David Ek', '2', '1');
      await page.click('#btn-compose');
      await toInput(page).waitFor();
      // [typed, key, the pills after, the field with the focus after]
      const KEYS = [
        ['ceci', 'Enter', ['Cecilia Ek'], 'Till'],
        ['davi', 'Tab', ['Cecilia Ek', 'David Ek'], 'Ämne'],
      ];
      for (const [typed, key, want, field] of KEYS) {
        await toInput(page).focus();
        await page.keyboard.type(typed);
        await page.locator('.suggest button').first().waitFor();
        await page.keyboard.press(key);
        assert.deepEqual(await pills(), want, `${typed} ${key}`);
        assert.equal(await focusedField(), field, `${typed} ${key}`);
        assert.equal(await toInput(page).inputValue(), '');
      }
      // What is typed next is the subject, not a recipient.
      await page.keyboard.type('Fika');
      assert.equal(await page.inputValue('input[aria-label="Ämne"]'), 'Fika');
      assert.deepEqual(await pills(), ['Cecilia Ek', 'David Ek']);
      // Without a suggestion Tab moves on as well, the text becoming a pill.
      await toInput(page).focus();
      await page.keyboard.type('zzz');
      await page.keyboard.press('Tab');
      assert.equal(await focusedField(), 'Ämne');
      assert.deepEqual(await pills(), ['Cecilia Ek', 'David Ek', 'zzz (fel)']);
      await page.getByRole('button', { name: 'Släng', exact: true }).click();
      await waitToast(page, 'Mejlet slängdes.');

      // Mail A sent; mail B has only words in "Till"; "Ångra" on A keeps B as a draft.
      await write(page, 'bob@example.test', 'Mejl A2', 'Det första.');
      await page.getByRole('button', { name: 'Skicka', exact: true }).click();
      await waitToast(page, 'Mejlet skickas om några sekunder…');
      await page.click('#btn-compose');
      await toInput(page).waitFor();
      await toInput(page).focus();
      await page.keyboard.type('Tredje mejlet, till Bob');
      await page.fill('input[aria-label="Ämne"]', 'Mejl B2');
      await undoOn(page, 'Mejlet skickas om');
      await waitToast(page, 'Mejlet skickades inte. Du kan fortsätta skriva.');
      await waitToast(page, 'Mejlet sparades bland Utkast.');
      await waitForDraftSubject(dovecot, 'Mejl B2');
      await page.getByRole('button', { name: 'Avbryt', exact: true }).click();
      await waitForDraftSubject(dovecot, 'Mejl A2');

      // The draft opens with the words in "Till", as they were typed.
      await page.click('#folders .folder:has-text("Utkast")');
      const row = page.locator('#list .msg-row', { hasText: 'Mejl B2' });
      await row.waitFor();
      await row.click();
      await page.locator('.compose input[aria-label="Ämne"]').waitFor();
      assert.equal(await page.inputValue('input[aria-label="Ämne"]'), 'Mejl B2');
      assert.deepEqual(await pills(), ['Tredje mejlet (fel)', 'till Bob (fel)']);
      assert.equal(smtp.deliveries().length, 0, 'nothing was sent');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});
