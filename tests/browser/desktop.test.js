'use strict';
// The page's share of the window: the unread total in the title and the picture on the icon
// (against a real Dovecot, through the back end to a window that records what it is asked),
// printing from the reading view, and the start-at-login setting writing the real autostart
// entry of the run's own configuration folder.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser } = require('./lib/bridge');
const { Dovecot, message } = require('./lib/dovecot');
const { account, startPage, startDone } = require('./lib/setup');
const { now, skip, sleep } = require('./lib/common');

const SIZES = [{ width: 1320, height: 860 }, { width: 1000, height: 620 }];

async function until(check, what, timeout = 30000) {
  const deadline = Date.now() + timeout;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await sleep(100);
  }
}

// The badge calls the page made, as the back end got them.
const badgeCalls = (bridge) => bridge.calls.filter((c) => c.name === 'set_unread_badge').map((c) => c.args);

describe('the unread badge, printing and start at login', { skip }, () => {
  let browser;
  let dovecot;
  const ALICE = { account: account('alice'), password: 'alicepw' };
  const BOB = { account: account('bob'), password: 'bobpw' };

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot();
    await dovecot.start();
    const t = now();
    for (let i = 1; i <= 3; i++) dovecot.save('alice', 'INBOX', message({ subject: `Till Alice ${i}`, date: t - 600 * i }));
    for (let i = 1; i <= 4; i++) dovecot.save('bob', 'INBOX', message({ to: 'bob@example.test', subject: `Till Bob ${i}`, date: t - 600 * i }));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  test('badgeImage: a red disc with the count, "9+" above nine, 4096 numbers', async () => {
    const run = await startPage(browser, null);
    try {
      const { page } = run;
      const facts = await page.evaluate(() => {
        const px = (img, x, y) => img.slice((y * 32 + x) * 4, (y * 32 + x) * 4 + 4);
        const white = (img) => { let n = 0; for (let i = 0; i < 4096; i += 4) if (img[i] > 240 && img[i + 1] > 240 && img[i + 2] > 240) n++; return n; };
        const images = Object.fromEntries([1, 7, 8, 9, 10, 12, 99, 1000].map((n) => [n, badgeImage(n)]));
        return {
          lengths: Object.values(images).map((img) => img.length),
          numbers: images[7].every((v) => Number.isInteger(v) && v >= 0 && v <= 255),
          corner: px(images[7], 0, 0),
          rim: px(images[7], 16, 1),
          white: Object.fromEntries(Object.entries(images).map(([n, img]) => [n, white(img)])),
          nines: [JSON.stringify(images[10]) === JSON.stringify(images[12]), JSON.stringify(images[12]) === JSON.stringify(images[1000])],
          differ: JSON.stringify(images[7]) !== JSON.stringify(images[8]) && JSON.stringify(images[9]) !== JSON.stringify(images[10]),
          isArray: Array.isArray(images[7]),
        };
      });
      assert.deepEqual(facts.lengths, Array(8).fill(4096));
      assert.ok(facts.numbers && facts.isArray);
      assert.equal(facts.corner[3], 0, 'outside the disc is transparent');
      assert.deepEqual(facts.rim, [0xc8, 0x40, 0x2a, 255]);
      for (const [n, count] of Object.entries(facts.white)) assert.ok(count > 10, `white text drawn for ${n}: ${count}`);
      assert.deepEqual(facts.nines, [true, true]);
      assert.ok(facts.differ);
    } finally {
      await run.stop();
    }
  });

  test('updateBadge: the total over accounts, sent once per change, to the title and icon', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE, BOB] });
    try {
      const { bridge, page, harness, windowOps } = run;
      await startDone(bridge, page);
      // Both accounts' inboxes reach the counters: 3 + 4.
      await until(async () => {
        await harness.request('wake_sync');
        const c = badgeCalls(bridge);
        return c.length && c[c.length - 1].count === 7;
      }, 'a total of 7');
      let calls = badgeCalls(bridge);
      const last = calls[calls.length - 1];
      assert.equal(last.iconRgba.length, 4096);
      assert.deepEqual(last.iconRgba, await page.evaluate(() => badgeImage(7)));
      // Each call went to the back end, which set the title and the picture.
      await until(() => windowOps().filter((o) => o.op === 'title').length === calls.length, 'the window requests');
      let ops = windowOps();
      assert.deepEqual(ops.slice(-2), [{ op: 'title', title: 'Ormel – 7 olästa' }, { op: 'unread_picture', rgba: last.iconRgba }]);
      // The totals sent never repeat one after the other.
      for (let i = 1; i < calls.length; i++) assert.notEqual(calls[i].count, calls[i - 1].count);

      // The same total computed again sends nothing.
      const before = calls.length;
      await page.evaluate(() => refreshCounts());
      await page.evaluate(() => { updateBadge(); updateBadge(); });
      await sleep(300); // waits out a badge call, which must not come
      assert.equal(badgeCalls(bridge).length, before);

      // Opening an unread mail lowers the total at once.
      await page.click('#list .msg-row:has-text("Till Alice 1")');
      await until(() => badgeCalls(bridge).some((c, i) => i >= before && c.count === 6), 'a total of 6');
      await until(() => windowOps().some((o) => o.op === 'title' && o.title === 'Ormel – 6 olästa'), 'the title with 6');

      // Everything read on the server: "Ormel" and the picture removed.
      for (const user of ['alice', 'bob']) dovecot.doveadm(['flags', 'add', '-u', user, '\\Seen', 'mailbox', 'INBOX', 'all']);
      await until(async () => {
        await harness.request('wake_sync');
        const c = badgeCalls(bridge);
        return c[c.length - 1].count === 0;
      }, 'a total of 0');
      calls = badgeCalls(bridge);
      assert.equal(calls[calls.length - 1].iconRgba, null);
      await until(() => windowOps().slice(-1)[0].op === 'unread_picture' && windowOps().slice(-2)[0].title === 'Ormel', 'the plain title');
      ops = windowOps();
      assert.deepEqual(ops.slice(-2), [{ op: 'title', title: 'Ormel' }, { op: 'unread_picture', rgba: [] }]);

      // One unread again: "1 oläst".
      dovecot.save('bob', 'INBOX', message({ to: 'bob@example.test', subject: 'En till', date: now() }));
      await until(async () => {
        await harness.request('wake_sync');
        return windowOps().some((o) => o.title === 'Ormel – 1 oläst');
      }, 'the title with 1');

      // On a Mac the page draws no picture; the back end then removes it.
      await page.evaluate(() => {
        Object.defineProperty(navigator, 'platform', { get: () => 'MacIntel', configurable: true });
        S.counts = { a: 3, b: 4, c: 0, d: undefined };
        updateBadge();
      });
      await until(() => badgeCalls(bridge).slice(-1)[0].count === 7, 'the Mac call');
      assert.equal(badgeCalls(bridge).slice(-1)[0].iconRgba, null);
      await until(() => windowOps().slice(-1)[0].op === 'unread_picture' && windowOps().slice(-2)[0].title === 'Ormel – 7 olästa', 'the Mac title');
      assert.deepEqual(windowOps().slice(-1)[0], { op: 'unread_picture', rgba: [] });

      // A failing call is ignored.
      bridge.answer('set_unread_badge', () => ({ err: { kind: 'other', message: 'nej' } }), { once: true });
      const badgeCount = bridge.count('set_unread_badge');
      await page.evaluate(() => { S.counts = { a: 12 }; updateBadge(); });
      await bridge.waitForCall('set_unread_badge', badgeCount);
      await bridge.settled();
      assert.equal(await page.locator('#toasts .toast').count(), 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });

  test('printing from the reading view; the print rules keep only the mail', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE] });
    try {
      const { bridge, page, windowOps } = run;
      await startDone(bridge, page);
      await page.click('#list .msg-row:has-text("Till Alice 2")');
      await page.waitForSelector('.toolbar .print-btn');

      const held = bridge.hold('print_page');
      await page.click('.toolbar .print-btn');
      await held.arrived;
      assert.match(await page.textContent('.print-btn'), /Öppnar utskrift…/);
      held.release();
      await until(() => windowOps().some((o) => o.op === 'print'), 'the print request at the window');
      await page.waitForFunction(() => !document.querySelector('.print-btn').classList.contains('busy'));
      assert.equal(await page.locator('#toasts .toast.error').count(), 0);

      // Ctrl+P clicks the same button.
      const prints = windowOps().filter((o) => o.op === 'print').length;
      await page.keyboard.press('Control+p');
      await until(() => windowOps().filter((o) => o.op === 'print').length === prints + 1, 'a second print request');
      await page.waitForFunction(() => !document.querySelector('.print-btn').classList.contains('busy'));

      // A request the window cannot take: the message as an error toast.
      bridge.answer('print_page', () => ({ err: { kind: 'other', message: 'Utskriften kunde inte startas (det finns inget fönster).' } }), { once: true });
      await page.click('.toolbar .print-btn');
      await page.waitForSelector('#toasts .toast.error:has-text("Utskriften kunde inte startas (det finns inget fönster).")');

      // On paper only the open mail is left.
      await page.emulateMedia({ media: 'print' });
      const shown = await page.evaluate(() => Object.fromEntries(['#sidebar', '#list-pane', '.toolbar', '#toasts', '.reader', '.reader .mail-body']
        .map((sel) => { const el = document.querySelector(sel); return [sel, !!el && getComputedStyle(el).display !== 'none']; })));
      await page.emulateMedia({ media: 'screen' });
      assert.deepEqual(shown, { '#sidebar': false, '#list-pane': false, '.toolbar': false, '#toasts': false, '.reader': true, '.reader .mail-body': true });
    } finally {
      await run.stop();
    }
  });

  test('start at login: ticked and unticked, switched off by the user, a folder that refuses, a failed query', async () => {
    const run = await startPage(browser, null);
    try {
      const { bridge, page, dataDir } = run;
      const entry = path.join(dataDir, 'config', 'autostart', 'se.ormel.mail.desktop');
      const box = '.settings .setting-row input[type="checkbox"]';
      const status = '.settings .setting-status';
      // The first draw: the box waits for the back end's answer.
      const asked = bridge.hold('get_autostart');
      await page.waitForFunction(() => S.mode === 'settings');
      await asked.arrived;
      await page.waitForSelector(box);
      assert.equal(await page.isDisabled(box), true);
      const headings = await page.$$eval('.settings h3', (els) => els.map((e) => e.textContent));
      assert.equal(headings[headings.length - 1], 'När datorn startar');
      assert.equal(await page.textContent('.settings .form:has(.setting-row)'),
        'Starta Ormel automatiskt när datorn startar' +
        'Ormel startar då i bakgrunden (minimerat), och antalet olästa mejl syns på ikonen i aktivitetsfältet.');
      asked.release();
      await page.waitForFunction((sel) => !document.querySelector(sel).disabled, box);
      assert.equal(await page.isChecked(box), false);

      // Ticked: "Sparar…" while the back end works, then the entry is there.
      const saving = bridge.hold('set_autostart');
      await page.click(box);
      await saving.arrived;
      assert.equal(await page.textContent(status), 'Sparar…');
      assert.equal(await page.isDisabled(box), true);
      saving.release();
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'På – Ormel startar med datorn.', status);
      assert.equal(await page.isDisabled(box), false);
      assert.match(fs.readFileSync(entry, 'utf8'), /\nExec=".*ormel_harness" --autostart\n/);

      for (const size of SIZES) {
        await page.setViewportSize(size);
        for (const [font, label] of [['1', 'default'], ['5', 'largest']]) {
          await page.evaluate((f) => { localStorage.setItem('ormel.font', f); applyFont(); }, font);
          await page.locator('.settings .setting-row').scrollIntoViewIfNeeded();
          const out = await page.evaluate(() => {
            const pane = document.querySelector('#main-pane').getBoundingClientRect();
            const r = document.querySelector('.settings .form:has(.setting-row)').getBoundingClientRect();
            return r.left >= pane.left - 0.5 && r.right <= pane.right + 0.5 && document.documentElement.scrollWidth <= window.innerWidth;
          });
          assert.ok(out, `the setting inside the pane at ${size.width}x${size.height} ${label}`);
          await bridge.screenshot(`autostart-${size.width}x${size.height}-${label}`);
        }
      }

      // Drawn anew: ticked, as the entry says. Unticked: "Av." and the entry is gone.
      const redraw = async () => {
        const n = bridge.count('get_autostart');
        await page.evaluate(() => renderMain());
        await bridge.waitForCall('get_autostart', n);
        await page.waitForFunction((sel) => !document.querySelector(sel).disabled, box);
        // The box is drawn anew where the pointer rests: the next click comes onto it.
        await page.mouse.move(0, 0);
      };
      await redraw();
      assert.equal(await page.isChecked(box), true);
      assert.equal(await page.textContent(status), '');
      await page.click(box);
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'Av.', status);
      assert.equal(fs.existsSync(entry), false);

      // Switched off by the user in the desktop's list: shown as off; ticking switches it on.
      await page.click(box);
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'På – Ormel startar med datorn.', status);
      fs.appendFileSync(entry, 'Hidden=true\n');
      await redraw();
      assert.equal(await page.isChecked(box), false);
      await page.click(box);
      await page.waitForFunction((sel) => document.querySelector(sel).textContent === 'På – Ormel startar med datorn.', status);
      assert.doesNotMatch(fs.readFileSync(entry, 'utf8'), /Hidden/);

      // A folder that refuses the entry: the box flips back, the status is empty, the toast says why.
      fs.rmSync(path.dirname(entry), { recursive: true });
      fs.writeFileSync(path.dirname(entry), '');
      await redraw();
      assert.equal(await page.isChecked(box), false);
      await page.click(box);
      const failed = '#toasts .toast.error';
      await page.waitForSelector(failed);
      assert.match(await page.textContent(`${failed} .text`), /^Inställningen kunde inte sparas \(.*autostart: .+\)\.$/);
      assert.equal(await page.isChecked(box), false);
      assert.equal(await page.isDisabled(box), false);
      assert.equal(await page.textContent(status), '');

      // A query that fails: unticked and usable, without a message.
      await page.evaluate(() => document.querySelectorAll('#toasts .close').forEach((b) => b.click()));
      bridge.answer('get_autostart', () => ({ err: { kind: 'other', message: 'nej' } }), { once: true });
      await redraw();
      assert.equal(await page.isChecked(box), false);
      assert.equal(await page.locator('#toasts .toast').count(), 0);
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});
