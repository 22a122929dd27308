'use strict';
// A wide table whole, in Chromium against the real back end and Dovecot: on screen the bar that
// scrolls it sideways is in sight while the table is (not only under its last row, screens
// down), and moves it; on paper every column is printed.
const { describe, test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { execFileSync } = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const { launchBrowser, ARTIFACTS } = require('./lib/bridge');
const { Dovecot, inTestNetns } = require('./lib/dovecot');
const { HEADINGS, ORDER_HTML } = require('./lib/order-table');
const { account, startPage, startDone } = require('./lib/setup');

const skip = inTestNetns() ? false : 'needs scripts/in-test-env as root (Dovecot on fixed ports of a private namespace)';
const ALICE = { account: account('alice'), password: 'alicepw' };
const SMALL = { width: 1000, height: 620 };
const LARGE = { width: 1320, height: 860 };
const SUBJECT = 'Beställning 4471 från Trädgårdsbutiken';

// The order mail, dated `date`.
function wideOrder(date) {
  const when = new Date(date * 1000).toUTCString().replace('GMT', '+0000');
  const enc = (s) => `=?UTF-8?B?${Buffer.from(s).toString('base64')}?=`;
  return [`From: ${enc('Trädgårdsbutiken')} <order@tradgard.example>`, 'To: alice@example.test', `Subject: ${enc(SUBJECT)}`,
    `Date: ${when}`, `Message-ID: <order4471-${date}@tradgard.example>`, 'MIME-Version: 1.0',
    'Content-Type: text/html; charset=utf-8', 'Content-Transfer-Encoding: base64', '',
    Buffer.from(ORDER_HTML).toString('base64').replace(/.{76}/g, '$&\r\n'), ''].join('\r\n');
}

// The order table, the pane and the stand-in bar as they show.
function seen(page) {
  return page.evaluate(() => {
    const host = document.querySelector('#main-pane .mail-body');
    const wrap = host.shadowRoot.querySelector('.wrap');
    const table = wrap.shadowRoot.querySelector('table.order');
    const pane = document.querySelector('#main-pane').getBoundingClientRect();
    const t = table.getBoundingClientRect();
    const bar = document.querySelector('#main-pane .sideways-bar');
    const b = bar && !bar.hidden ? bar.getBoundingClientRect() : null;
    return {
      scrolls: table.scrollWidth > table.clientWidth + 1,
      tableFoot: Math.round(t.bottom - pane.bottom),
      bar: b ? { inPane: b.top >= pane.top && b.bottom <= pane.bottom + 0.5 && b.height >= 10, underTable: b.left >= t.left - 1 && b.right <= t.right + 1 } : null,
      left: table.scrollLeft,
    };
  });
}

describe('wide tables whole', { skip }, () => {
  let browser;
  let dovecot;

  before(async () => {
    browser = await launchBrowser();
    dovecot = new Dovecot({ alice: 'alicepw' });
    await dovecot.start();
    dovecot.save('alice', 'INBOX', wideOrder(Math.floor(Date.now() / 1000) - 300));
  });

  after(async () => {
    if (browser) await browser.close();
    if (dovecot) await dovecot.dispose();
  });

  for (const [size, font] of [[SMALL, 5], [LARGE, 0], [SMALL, 0], [LARGE, 5]]) {
    const tag = `${size.width}x${size.height}-font${font}`;
    test(`on screen the table's sideways bar is in sight while the table is, ${tag}`, async () => {
      const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: size, storage: { 'ormel.font': String(font) } });
      const { bridge, page } = run;
      try {
        await startDone(bridge, page);
        await page.locator('#list .msg-row', { hasText: SUBJECT }).click();
        await page.waitForFunction(() => {
          const host = document.querySelector('#main-pane .mail-body');
          const wrap = host && host.shadowRoot && host.shadowRoot.querySelector('.wrap');
          return wrap && wrap.shadowRoot && wrap.shadowRoot.querySelector('table.order[data-ormel-sideways]');
        }, null, { timeout: 30000 });
        // Down into the table with the wheel, as a reader goes: its own bar is far below.
        const pane = await page.locator('#main-pane').boundingBox();
        await page.mouse.move(pane.x + pane.width / 2, pane.y + pane.height / 2);
        await page.mouse.wheel(0, 400);
        await page.waitForFunction(() => document.querySelector('#main-pane').scrollTop >= 300);
        let now = await seen(page);
        await page.waitForFunction(() => { const b = document.querySelector('#main-pane .sideways-bar'); return b && !b.hidden; }, null, { timeout: 5000 }).catch(() => {});
        now = await seen(page);
        assert.ok(now.scrolls, 'the table scrolls sideways');
        assert.ok(now.tableFoot > 0, `the table's own bar is below the pane's foot (${now.tableFoot} px)`);
        assert.deepEqual(now.bar, { inPane: true, underTable: true }, 'a bar for it at the foot of the pane');
        await bridge.screenshot(`wide-table-bar-${tag}`);

        // The wheel sideways on it moves the table.
        const bar = await page.locator('#main-pane .sideways-bar').boundingBox();
        await page.mouse.move(bar.x + bar.width / 2, bar.y + bar.height / 2);
        await page.mouse.wheel(200, 0);
        await page.waitForFunction(() => {
          const wrap = document.querySelector('#main-pane .mail-body').shadowRoot.querySelector('.wrap');
          return wrap.shadowRoot.querySelector('table.order').scrollLeft > 0;
        }, null, { timeout: 5000 });

        // Down at the table's end its own bar shows, and the stand-in goes.
        await page.evaluate(() => {
          const pane = document.querySelector('#main-pane');
          pane.scrollTop = pane.scrollHeight;
        });
        await page.waitForFunction(() => document.querySelector('#main-pane .sideways-bar').hidden);
        assert.deepEqual(bridge.errors, []);
      } finally {
        await run.stop();
      }
    });
  }

  test('on paper every column of the table is printed', async () => {
    const run = await startPage(browser, dovecot, { accounts: [ALICE], viewport: SMALL, storage: { 'ormel.font': '5' } });
    const { bridge, page } = run;
    try {
      await startDone(bridge, page);
      await page.locator('#list .msg-row', { hasText: SUBJECT }).click();
      await page.waitForFunction(() => {
        const host = document.querySelector('#main-pane .mail-body');
        const wrap = host && host.shadowRoot && host.shadowRoot.querySelector('.wrap');
        return wrap && wrap.shadowRoot && wrap.shadowRoot.querySelector('style.print-fit');
      }, null, { timeout: 30000 });
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const pdf = path.join(ARTIFACTS, 'wide-table-printed.pdf');
      await page.pdf({ path: pdf, format: 'A4', margin: { top: '15mm', bottom: '15mm', left: '15mm', right: '15mm' } });
      execFileSync('pdftoppm', ['-png', '-r', '60', '-f', '1', '-l', '1', pdf, path.join(ARTIFACTS, 'wide-table-printed')]);
      const text = execFileSync('pdftotext', ['-bbox', pdf, '-'], { encoding: 'utf8' });
      const pageWidth = Number(/<page width="([\d.]+)"/.exec(text)[1]);
      const missing = [];
      for (const word of HEADINGS) {
        const m = new RegExp(`<word xMin="([\\d.]+)" yMin="[\\d.]+" xMax="([\\d.]+)"[^>]*>${word}</word>`).exec(text);
        if (!m || Number(m[2]) > pageWidth) missing.push(word);
      }
      assert.deepEqual(missing, [], 'every heading of the table on paper');
      assert.ok(text.includes('>Skickad</word>'), 'the last column\'s cells too');
      assert.deepEqual(bridge.errors, []);
    } finally {
      await run.stop();
    }
  });
});
